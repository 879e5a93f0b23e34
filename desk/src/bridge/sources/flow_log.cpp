#include "bridge/sources/flow_log.h"

#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bridge/sources/event_helpers.h"
#include "bridge/geo/geoip.h"
#include "common/ascii.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "state/flow_log_entry_fields.h"
#include "state/status_records.h"
#include "wire/enriched_event_fields.h"
#include "wire/packet_event_fields.h"

namespace quarnel::bridge {
namespace {

// ---- conversion ---------------------------------------------------------------------

// A 16-bit port after a colon: one leading '+' allowed, decimal digits only.
std::optional<std::uint16_t> log_port(std::string_view text) {
  std::uint64_t value = 0;
  if (common::parse_unsigned_decimal(text, 65'535, value)) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Copies a packet-event value into a record field of the same meaning: a
// value into an optional, an 8-bit optional into a 16-bit one.
template <typename To, typename From>
To carry(const From& v) {
  if constexpr (common::is_optional_v<To> && common::is_optional_v<From>) {
    if (!v) return std::nullopt;
    return static_cast<typename To::value_type>(*v);
  } else {
    return To(v);
  }
}

// The entry's fields the conversion makes itself; every other field is the
// event's field of the same key.
constexpr std::array<std::string_view, 6> kOwnFields = {"timestamp", "src_ip",    "src_port",
                                                       "dst_ip",    "direction", "process_name"};

template <typename Event>
constexpr const auto& event_fields() {
  if constexpr (std::is_same_v<Event, wire::WirePacketEvent>)
    return wire::wire_packet_event_fields;
  else
    return wire::enriched_packet_event_fields;
}

// The addresses and the source port the entry keeps.
struct LogEndpoints {
  std::string src_ip;
  std::optional<std::uint16_t> src_port;
  std::string dst_ip;
};

// Those of a record that only has its endpoint texts (a decoded pipe or
// archive line).
template <typename Event>
LogEndpoints endpoints_of_texts(const Event& event) {
  const EndpointParts src = split_log_endpoint(event.src);
  return {std::string(src.address), src.port, std::string(split_log_endpoint(event.dst).address)};
}

template <typename Event>
state::FlowLogEntry convert(const Event& event, std::string_view direction, LogEndpoints endpoints) {
  state::FlowLogEntry entry;
  entry.timestamp = common::format_epoch_ms(event.timestamp_ms);
  entry.src_ip = std::move(endpoints.src_ip);
  entry.src_port = endpoints.src_port;
  entry.dst_ip = std::move(endpoints.dst_ip);
  entry.direction = std::string(direction);
  if (event.process_path) entry.process_name = *event.process_path;
  common::for_each_shared_field<state::flow_log_entry_fields, event_fields<Event>(), kOwnFields>(
      [&](const auto& to, const auto& from) {
        entry.*to.member = carry<std::remove_cvref_t<decltype(entry.*to.member)>>(event.*from.member);
      });
  return entry;
}

// ---- socket addresses ---------------------------------------------------------------

// A port of a socket address text: one or more decimal digits, no sign.
std::optional<std::uint16_t> socket_port(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  return log_port(text);
}

struct SocketAddress {
  config::IpAddress address;
  std::uint16_t port = 0;
};

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto address = config::parse_ip_address(text.substr(1, close - 1));
    if (!address || !address->is_v6()) return std::nullopt;
    auto port = socket_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    return SocketAddress{*address, *port};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = config::parse_ip_address(text.substr(0, colon));
  if (!address || !address->is_v4()) return std::nullopt;
  auto port = socket_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return SocketAddress{*address, *port};
}

// ---- glob -----------------------------------------------------------------------------

// The Unicode character at `pos` and its length in bytes; a byte that does
// not start a valid sequence counts as one character of its own.
struct Char {
  char32_t cp;
  std::size_t len;
};

Char decode_multibyte(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (len == 1 || pos + len > s.size() || common::valid_utf8_prefix(s.substr(pos, len)) != len)
    return {0x110000u + b0, 1};  // outside Unicode: equal only to the same stray byte
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  return {cp, len};
}

// ASCII, by far the common case in paths and user names, without decoding.
inline Char char_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  return decode_multibyte(s, pos);
}

bool has_wildcard(std::string_view pattern) {
  for (const char c : pattern)
    if (c == '*' || c == '?') return true;
  return false;
}

// ---- attribution ----------------------------------------------------------------------

struct EventFacts {
  std::optional<config::IpAddress> src;
  std::optional<std::uint16_t> src_port;
  std::optional<config::IpAddress> dst;
  std::uint16_t dst_port = 0;
  std::string_view process_path;
  std::optional<std::string_view> user_name;
  std::string_view protocol;
  std::string_view direction;
  std::uint32_t minute = 0;
  std::uint32_t weekday = 0;
  // The destination's country code, looked up by the first rule that asks
  // and kept for the rest of the walk: the answer cannot change in between.
  mutable std::optional<std::optional<std::string>> country;
};

bool in_time_window(const state::TimeWindow& window, const EventFacts& facts) {
  if (!window.days.empty()) {
    bool today = false;
    for (auto day : window.days) today = today || day == facts.weekday;
    if (!today) return false;
  }
  const std::uint32_t start = window.start_min;
  const std::uint32_t end = window.end_min;
  if (start == end) return false;
  if (start < end) return start <= facts.minute && facts.minute < end;
  return facts.minute >= start || facts.minute < end;
}

bool in_range(const state::AppPortRange& range, std::uint16_t port) { return range.min <= port && port <= range.max; }

// The destination is looked up by its address text (empty without one), made
// only here: most events never reach a rule that names countries.
bool country_matches(const std::vector<std::string>& codes, const EventFacts& facts) {
  if (codes.empty()) return true;
  if (!facts.country) {
    auto geo = geoip_lookup(facts.dst ? config::format_ip_address(*facts.dst) : std::string());
    facts.country = geo ? std::optional<std::string>(std::move(geo->country_code)) : std::nullopt;
  }
  if (!*facts.country) return false;
  for (const auto& code : codes)
    if (common::eq_ignore_case(code, **facts.country)) return true;
  return false;
}

bool rule_matches(const state::AppUserRule& rule, const EventFacts& facts) {
  if (!rule.active) return false;
  if (rule.time_window && !in_time_window(*rule.time_window, facts)) return false;
  if (rule.process_path && !glob_match(*rule.process_path, facts.process_path)) return false;
  if (rule.user_name_pattern && !(facts.user_name && glob_match(*rule.user_name_pattern, *facts.user_name)))
    return false;
  if (rule.src_ip && !(facts.src && cidr_contains(*facts.src, *rule.src_ip))) return false;
  if (rule.src_port && !(facts.src_port && in_range(*rule.src_port, *facts.src_port))) return false;
  if (rule.dst_ip && !(facts.dst && cidr_contains(*facts.dst, *rule.dst_ip))) return false;
  if (rule.dst_port && !in_range(*rule.dst_port, facts.dst_port)) return false;
  if (rule.protocol && !common::eq_ignore_case(*rule.protocol, facts.protocol)) return false;
  if (rule.direction && !common::eq_ignore_case(*rule.direction, facts.direction)) return false;
  if (rule.country_codes && !country_matches(*rule.country_codes, facts)) return false;
  return true;
}

}  // namespace

EndpointParts split_log_endpoint(std::string_view endpoint) {
  if (!endpoint.empty() && endpoint.front() == '[') {
    const auto close = endpoint.find(']');
    if (close != std::string_view::npos) {
      const std::string_view rest = endpoint.substr(close + 1);
      if (rest.empty()) return {endpoint.substr(1, close - 1), std::nullopt};
      if (rest.front() == ':') return {endpoint.substr(1, close - 1), log_port(rest.substr(1))};
    }
  }
  const auto colon = endpoint.find(':');
  if (colon == std::string_view::npos) return {endpoint, std::nullopt};
  // A bare IPv6 address has colons of its own and no port.
  if (const auto v6 = config::parse_ip_address(endpoint); v6 && v6->is_v6()) return {endpoint, std::nullopt};
  std::string_view port = endpoint.substr(colon + 1);
  port = port.substr(0, port.find(':'));
  return {endpoint.substr(0, colon), log_port(port)};
}

state::FlowLogEntry packet_event_to_log_entry(const wire::WirePacketEvent& event) {
  return convert(event, event.direction ? std::string_view{*event.direction} : std::string_view{"Unknown"},
                 endpoints_of_texts(event));
}

state::FlowLogEntry packet_event_to_log_entry(const wire::PacketEventRecord& record) {
  return convert(record.event(), record.direction(), endpoints_of_texts(record.event()));
}

state::FlowLogEntry packet_event_to_log_entry(const wire::EnrichedPacketEvent& event) {
  return convert(event, event.direction, endpoints_of_texts(event));
}

state::FlowLogEntry packet_event_to_log_entry(const wire::EnrichedPacketEvent& event, const core::FlowKey& key) {
  return convert(event, event.direction,
                 {core::socket_addr_host_text(key.src), key.src.port, core::socket_addr_host_text(key.dst)});
}

std::optional<config::IpAddress> endpoint_ip(std::string_view endpoint) {
  if (auto socket = parse_socket_address(endpoint)) return socket->address;
  return config::parse_ip_address(endpoint);
}

std::optional<std::uint16_t> endpoint_socket_port(std::string_view endpoint) {
  if (auto socket = parse_socket_address(endpoint)) return socket->port;
  return std::nullopt;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  if (!has_wildcard(pattern)) return text.find(pattern) != std::string_view::npos;
  // The literal runs before the first and after the last wildcard must be the
  // text's first and last characters; equal characters are equal bytes, so
  // comparing bytes rejects most patterns without the walk below.
  std::size_t first = 0, last = pattern.size() - 1;
  while (pattern[first] != '*' && pattern[first] != '?') ++first;
  while (pattern[last] != '*' && pattern[last] != '?') --last;
  if (!text.starts_with(pattern.substr(0, first)) || !text.ends_with(pattern.substr(last + 1))) return false;
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    const Char tc = char_at(text, t);
    if (p < pattern.size()) {
      const Char pc = char_at(pattern, p);
      if (pc.cp == '*') {
        star = p;
        mark = t;
        p += pc.len;
        continue;
      }
      if (pc.cp == '?' || pc.cp == tc.cp) {
        p += pc.len;
        t += tc.len;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    // Let the last '*' swallow one more character and try again from there.
    p = star + 1;
    mark += char_at(text, mark).len;
    t = mark;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool cidr_contains(const config::IpAddress& address, std::string_view rule) {
  const auto slash = rule.find('/');
  const auto network = config::parse_ip_address(common::trim_unicode_space(rule.substr(0, slash)));
  if (!network || network->family != address.family) return false;
  const unsigned width = network->is_v4() ? 32 : 128;
  unsigned bits = width;
  if (slash != std::string_view::npos) {
    std::uint64_t prefix = 0;
    if (common::parse_unsigned_decimal(common::trim_unicode_space(rule.substr(slash + 1)), UINT32_MAX, prefix))
      return false;
    if (prefix < width) bits = static_cast<unsigned>(prefix);
  }
  const unsigned whole = bits / 8;
  for (unsigned i = 0; i < whole; ++i)
    if (network->bytes[i] != address.bytes[i]) return false;
  if (const unsigned rest = bits % 8) {
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> rest);
    if ((network->bytes[whole] & mask) != (address.bytes[whole] & mask)) return false;
  }
  return true;
}

std::optional<std::string> attribute_pipe_packet_event(state::SharedShellState& shell,
                                                       const wire::PacketEventRecord& record,
                                                       const common::Clock& clock) {
  auto s = shell.lock();
  if (s.poisoned()) return std::nullopt;

  const wire::WirePacketEvent& event = record.event();
  const std::int64_t wall_ns = clock.wall_ns();
  const std::uint64_t seconds = wall_ns > 0 ? static_cast<std::uint64_t>(wall_ns / 1'000'000'000) : 0;
  EventFacts facts;
  facts.minute = static_cast<std::uint32_t>((seconds % 86'400) / 60);
  facts.weekday = static_cast<std::uint32_t>((seconds / 86'400 + 4) % 7);
  facts.src = endpoint_ip(event.src);
  facts.src_port = endpoint_socket_port(event.src);
  facts.dst = endpoint_ip(event.dst);
  facts.dst_port = event.dst_port;
  if (event.process_path) facts.process_path = *event.process_path;
  if (event.user_name && !event.user_name->empty()) facts.user_name = *event.user_name;
  facts.protocol = event.protocol;
  facts.direction = record.direction();

  std::optional<std::string> matched;
  for (const auto& rule : s->rules) {
    if (!rule_matches(rule, facts)) continue;
    matched = rule.id;
    ++s->rule_hit_counts[rule.id];
    break;
  }

  state::saturating_increment(s->stats.packets_total);
  if (event.verdict == "Drop" || event.verdict == "Block")
    state::saturating_increment(s->stats.blocked_total);
  else
    state::saturating_increment(s->stats.allowed_total);
  const std::uint32_t active = s->stats.flows_active == UINT32_MAX ? UINT32_MAX : s->stats.flows_active + 1;
  s->stats.flows_active = active % kFlowsActiveModulus;

  const std::size_t length = append_recent_event(s->recent_events, packet_event_to_log_entry(record));
  s->stats.log_buffer_len = state::saturate_u32(length);
  return matched;
}

}  // namespace quarnel::bridge
