#include "monitors/ra_baselines.h"

#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/typed_read.h"
#include "common/utf8.h"
#include "config/ip_address.h"

namespace quarnel::monitors {
namespace {

using common::JsonReader;

std::string category_text(std::optional<std::int32_t> category) {
  if (!category) return "unknown";
  switch (*category) {
    case 0:
      return "public";
    case 1:
      return "private";
    case 2:
      return "domain";
    default:
      return "unknown";
  }
}

NetworkIdentity identity_of(const os::ListedNetwork& n) {
  NetworkIdentity id;
  id.available = true;
  if (n.name && !common::trim_unicode_space(*n.name).empty()) id.name = *n.name;
  id.category = category_text(n.category);
  id.trusted = id.category == "private" || id.category == "domain";
  id.connected_to_internet = n.connected_to_internet.value_or(false);
  return id;
}

// ---- writing ----
// The records are written from their declarations; an address set is a
// list of address texts, a prefix the pair [address, length].

using AddressSet = std::set<config::IpAddress, core::RaAddressLess>;
using PrefixSet = std::set<core::RaPrefix, core::RaPrefixLess>;

struct AddressSetCodec {
  using value_type = AddressSet;
  static void write(common::JsonWriter& w, const AddressSet& set) {
    w.begin_array();
    for (const auto& a : set) w.string(config::format_ip_address(a));
    w.end_array();
  }
};

struct PrefixSetCodec {
  using value_type = PrefixSet;
  static void write(common::JsonWriter& w, const PrefixSet& prefixes) {
    w.begin_array();
    for (const auto& p : prefixes) {
      w.begin_array();
      w.string(config::format_ip_address(p.address));
      w.unsigned_integer(p.length);
      w.end_array();
    }
    w.end_array();
  }
};

const common::RecordSpec<core::RaBaseline>& baseline_spec() {
  using R = core::RaBaseline;
  static const auto spec = common::RecordSpec<R>("RaBaseline")
                               .field<AddressSetCodec>("routers", &R::routers)
                               .field<AddressSetCodec>("rdnss", &R::rdnss)
                               .field<PrefixSetCodec>("prefixes", &R::prefixes)
                               .field("seeded", &R::seeded);
  return spec;
}

struct BaselineCodec {
  using value_type = core::RaBaseline;
  static void write(common::JsonWriter& w, const core::RaBaseline& baseline) { baseline_spec().write(w, baseline); }
};

const common::RecordSpec<StoredBaseline>& stored_baseline_spec() {
  static const auto spec = common::RecordSpec<StoredBaseline>("StoredBaseline")
                               .field<BaselineCodec>("baseline", &StoredBaseline::baseline)
                               .field("seeded_ms", &StoredBaseline::seeded_ms);
  return spec;
}

const common::RecordSpec<NetworkIdentity>& network_identity_spec() {
  using R = NetworkIdentity;
  static const auto spec = common::RecordSpec<R>("NetworkIdentity")
                               .field("available", &R::available)
                               .field("name", &R::name)
                               .field("category", &R::category)
                               .field("trusted", &R::trusted)
                               .field("connected_to_internet", &R::connected_to_internet);
  return spec;
}

// ---- reading ----

std::unexpected<common::Error> bad(const common::JsonError& e) { return common::fail(e.text()); }
std::unexpected<common::Error> bad_at(const JsonReader& r, std::string message) {
  return common::fail(r.peek_error(std::move(message)).text());
}

// Calls `member(key)` for each member of the object that comes next; the
// reader stands before the member's value.
template <typename Member>
common::Result<void> read_object(JsonReader& r, std::string_view what, Member&& member) {
  if (r.peek_nonspace() != '{') return bad_at(r, std::string("expected ") + std::string(what));
  if (auto s = r.begin_object(); !s) return bad(s.error());
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r.next_key(first, key);
    if (!more) return bad(more.error());
    if (!*more) break;
    if (auto c = r.read_colon(); !c) return bad(c.error());
    if (auto m = member(key); !m) return m;
  }
  if (auto s = r.end_object(); !s) return bad(s.error());
  return {};
}

template <typename Element>
common::Result<void> read_array(JsonReader& r, Element&& element) {
  if (r.peek_nonspace() != '[') return bad_at(r, "expected an array");
  if (auto s = r.begin_array(); !s) return bad(s.error());
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return bad(more.error());
    if (!*more) break;
    if (auto e = element(); !e) return e;
  }
  if (auto s = r.end_array(); !s) return bad(s.error());
  return {};
}

common::Result<config::IpAddress> read_ipv6(JsonReader& r) {
  if (r.peek_nonspace() != '"') return bad_at(r, "expected an IPv6 address string");
  std::string text;
  if (auto s = r.read_string(text); !s) return bad(s.error());
  auto a = config::parse_ip_address(text);
  if (!a || !a->is_v6()) return common::fail(r.error("invalid IPv6 address syntax").text());
  return *a;
}

common::Result<std::uint64_t> read_unsigned(JsonReader& r, std::uint64_t max, std::string_view what) {
  const auto next = r.peek_nonspace();
  if (!next || !(*next == '-' || (*next >= '0' && *next <= '9'))) return bad_at(r, "expected " + std::string(what));
  auto n = r.read_number();
  if (!n) return bad(n.error());
  if (n->kind != common::JsonNumber::Kind::unsigned_integer || n->unsigned_value > max)
    return common::fail(r.error("invalid value: expected " + std::string(what)).text());
  return n->unsigned_value;
}

common::Result<void> read_address_set(JsonReader& r, std::set<config::IpAddress, core::RaAddressLess>& out) {
  return read_array(r, [&]() -> common::Result<void> {
    auto a = read_ipv6(r);
    if (!a) return std::unexpected(std::move(a.error()));
    out.insert(*a);
    return {};
  });
}

common::Result<void> read_prefix(JsonReader& r, std::set<core::RaPrefix, core::RaPrefixLess>& out) {
  // A two-element array: [address, length].
  if (r.peek_nonspace() != '[') return bad_at(r, "expected a prefix pair");
  if (auto s = r.begin_array(); !s) return bad(s.error());
  bool first = true;
  core::RaPrefix prefix;
  for (int i = 0; i < 2; ++i) {
    auto more = r.next_element(first);
    if (!more) return bad(more.error());
    if (!*more) return common::fail(r.peek_error("invalid length: expected a prefix pair").text());
    if (i == 0) {
      auto a = read_ipv6(r);
      if (!a) return std::unexpected(std::move(a.error()));
      prefix.address = *a;
    } else {
      auto len = read_unsigned(r, 255, "u8");
      if (!len) return std::unexpected(std::move(len.error()));
      prefix.length = static_cast<std::uint8_t>(*len);
    }
  }
  if (auto s = r.end_array(); !s) return bad(s.error());
  out.insert(prefix);
  return {};
}

common::Result<core::RaBaseline> read_baseline(JsonReader& r) {
  core::RaBaseline b;
  bool routers = false, rdnss = false, prefixes = false, seeded = false;
  auto once = [&r](bool& seen, std::string_view name) -> common::Result<void> {
    if (seen) return common::fail(r.error("duplicate field `" + std::string(name) + "`").text());
    seen = true;
    return {};
  };
  auto done = read_object(r, "struct RaBaseline", [&](const std::string& key) -> common::Result<void> {
    if (key == "routers") {
      if (auto o = once(routers, key); !o) return o;
      return read_address_set(r, b.routers);
    }
    if (key == "rdnss") {
      if (auto o = once(rdnss, key); !o) return o;
      return read_address_set(r, b.rdnss);
    }
    if (key == "prefixes") {
      if (auto o = once(prefixes, key); !o) return o;
      return read_array(r, [&] { return read_prefix(r, b.prefixes); });
    }
    if (key == "seeded") {
      if (auto o = once(seeded, key); !o) return o;
      if (auto next = r.peek_nonspace(); next != 't' && next != 'f') return bad_at(r, "expected a boolean");
      auto v = r.read_bool();
      if (!v) return bad(v.error());
      b.seeded = *v;
      return {};
    }
    if (auto s = r.skip_value(); !s) return bad(s.error());
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  for (auto [seen, name] : {std::pair{routers, "routers"}, {rdnss, "rdnss"}, {prefixes, "prefixes"}, {seeded, "seeded"}})
    if (!seen) return common::fail(r.error(std::string("missing field `") + name + "`").text());
  return b;
}

common::Result<StoredBaseline> read_stored(JsonReader& r) {
  StoredBaseline stored;
  bool baseline = false, seeded_ms = false;
  auto done = read_object(r, "struct StoredBaseline", [&](const std::string& key) -> common::Result<void> {
    if (key == "baseline") {
      if (baseline) return common::fail(r.error("duplicate field `baseline`").text());
      baseline = true;
      auto b = read_baseline(r);
      if (!b) return std::unexpected(std::move(b.error()));
      stored.baseline = std::move(*b);
      return {};
    }
    if (key == "seeded_ms") {
      if (seeded_ms) return common::fail(r.error("duplicate field `seeded_ms`").text());
      seeded_ms = true;
      auto v = read_unsigned(r, UINT64_MAX, "u64");
      if (!v) return std::unexpected(std::move(v.error()));
      stored.seeded_ms = *v;
      return {};
    }
    if (auto s = r.skip_value(); !s) return bad(s.error());
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (!baseline) return common::fail(r.error("missing field `baseline`").text());
  if (!seeded_ms) return common::fail(r.error("missing field `seeded_ms`").text());
  return stored;
}

}  // namespace

NetworkIdentity query_network_identity(os::NetworkList& networks) {
  auto listed = networks.connected_networks();
  if (!listed) return NetworkIdentity{};
  std::optional<NetworkIdentity> first;
  for (const auto& n : *listed) {
    NetworkIdentity id = identity_of(n);
    if (id.connected_to_internet) return id;
    if (!first) first = std::move(id);
  }
  return first ? *first : NetworkIdentity{};
}

NetworkIdentity query_network_identity() { return query_network_identity(*os::system_network_list()); }

std::optional<std::string> ra_network_key(const NetworkIdentity& identity) {
  if (!identity.available) return std::nullopt;
  if (identity.name) return "name:" + std::string(common::trim_unicode_space(*identity.name));
  return "category:" + identity.category;
}

std::string network_identity_json(const NetworkIdentity& identity) {
  common::JsonWriter w;
  network_identity_spec().write(w, identity);
  return w.take();
}

std::string render_ra_baselines(const RaBaselineMap& map) {
  // The outer object's keys are the networks' keys, not fields of a record.
  common::JsonWriter w(common::JsonWriter::Style::pretty);
  w.begin_object();
  for (const auto& [key, stored] : map) {
    w.key(key);
    stored_baseline_spec().write(w, stored);
  }
  w.end_object();
  return w.take();
}

common::Result<RaBaselineMap> parse_ra_baselines(std::string_view text) {
  JsonReader r(text);
  RaBaselineMap map;
  auto done = read_object(r, "a map", [&](const std::string& key) -> common::Result<void> {
    auto stored = read_stored(r);
    if (!stored) return std::unexpected(std::move(stored.error()));
    map.insert_or_assign(key, std::move(*stored));  // a repeated key: the last one stands
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  if (auto s = r.finish(); !s) return bad(s.error());
  return map;
}

common::Result<RaBaselineMap> read_ra_baselines_file(const std::filesystem::path& path) {
  auto text = common::read_file_bytes<std::string>(path, kRaBaselinesMaxBytes, common::FileLinks::refuse);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!common::valid_utf8(*text)) return common::fail("stream did not contain valid UTF-8");
  return parse_ra_baselines(*text);
}

common::Result<void> write_ra_baselines_file(const std::filesystem::path& path, const RaBaselineMap& map) {
  common::AtomicWriteOptions options;
  options.mode = 0600;
  return common::write_file_atomic(path, render_ra_baselines(map), options);
}

}  // namespace quarnel::monitors
