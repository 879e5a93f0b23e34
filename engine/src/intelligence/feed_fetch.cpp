#include "intelligence/feed_fetch.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/ascii.h"
#include "common/cross_thread_result.h"
#include "common/http/http_client.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "core/address.h"
#include "dns/screened_lookup.h"

namespace quarnel::intelligence {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kThreatFoxQuery = R"({"query":"get_iocs","days":7})";
constexpr std::string_view kMispSearch =
    R"({"returnFormat":"json","type":["ip-dst","ip-src","domain","hostname"],"to_ids":true,"limit":10000})";
constexpr std::uint8_t kThreatFoxDefaultConfidence = 75;

std::string ip_text_for_pin(const IpAddress& a) {
  const std::string text = config::format_ip_address(a);
  return a.is_v6() ? "[" + text + "]" : text;
}

// ---- step 1: target screening ----------------------------------------------

struct Target {
  std::string host;  // as the URL gives it
  std::uint16_t port = 443;
  bool literal = false;  // the URL names an address, not a host name
  std::vector<IpAddress> pinned;
};

std::expected<Target, std::string> screen_target(const FeedConfig& feed, const FetchEnvironment& env) {
  const std::string shown_url = common::mask_url_secrets(feed.url);
  auto url = common::parse_url(feed.url);
  if (!url) return std::unexpected(fmt::format("invalid feed URL '{}': {}", shown_url, url.error()));
  if (url->host.empty()) return std::unexpected(fmt::format("feed URL '{}' has no host", shown_url));
  // Credentials in the URL would go out as Basic authentication, over plain
  // http too; a feed's secret belongs in its token, sent as a header.
  if (url->user_info)
    return std::unexpected(fmt::format("feed URL '{}' carries user information; put the credential in the feed's "
                                       "auth_token instead",
                                       shown_url));
  Target t;
  t.host = url->host;
  t.port = url->port.value_or(url->default_port.value_or(443));
  auto wrapped = [&](std::string error) { return std::unexpected(fmt::format("IOC feed '{}': {}", feed.name, error)); };
  const auto internal = [&](const IpAddress& a) {
    return env.is_internal ? env.is_internal(a) : core::is_internal_or_reserved_address(a);
  };

  if (auto address = config::parse_ip_address(t.host)) {
    if (internal(*address)) return wrapped("host '" + t.host + "'" + std::string(dns::kInternalDestinationReason));
    t.literal = true;
    t.pinned.push_back(*address);
    return t;
  }
  auto screened = dns::resolve_screened(t.host, t.host, t.port, env.resolve, internal);
  if (!screened) return wrapped(std::move(screened.error()));
  t.pinned = std::move(*screened);
  t.literal = t.host.starts_with('[');
  return t;
}

// ---- step 2: the client ------------------------------------------------------

common::HttpRequest base_request(const FeedConfig& feed, const FetchEnvironment& env, const Target& target) {
  common::HttpRequest r;
  r.url = feed.url;
  r.user_agent = std::string(kFeedUserAgent);
  r.timeout = env.timeout;
  r.abort = env.abort;
  r.max_body_bytes = kFeedBodyCap;
  r.ca_pem = env.ca_pem;
  if (!target.literal) {
    std::string entry = fmt::format("{}:{}:", target.host, target.port);
    for (std::size_t i = 0; i < target.pinned.size(); ++i)
      entry += (i == 0 ? "" : ",") + ip_text_for_pin(target.pinned[i]);
    r.pinned_addresses.push_back(std::move(entry));
  }
  r.allow_peer = [pinned = target.pinned](int family, const std::uint8_t* bytes) {
    for (const auto& a : pinned) {
      if (a.is_v4() && family == AF_INET && std::memcmp(a.bytes.data(), bytes, 4) == 0) return true;
      if (a.is_v6() && family == AF_INET6 && std::memcmp(a.bytes.data(), bytes, 16) == 0) return true;
    }
    return false;
  };
  if (feed.tls_skip_verify) {
    const std::string shown_url = common::mask_url_secrets(feed.url);
    if (feed_url_is_local(feed.url)) {
      r.verify_tls = false;
      LOG_WARN(kIocFeedLogTarget,
               "IOC feed: TLS cert verification DISABLED for private/loopback feed — on-prem only feed={} url={}",
               feed.name, shown_url);
    } else {
      LOG_WARN(kIocFeedLogTarget,
               "IOC feed: tls_skip_verify IGNORED — feed URL is not loopback/RFC-1918; keeping cert verification on "
               "a public IOC ingress (HO-7) feed={} url={}",
               feed.name, shown_url);
    }
  }
  return r;
}

std::string cap_error(const FeedConfig& feed) {
  return fmt::format("feed response exceeded the {}-byte cap for '{}' — refusing the rest of the body", kFeedBodyCap,
                     feed.name);
}

// The body of a 2xx answer, or the error text with the format's prefix.
std::expected<std::string, std::string> perform(const common::HttpRequest& request, const FeedConfig& feed,
                                                std::string_view failed_prefix, std::string_view read_prefix) {
  auto response = common::http_perform(request);
  if (!response) {
    const auto& f = response.error();
    switch (f.kind) {
      case common::HttpFailure::Kind::Setup:
        return std::unexpected(fmt::format("IOC feed '{}': build http client: {}", feed.name, f.message));
      case common::HttpFailure::Kind::BodyTooLarge: return std::unexpected(cap_error(feed));
      case common::HttpFailure::Kind::BodyRead: return std::unexpected(fmt::format("{}{}", read_prefix, f.message));
      case common::HttpFailure::Kind::Send: break;
    }
    return std::unexpected(fmt::format("{}{}", failed_prefix, f.message));
  }
  // An error page is not a feed: the caller keeps what the feed gave before.
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format(
        "{}{}", failed_prefix,
        common::http_status_error(response->status, common::mask_url_secrets(request.url))));
  return std::move(response->body);
}

ParseStatus fetch_text(const FeedConfig& feed, common::HttpRequest request, std::string_view day, IocSink& sink) {
  if (feed.auth_token) request.headers.push_back({"Authorization", "Bearer " + *feed.auth_token});
  auto body = perform(request, feed, "HTTP request failed: ", "Body read failed: ");
  if (!body) return std::unexpected(std::move(body.error()));
  if (!common::valid_utf8(*body))
    return std::unexpected("feed response is not valid UTF-8: " + common::utf8_error_text(*body));
  switch (feed.format) {
    case FeedFormat::FeodoCsv: parse_feodo_csv(*body, feed, day, sink); break;
    case FeedFormat::PlainIpList: parse_plain_ip_list(*body, feed, day, sink); break;
    default: parse_plain_domain_list(*body, feed, day, sink); break;
  }
  if (auto overflow = feed_entry_overflow(sink.size(), feed)) return std::unexpected(std::move(*overflow));
  return {};
}

ParseStatus fetch_threatfox(const FeedConfig& feed, common::HttpRequest request, std::string_view day,
                            IocSink& sink) {
  request.method = common::HttpRequest::Method::Post;
  request.body = std::string(kThreatFoxQuery);
  request.headers.push_back({"Content-Type", "application/json"});
  if (feed.auth_token) request.headers.push_back({"Auth-Key", *feed.auth_token});
  auto body = perform(request, feed, "ThreatFox request failed: ", "ThreatFox request failed: ");
  if (!body) return std::unexpected(std::move(body.error()));
  return parse_threatfox_json(*body, feed, day, sink);
}

ParseStatus fetch_misp(const FeedConfig& feed, common::HttpRequest request, std::string_view day,
                       std::uint64_t now_secs, IocSink& sink) {
  std::string_view base = feed.url;
  while (base.ends_with('/')) base.remove_suffix(1);
  request.url = std::string(base) + "/attributes/restSearch";
  request.method = common::HttpRequest::Method::Post;
  request.body = std::string(kMispSearch);
  request.headers.push_back({"Authorization", *feed.auth_token});
  request.headers.push_back({"Accept", "application/json"});
  request.headers.push_back({"Content-Type", "application/json"});
  auto body = perform(request, feed, "MISP request failed: ", "MISP request failed: ");
  if (!body) return std::unexpected(std::move(body.error()));
  return parse_misp_json(*body, feed, day, now_secs, sink);
}

// ---- text lines ----------------------------------------------------------------

template <typename Fn>
void for_each_feed_line(std::string_view body, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::trim_unicode_space(line);
    if (line.empty() || line.front() == '#') continue;
    fn(line);
  }
}

std::string_view csv_column(std::string_view c) {
  c = common::trim_unicode_space(c);
  while (!c.empty() && c.front() == '"') c.remove_prefix(1);
  while (!c.empty() && c.back() == '"') c.remove_suffix(1);
  return c;
}

IocEntry dated_entry(const FeedConfig& feed, std::string_view threat_type, std::string_view day) {
  IocEntry e;
  e.threat_type = threat_type;
  e.first_seen = day;
  e.last_seen = day;
  e.source = feed.name;
  e.confidence = feed.default_confidence;
  return e;
}

// ---- JSON walking (streaming, no tree) ------------------------------------------

using common::JsonReader;
using common::JsonStatus;

// Returns the failure of a JSON step; every use gets a name of its own, so
// nested uses (a walker called inside another's callback) do not shadow.
#define QUARNEL_JSON_CAT2(a, b) a##b
#define QUARNEL_JSON_CAT(a, b) QUARNEL_JSON_CAT2(a, b)
#define QUARNEL_TRY_AS(expr, name)   \
  do {                               \
    if (auto name = (expr); !name)   \
      return std::unexpected(name.error()); \
  } while (false)
#define QUARNEL_TRY(expr) QUARNEL_TRY_AS(expr, QUARNEL_JSON_CAT(json_status_, __COUNTER__))

// Calls member(key) for every member of the object the reader stands at;
// member must consume the value. A value that is not an object is skipped
// and `*was_object` set false.
template <typename Fn>
JsonStatus walk_object(JsonReader& r, Fn&& member, bool* was_object = nullptr) {
  if (r.peek_nonspace() != '{') {
    if (was_object) *was_object = false;
    return r.skip_value();
  }
  if (was_object) *was_object = true;
  QUARNEL_TRY(r.begin_object());
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r.next_key(first, key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    QUARNEL_TRY(r.read_colon());
    QUARNEL_TRY(member(key));
  }
  return r.end_object();
}

template <typename Fn>
JsonStatus walk_array(JsonReader& r, Fn&& element, bool* was_array) {
  if (r.peek_nonspace() != '[') {
    *was_array = false;
    return r.skip_value();
  }
  *was_array = true;
  QUARNEL_TRY(r.begin_array());
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    QUARNEL_TRY(element());
  }
  return r.end_array();
}

// A string member, or none when the value is of another kind (it is skipped).
JsonStatus string_or_none(JsonReader& r, std::optional<std::string>& out) {
  if (r.peek_nonspace() != '"') {
    out.reset();
    return r.skip_value();
  }
  std::string s;
  QUARNEL_TRY(r.read_string(s));
  out = std::move(s);
  return {};
}

// A non-negative integer member, or none for any other value.
JsonStatus unsigned_or_none(JsonReader& r, std::optional<std::uint64_t>& out) {
  out.reset();
  const auto c = r.peek_nonspace();
  if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) return r.skip_value();
  auto n = r.read_number();
  if (!n) return std::unexpected(n.error());
  if (n->kind == common::JsonNumber::Kind::unsigned_integer) out = n->unsigned_value;
  return {};
}

JsonStatus finish_document(JsonReader& r) { return r.finish(); }

}  // namespace

// ---- resolver ----------------------------------------------------------------

common::Result<std::vector<IpAddress>> system_feed_resolver(const std::string& host, std::uint16_t port) {
  return dns::system_address_lookup(host, port);
}

// ---- parsers -------------------------------------------------------------------

std::string utc_day_text(std::int64_t unix_secs) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_secs, 0)) * 1000;
  std::string text = common::format_epoch_ms(ms);
  text.resize(text.find('T'));
  return text;
}

std::optional<std::string> feed_entry_overflow(std::size_t count, const FeedConfig& feed, std::size_t cap) {
  if (count <= cap) return std::nullopt;
  return fmt::format("{}: more than {} entries", feed.name, cap);
}

std::optional<std::string> feed_entry_overflow(const IocList& entries, const FeedConfig& feed, std::size_t cap) {
  return feed_entry_overflow(entries.size(), feed, cap);
}

namespace {

// Whether `sink` can take one more: up to one past the cap, so the
// overflow shows without collecting the rest.
bool has_room(const IocSink& sink, std::size_t cap) { return sink.size() <= cap; }

// The entries `make` builds from the lines of `body`, up to one past the
// cap, into `sink`. The lines are read twice: once to count the entries and
// their key text, then to build them into storage of exactly that size.
// Growing it by doubling left up to half of it unused and, while it moved,
// held the old and the new storage at once: half again the final size at
// the peak. Counting first also keeps a body of lines that are no entries
// (an error page) from costing storage sized by its lines.
template <typename Make>
void collect_line_entries(std::string_view body, std::size_t cap, IocSink& sink, Make&& make) {
  std::size_t count = 0;
  std::size_t text_bytes = 0;
  for_each_feed_line(body, [&](std::string_view line) {
    if (count > cap) return;
    if (auto e = make(line)) ++count, text_bytes += ioc_key_text_bytes(*e);
  });
  sink.clear();
  sink.reserve(count, text_bytes);
  for_each_feed_line(body, [&](std::string_view line) {
    if (!has_room(sink, cap)) return;
    if (auto e = make(line)) sink.add(std::move(*e));
  });
}

// A parser into a sink, as one returning a list.
template <typename Parse>
IocList into_list(Parse&& parse) {
  IocListSink sink;
  parse(sink);
  return std::move(sink.list);
}

template <typename Parse>
FetchResult into_list_or_error(Parse&& parse) {
  IocListSink sink;
  if (auto status = parse(sink); !status) return std::unexpected(std::move(status.error()));
  return std::move(sink.list);
}

}  // namespace

std::optional<std::uint16_t> parse_feed_port(std::string_view text) {
  std::uint64_t v = 0;
  if (common::parse_unsigned_decimal(text, 65535, v)) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

IocList parse_feodo_csv(std::string_view body, const FeedConfig& feed, std::string_view day, std::size_t cap) {
  return into_list([&](IocSink& sink) { parse_feodo_csv(body, feed, day, sink, cap); });
}
IocList parse_plain_ip_list(std::string_view body, const FeedConfig& feed, std::string_view day, std::size_t cap) {
  return into_list([&](IocSink& sink) { parse_plain_ip_list(body, feed, day, sink, cap); });
}
IocList parse_plain_domain_list(std::string_view body, const FeedConfig& feed, std::string_view day, std::size_t cap) {
  return into_list([&](IocSink& sink) { parse_plain_domain_list(body, feed, day, sink, cap); });
}
FetchResult parse_threatfox_json(std::string_view body, const FeedConfig& feed, std::string_view day, std::size_t cap) {
  return into_list_or_error([&](IocSink& sink) { return parse_threatfox_json(body, feed, day, sink, cap); });
}
FetchResult parse_misp_json(std::string_view body, const FeedConfig& feed, std::string_view day,
                            std::uint64_t now_secs, std::size_t cap) {
  return into_list_or_error([&](IocSink& sink) { return parse_misp_json(body, feed, day, now_secs, sink, cap); });
}

void parse_feodo_csv(std::string_view body, const FeedConfig& feed, std::string_view day, IocSink& sink,
                     std::size_t cap) {
  (void)day;
  std::vector<std::string_view> columns;
  collect_line_entries(body, cap, sink, [&](std::string_view line) -> std::optional<IocEntry> {
    columns.clear();
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = line.find(',', start);
      columns.push_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (columns.size() < 5) return std::nullopt;
    auto address = config::parse_ip_address(csv_column(columns[1]));
    if (!address) return std::nullopt;
    IocEntry e;
    e.ip = *address;
    e.port = parse_feed_port(csv_column(columns[2]));
    e.threat_type = "C2";
    e.malware = csv_column(columns[4]);
    e.first_seen = csv_column(columns[0]);
    e.last_seen = csv_column(columns[3]);
    e.source = feed.name;
    e.confidence = feed.default_confidence;
    return e;
  });
}

void parse_plain_ip_list(std::string_view body, const FeedConfig& feed, std::string_view day, IocSink& sink,
                         std::size_t cap) {
  collect_line_entries(body, cap, sink, [&](std::string_view line) -> std::optional<IocEntry> {
    auto address = config::parse_ip_address(line);
    if (!address) return std::nullopt;
    IocEntry e = dated_entry(feed, "BlockList", day);
    e.ip = *address;
    return e;
  });
}

void parse_plain_domain_list(std::string_view body, const FeedConfig& feed, std::string_view day, IocSink& sink,
                             std::size_t cap) {
  collect_line_entries(body, cap, sink, [&](std::string_view line) -> std::optional<IocEntry> {
    std::string domain = core::unicode_lower(line);
    if (domain.empty()) return std::nullopt;
    IocEntry e = dated_entry(feed, "MaliciousDomain", day);
    e.domain = std::move(domain);
    return e;
  });
}

ParseStatus parse_threatfox_json(std::string_view body, const FeedConfig& feed, std::string_view day,
                                 IocSink& entries, std::size_t cap) {
  JsonReader r(body);
  entries.clear();
  bool have_data = false;
  auto item = [&]() -> JsonStatus {
    if (!has_room(entries, cap)) return r.skip_value();
    std::optional<std::string> ioc_type, ioc, malware, first_seen, threat_type, id;
    std::optional<std::uint64_t> confidence;
    QUARNEL_TRY(walk_object(r, [&](const std::string& key) -> JsonStatus {
      if (key == "ioc_type") return string_or_none(r, ioc_type);
      if (key == "ioc") return string_or_none(r, ioc);
      if (key == "malware") return string_or_none(r, malware);
      if (key == "confidence_level") return unsigned_or_none(r, confidence);
      if (key == "first_seen") return string_or_none(r, first_seen);
      if (key == "threat_type") return string_or_none(r, threat_type);
      if (key == "id") return string_or_none(r, id);
      return r.skip_value();
    }));
    IocEntry e;
    const std::string kind = ioc_type.value_or("");
    const std::string value = ioc.value_or("");
    if (kind == "ip:port") {
      const std::size_t colon = value.find(':');
      auto address = config::parse_ip_address(std::string_view(value).substr(0, colon));
      if (!address) return {};
      e.ip = *address;
      if (colon != std::string::npos) {
        std::string_view port = std::string_view(value).substr(colon + 1);
        port = port.substr(0, port.find(':'));
        e.port = parse_feed_port(port);
      }
    } else if (kind == "domain") {
      e.domain = core::unicode_lower(value);
    } else if (kind == "sha256_hash") {
      e.sha256 = core::unicode_lower(value);
    } else if (kind == "ja4") {
      e.ja4 = value;
    } else {
      return {};
    }
    e.malware = malware.value_or("");
    e.confidence = confidence ? static_cast<std::uint8_t>(*confidence & 0xFF) : kThreatFoxDefaultConfidence;
    e.first_seen = first_seen ? *first_seen : std::string(day);
    e.last_seen = e.first_seen;
    e.threat_type = threat_type.value_or("Malware");
    e.external_id = id;
    e.source = feed.name;
    entries.add(std::move(e));
    return {};
  };
  auto parsed = walk_object(r, [&](const std::string& key) -> JsonStatus {
    if (key != "data") return r.skip_value();
    // A repeated member counts as its last value.
    entries.clear();
    return walk_array(r, item, &have_data);
  });
  if (parsed) parsed = finish_document(r);
  if (!parsed) return std::unexpected("ThreatFox parse failed: " + parsed.error().text());
  if (!have_data) return std::unexpected(std::string("ThreatFox: missing data array"));
  if (auto overflow = feed_entry_overflow(entries.size(), feed, cap)) return std::unexpected(std::move(*overflow));
  return {};
}

ParseStatus parse_misp_json(std::string_view body, const FeedConfig& feed, std::string_view day,
                            std::uint64_t now_secs, IocSink& entries, std::size_t cap) {
  JsonReader r(body);
  std::optional<std::uint8_t> floor;
  if (feed.misp_tlp_gte) floor = tlp_order(*feed.misp_tlp_gte);
  entries.clear();
  bool have_attributes = false;

  auto attribute = [&]() -> JsonStatus {
    if (!has_room(entries, cap)) return r.skip_value();
    std::optional<std::string> type, value, uuid, timestamp, info;
    std::optional<std::uint64_t> threat_level;
    std::vector<std::string> tags;
    QUARNEL_TRY(walk_object(r, [&](const std::string& key) -> JsonStatus {
      if (key == "type") return string_or_none(r, type);
      if (key == "value") return string_or_none(r, value);
      if (key == "uuid") return string_or_none(r, uuid);
      if (key == "timestamp") return string_or_none(r, timestamp);
      if (key == "Event") {
        info.reset();
        threat_level.reset();
        return walk_object(r, [&](const std::string& k) -> JsonStatus {
          if (k == "info") return string_or_none(r, info);
          if (k == "threat_level_id") return unsigned_or_none(r, threat_level);
          return r.skip_value();
        });
      }
      if (key == "Tag") {
        tags.clear();
        bool is_array = false;
        return walk_array(
            r,
            [&]() -> JsonStatus {
              std::optional<std::string> name;
              QUARNEL_TRY(walk_object(r, [&](const std::string& k) -> JsonStatus {
                return k == "name" ? string_or_none(r, name) : r.skip_value();
              }));
              tags.push_back(name.value_or(""));
              return {};
            },
            &is_array);
      }
      return r.skip_value();
    }));

    std::optional<std::string> tlp;
    for (const auto& name : tags) {
      if (core::unicode_lower(name).find("tlp:") == std::string::npos) continue;
      const std::size_t colon = name.find(':');
      if (colon != std::string::npos) {
        const std::size_t next = name.find(':', colon + 1);
        tlp = name.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
      }
      break;
    }
    if (floor && tlp && tlp_order(*tlp) < *floor) return {};

    IocEntry e;
    const std::string kind = type.value_or("");
    const std::string text = value.value_or("");
    if (kind == "ip-dst" || kind == "ip-src") {
      auto address = config::parse_ip_address(text);
      if (!address) return {};
      e.ip = *address;
    } else if (kind == "hostname" || kind == "domain") {
      e.domain = core::unicode_lower(text);
    } else if (kind == "sha256") {
      e.sha256 = core::unicode_lower(text);
    } else {
      return {};
    }
    e.threat_type = "MISP";
    e.malware = info.value_or("");
    e.first_seen = timestamp ? *timestamp : std::string(day);
    e.last_seen = e.first_seen;
    e.source = feed.name;
    e.confidence = (threat_level && *threat_level >= 1 && *threat_level <= 3)
                       ? static_cast<std::uint8_t>(110 - 20 * *threat_level)
                       : feed.default_confidence;
    e.external_id = uuid;
    e.tlp = tlp;
    if (feed.ttl_secs)
      e.expires_at = *feed.ttl_secs > UINT64_MAX - now_secs ? UINT64_MAX : now_secs + *feed.ttl_secs;
    entries.add(std::move(e));
    return {};
  };

  auto parsed = walk_object(r, [&](const std::string& key) -> JsonStatus {
    if (key != "response") return r.skip_value();
    entries.clear();
    have_attributes = false;
    return walk_object(r, [&](const std::string& k) -> JsonStatus {
      if (k != "Attribute") return r.skip_value();
      entries.clear();
      return walk_array(r, attribute, &have_attributes);
    });
  });
  if (parsed) parsed = finish_document(r);
  if (!parsed) return std::unexpected("MISP parse failed: " + parsed.error().text());
  if (!have_attributes) return std::unexpected(std::string("MISP: missing response.Attribute array"));
  if (auto overflow = feed_entry_overflow(entries.size(), feed, cap)) return std::unexpected(std::move(*overflow));
  return {};
}

// ---- the fetch ---------------------------------------------------------------------

ParseStatus fetch_ioc_feed_into(const FeedConfig& feed, const FetchEnvironment& env, IocSink& sink) {
  const std::int64_t now_secs = std::max<std::int64_t>(0, env.clock->wall_ns() / 1'000'000'000);
  const std::string day = utc_day_text(now_secs);
  auto target = screen_target(feed, env);
  if (!target) return std::unexpected(std::move(target.error()));
  common::HttpRequest request = base_request(feed, env, *target);
  switch (feed.format) {
    case FeedFormat::ThreatFoxJson: return fetch_threatfox(feed, std::move(request), day, sink);
    case FeedFormat::MispJson:
      // Refused before anything is sent.
      if (!feed.auth_token) return std::unexpected(std::string("MISP feed requires auth_token (MISP API key)"));
      return fetch_misp(feed, std::move(request), day, static_cast<std::uint64_t>(now_secs), sink);
    default: return fetch_text(feed, std::move(request), day, sink);
  }
}

FetchResult fetch_ioc_feed_blocking(const FeedConfig& feed, const FetchEnvironment& env) {
  return into_list_or_error([&](IocSink& sink) { return fetch_ioc_feed_into(feed, env, sink); });
}

StoreFetchResult fetch_ioc_feed_store_blocking(const FeedConfig& feed, const FetchEnvironment& env) {
  IocStoreBuilder builder;
  if (auto status = fetch_ioc_feed_into(feed, env, builder); !status) return std::unexpected(std::move(status.error()));
  return std::make_shared<const IocStore>(builder.finish());
}

Task<FetchResult> fetch_ioc_feed(FeedConfig feed) { return fetch_ioc_feed(std::move(feed), FetchEnvironment{}); }

Task<FetchResult> fetch_ioc_feed(FeedConfig feed, FetchEnvironment env) {
  auto outer = co_await asio::this_coro::executor;
  // The cross-thread hand-over wants a strand.
  co_return co_await asio::co_spawn(
      asio::make_strand(outer),
      [](FeedConfig f, FetchEnvironment e) -> Task<FetchResult> {
        using Slot = common::CrossThreadResult<FetchResult>;
        auto slot = Slot::create(co_await asio::this_coro::executor);
        // Resolution, transfer and parsing block: a thread of their own,
        // never a worker of the runtime.
        std::thread([slot, f, e] { slot->deliver(fetch_ioc_feed_blocking(f, e)); }).detach();
        // Resolution and the transfer each end within the time-out; room
        // for both and for parsing a full body.
        const auto deadline = std::chrono::steady_clock::now() + 2 * e.timeout + std::chrono::seconds(30);
        const auto outcome = co_await slot->wait(deadline);
        if (outcome == Slot::Outcome::Ready) co_return slot->take();
        co_return std::unexpected(fmt::format("HTTP request failed: {}", outcome == Slot::Outcome::TimedOut
                                                                              ? "operation timed out"
                                                                              : "operation cancelled"));
      }(std::move(feed), std::move(env)),
      asio::use_awaitable);
}

}  // namespace quarnel::intelligence

// Test builds compile this file in one unit with its neighbours.
#undef QUARNEL_TRY
#undef QUARNEL_TRY_AS
#undef QUARNEL_JSON_CAT
#undef QUARNEL_JSON_CAT2
