#include "state/validators.h"

#include <array>
#include <fmt/format.h>

#include "common/ascii.h"
#include "common/utf8.h"
#include "config/user_rule_read.h"
#include "core/address.h"
#include "state/rule_bridge.h"
#include "wire/control_frame.h"

namespace quarnel::state {

namespace {

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

bool present(const config::RuleText& text) {
  return text && !common::trim_unicode_space(*text).empty();
}

bool is_any_protocol(std::string_view text) { return common::eq_ignore_case(text, "ANY"); }

// A protocol that becomes a condition in the engine; "ANY" is none.
bool protocol_condition(const config::RuleText& protocol) {
  return present(protocol) && parse_protocol_name(*protocol).has_value();
}

bool has_enforceable_target(const AppUserRule& r) {
  return present(r.process_path) || present(r.src_ip) || present(r.dst_ip) || r.src_port || r.dst_port ||
         protocol_condition(r.protocol) || present(r.l7_protocol);
}

bool has_match_target(const AppUserRule& r) {
  if (has_enforceable_target(r) || present(r.user_name_pattern) || present(r.direction)) return true;
  if (r.country_codes && !r.country_codes->empty()) return true;
  if (r.tls_version_below || r.dns_qtype || r.l3_protocol || r.icmp_type || r.icmp_code || r.ip_dscp ||
      r.ttl_below || r.tcp_flags)
    return true;
  if (r.require_fragmented || r.require_port_protocol_mismatch || r.require_from_internet ||
      r.require_unusual_location || r.require_suspicious_lineage || r.require_signed || r.bogon)
    return true;
  // Every optional text selector: the optional texts of the table other than
  // the fields already counted or that are no target.
  bool any = false;
  for_each_app_rule_field([&](const auto& field) {
    using T = typename std::decay_t<decltype(field)>::value_type;
    if constexpr (std::is_same_v<T, config::RuleText>) {
      static constexpr std::array<std::string_view, 7> counted = {
          "src_ip", "dst_ip", "protocol", "process_path", "user_name_pattern", "l7_protocol", "direction"};
      for (auto key : counted)
        if (key == field.key) return;
      if (present(r.*field.member)) any = true;
    }
  });
  return any;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += common::quoted_excerpt(item);
  }
  return out;
}

std::unexpected<std::string> text_too_long(std::string_view field, std::size_t size) {
  return failure(fmt::format("{} is {} bytes long; a rule's text fields hold at most {} bytes", field, size,
                             kMaxRuleTextBytes));
}

std::unexpected<std::string> list_too_long(std::string_view field, std::size_t size) {
  return failure(fmt::format("{} has {} entries; a rule's lists hold at most {}", field, size, kMaxRuleListItems));
}

}  // namespace

bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!common::is_ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

CheckResult validate_cidr_text(std::string_view whole) {
  if (whole.empty()) return {};
  const std::string quoted = common::quoted_excerpt(whole);
  // The bridge's own address reader decides: a text it refuses would reach
  // the engine as "any address", so it is refused here instead.
  auto network = core::parse_cidr(whole);
  if (!network) {
    if (network.error().message.starts_with("invalid prefix"))
      return failure(fmt::format("'{}' has a non-numeric prefix", quoted));
    return failure(fmt::format("'{}' is not a valid IP/CIDR", quoted));
  }
  const unsigned max = network->addr.is_v4() ? 32 : 128;
  if (whole.find('/') != std::string_view::npos && network->prefix_len > max)
    return failure(fmt::format("'{}' prefix /{} exceeds /{}", quoted, network->prefix_len, max));
  return {};
}

CheckResult validate_port_range(const std::optional<AppPortRange>& range, std::string_view label) {
  if (!range) return {};
  if (range->min == 0 || range->max == 0)
    return failure(fmt::format("{} must not be 0 (port 0 is reserved/unbindable)", label));
  if (range->min > range->max) return failure(fmt::format("{} min ({}) must be <= max ({})", label, range->min, range->max));
  return {};
}

bool is_over_budget_geo_country(std::string_view code) {
  const std::string_view trimmed = common::trim_unicode_space(code);
  for (auto entry : OVER_BUDGET_GEO_COUNTRIES)
    if (common::eq_ignore_case(trimmed, entry)) return true;
  return false;
}

std::vector<std::string> over_budget_country_codes(const std::optional<std::vector<std::string>>& codes) {
  std::vector<std::string> out;
  if (!codes) return out;
  for (const auto& code : *codes)
    if (is_over_budget_geo_country(code)) out.push_back(code);
  return out;
}

CheckResult check_rule_field_sizes(const AppUserRule& rule) {
  CheckResult result;
  for_each_app_rule_field([&](const auto& field) {
    if (!result) return;
    using T = typename std::decay_t<decltype(field)>::value_type;
    const T& value = rule.*field.member;
    if constexpr (std::is_same_v<T, std::string>) {
      if (value.size() > kMaxRuleTextBytes) result = text_too_long(field.key, value.size());
    } else if constexpr (std::is_same_v<T, config::RuleText>) {
      if (value && value->size() > kMaxRuleTextBytes) result = text_too_long(field.key, value->size());
    } else if constexpr (std::is_same_v<T, config::RuleBox<std::vector<std::string>>>) {
      if (!value) return;
      if (value->size() > kMaxRuleListItems) {
        result = list_too_long(field.key, value->size());
        return;
      }
      for (const auto& item : *value)
        if (item.size() > kMaxRuleTextBytes) {
          result = text_too_long(field.key, item.size());
          return;
        }
    } else if constexpr (std::is_same_v<T, config::RuleBox<TimeWindow>>) {
      if (value && value->days.size() > kMaxRuleListItems) result = list_too_long("time_window.days", value->days.size());
    }
  });
  return result;
}

std::size_t max_rules_listing_bytes() { return wire::max_reply_payload - kRulesListingEnvelopeBytes; }

CheckResult check_rules_listing_fits(std::size_t bytes) {
  if (bytes <= max_rules_listing_bytes()) return {};
  return failure(fmt::format(
      "the rule list would take {} bytes as a listing, over the {}-byte limit of a control-pipe reply; shorten or "
      "delete rules",
      bytes, wire::max_reply_payload));
}

namespace {

// A country code is two ASCII letters (white space around them aside, as
// the over-budget match trims): anything else matches no country and only
// makes the rule larger.
CheckResult check_country_codes(const std::optional<std::vector<std::string>>& codes) {
  if (!codes) return {};
  for (std::size_t i = 0; i < codes->size(); ++i) {
    const std::string_view code = common::trim_unicode_space((*codes)[i]);
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (code.size() != 2 || !letter(code[0]) || !letter(code[1]))
      return failure(fmt::format("country_codes[{}] must be a two-letter country code (got \"{}\")", i,
                                 common::quoted_excerpt((*codes)[i])));
  }
  return {};
}

}  // namespace

CheckResult validate_user_rule(const AppUserRule& rule) {
  if (common::trim_unicode_space(rule.id).empty()) return failure("rule id must not be empty");
  if (auto sized = check_rule_field_sizes(rule); !sized) return sized;
  if (rule.rule_type != "Allow" && rule.rule_type != "Block")
    return failure(fmt::format("rule_type must be \"Allow\" or \"Block\" (got \"{}\")",
                               common::quoted_excerpt(rule.rule_type)));
  if (rule.src_ip) {
    if (auto r = validate_cidr_text(*rule.src_ip); !r) return failure("src_ip " + r.error());
  }
  if (rule.dst_ip) {
    if (auto r = validate_cidr_text(*rule.dst_ip); !r) return failure("dst_ip " + r.error());
  }
  if (auto r = validate_port_range(rule.src_port, "src_port"); !r) return r;
  if (auto r = validate_port_range(rule.dst_port, "dst_port"); !r) return r;
  // Only spellings the bridge turns into a protocol pass, and "ANY" in any
  // case, which means no protocol condition; "tCp" would otherwise be
  // dropped silently by the bridge.
  if (present(rule.protocol) && !parse_protocol_name(*rule.protocol) && !is_any_protocol(*rule.protocol))
    return failure(fmt::format("protocol must be TCP/UDP/ICMP/ANY (got \"{}\")", common::quoted_excerpt(*rule.protocol)));
  if (present(rule.direction) && !parse_direction_name(*rule.direction))
    return failure(
        fmt::format("direction must be Inbound/Outbound/Unknown (got \"{}\")", common::quoted_excerpt(*rule.direction)));
  if (present(rule.l7_protocol) && !parse_l7_protocol_name(*rule.l7_protocol))
    return failure(fmt::format("l7_protocol must be an application-protocol name such as \"Http\" (got \"{}\")",
                               common::quoted_excerpt(*rule.l7_protocol)));
  if (auto r = check_country_codes(rule.country_codes); !r) return r;
  if (rule.priority > kMaxEnginePriority)
    return failure(fmt::format("priority must be <= {} (got {})", kMaxEnginePriority, rule.priority));
  if (rule.rate_limit_pps && *rule.rate_limit_pps == 0)
    return failure("rate_limit_pps must be \u2265 1 (a 0-pps limit is a Block \u2014 author a Block rule instead)");
  if (rule.shape_rate_bps && *rule.shape_rate_bps == 0)
    return failure(
        "shape_rate_bps must be \u2265 1 byte/s (a 0-B/s shape is a Block \u2014 author a Block rule instead)");
  // The engine's rules store holds integers up to 2^63-1 only; a larger rate
  // would make every later save of the rule list fail.
  if (rule.shape_rate_bps && *rule.shape_rate_bps > config::kMaxShapeRateBps)
    return failure(fmt::format("shape_rate_bps must be <= {} (got {})", config::kMaxShapeRateBps, *rule.shape_rate_bps));
  if (rule.rule_type == "Block") {
    if (!has_match_target(rule))
      return failure(
          "Block rule must have at least one match target (process, IP/CIDR, port, protocol, L7, direction, "
          "country, or a deep-inspection condition)");
    if (!rule.acknowledge_unenforceable) {
      const auto over = over_budget_country_codes(rule.country_codes);
      if (!over.empty() && !has_enforceable_target(rule))
        return failure(fmt::format(
            "Block rule names over-budget geo {} which cannot be enforced driver-free (it floods the WFP filter "
            "table); acknowledge it enforces nothing without deep inspection (acknowledge_unenforceable), add an "
            "enforceable target (process/IP/port/protocol), or remove the country",
            join(over)));
    }
  }
  return {};
}

bool is_known_dns_transport(std::string_view transport) {
  return transport == "system" || transport == "dot" || transport == "doh" || transport == "doq";
}

CheckResult validate_dns_transport(std::string_view transport, std::size_t dot_servers, std::size_t doh_servers,
                                   std::size_t doq_servers) {
  if (transport == "system") return {};
  std::size_t servers = 0;
  if (transport == "dot") {
    servers = dot_servers;
  } else if (transport == "doh") {
    servers = doh_servers;
  } else if (transport == "doq") {
    servers = doq_servers;
  } else {
    return failure(
        fmt::format("DNS transport must be one of: system, dot, doh, doq (got '{}')", common::quoted_excerpt(transport)));
  }
  if (servers == 0) return failure(fmt::format("transport '{}' requires at least one server in the matching list", transport));
  return {};
}

}  // namespace quarnel::state
