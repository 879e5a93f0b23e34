#include "interception/wfp_translate.h"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

#include "common/log.h"
#include "config/ip_address.h"

namespace quarnel::interception {

namespace {

using config::UserRule;

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_optional<config::RuleBox<T>> : std::true_type {};

// Optional fields a WFP filter can express (or that translation reads
// itself); every other optional field present keeps the rule per packet.
bool filter_expressible(std::string_view key) {
  static constexpr std::string_view kExpressible[] = {"dst_ip",    "dst_port",      "protocol",      "process_path",
                                                      "direction", "country_codes", "tcp_flags_mask"};
  return std::find(std::begin(kExpressible), std::end(kExpressible), key) != std::end(kExpressible);
}

// Whether a field outside what filters express is set. `domain` and
// `schedule` count too: a filter would drop both conditions.
bool has_unexpressible_field(const UserRule& rule, bool consult_shape_rate) {
  if (!rule.domain.empty()) return true;
  bool found = false;
  common::for_each_field(config::user_rule_fields, [&](const auto& field) {
    using V = typename std::decay_t<decltype(field)>::value_type;
    if constexpr (is_optional<V>::value) {
      if (filter_expressible(field.key)) return;
      if (!consult_shape_rate && field.key == "shape_rate_bps") return;
      if ((rule.*(field.member)).has_value()) found = true;
    }
  });
  return found;
}

bool concrete_process_path(const UserRule& rule) {
  return rule.process_path && !rule.process_path->empty() &&
         rule.process_path->find_first_of("*?") == std::string::npos;
}

std::optional<std::uint8_t> protocol_number(const UserRule& rule, bool& refused) {
  refused = false;
  if (!rule.protocol) return std::nullopt;
  switch (*rule.protocol) {
    case config::Protocol::Tcp: return 6;
    case config::Protocol::Udp: return 17;
    default: refused = true; return std::nullopt;
  }
}

void set_network(WfpFilterSpec& spec, const config::CidrNetwork& net) {
  if (net.addr.is_v4()) {
    WfpV4Network n;
    std::copy_n(net.addr.bytes.begin(), 4, n.addr.begin());
    n.prefix = net.prefix_len;
    spec.remote_v4 = n;
  } else {
    spec.remote_v6 = WfpV6Network{net.addr.bytes, net.prefix_len};
  }
}

std::string codes_debug(const std::vector<std::string>& codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) out += (i ? ", \"" : "\"") + codes[i] + "\"";
  return out + "]";
}

bool geo_eligible(const UserRule& rule) {
  return rule.country_codes && !rule.country_codes->empty() && rule.active &&
         rule.rule_type == config::RuleAction::Block && concrete_process_path(rule) && !rule.dst_ip &&
         !has_unexpressible_field(rule, false) && rule.direction != config::Direction::Inbound &&
         (!rule.protocol || *rule.protocol == config::Protocol::Tcp || *rule.protocol == config::Protocol::Udp);
}

// The rule's networks, or nothing when ineligible, empty or over budget.
std::optional<std::vector<config::CidrNetwork>> collect_geo_networks(const UserRule& rule, const core::GeoCidrDb& db,
                                                                     bool log) {
  if (!geo_eligible(rule)) return std::nullopt;
  std::vector<config::CidrNetwork> nets;
  for (const auto& code : *rule.country_codes) {
    if (!core::geo_country_key(code)) continue;
    const auto v4 = db.v4_of(code), v6 = db.v6_of(code);
    if (nets.size() + v4.size() + v6.size() > kGeoFilterBudget) {
      if (log)
        LOG_WARN(kWfpLogTarget,
                 "geo rule exceeds the WFP filter budget — declining the kernel CIDR expansion; the rule is NOT "
                 "enforced by WFP and the per-packet path does not match country rules, so this traffic is "
                 "currently ALLOWED (never truncated) rule_id={} countries={} filters_so_far={} budget={}",
                 rule.id, codes_debug(*rule.country_codes), nets.size() + v4.size() + v6.size(), kGeoFilterBudget);
      return std::nullopt;
    }
    nets.insert(nets.end(), v4.begin(), v4.end());
    nets.insert(nets.end(), v6.begin(), v6.end());
  }
  if (nets.empty()) return std::nullopt;
  return nets;
}

}  // namespace

std::optional<WfpFilterSpec> rule_to_wfp_spec(const UserRule& rule) {
  if (!rule.active) return std::nullopt;
  if (rule.country_codes && !rule.country_codes->empty()) return std::nullopt;
  if (!concrete_process_path(rule)) return std::nullopt;
  if (has_unexpressible_field(rule, true)) return std::nullopt;

  WfpFilterSpec spec;
  const bool no_target = !rule.dst_ip && !rule.dst_port;
  const auto dir = rule.direction.value_or(config::Direction::Unknown);
  if (dir == config::Direction::Outbound) {
    spec.direction = false;
  } else if (dir == config::Direction::Inbound) {
    if (!no_target) return std::nullopt;
    spec.direction = true;
  } else if (!no_target) {
    spec.direction = false;
  }
  bool refused = false;
  spec.protocol = protocol_number(rule, refused);
  if (refused) return std::nullopt;
  if (rule.dst_ip) set_network(spec, *rule.dst_ip);

  spec.app_path = *rule.process_path;
  spec.rule_id = rule.id;
  if (rule.dst_port) spec.remote_ports = std::pair{rule.dst_port->start, rule.dst_port->end};
  const bool block = rule.rule_type == config::RuleAction::Block;
  spec.weight = block ? 5 : 10;
  spec.action = block ? WfpFilterAction::Block : WfpFilterAction::Allow;
  return spec;
}

std::optional<std::vector<WfpFilterSpec>> expand_geo_rule_cidrs(const UserRule& rule, const core::GeoCidrDb& db) {
  auto nets = collect_geo_networks(rule, db, true);
  if (!nets) return std::nullopt;
  std::vector<std::pair<std::string, config::CidrNetwork>> keyed;
  keyed.reserve(nets->size());
  for (const auto& n : *nets) keyed.emplace_back(config::format_ip_address(n.addr), n);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.prefix_len != b.second.prefix_len) return a.second.prefix_len < b.second.prefix_len;
    return a.first < b.first;
  });
  keyed.erase(std::unique(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.second == b.second; }),
              keyed.end());

  bool refused = false;
  const auto protocol = protocol_number(rule, refused);
  std::vector<WfpFilterSpec> specs;
  specs.reserve(keyed.size());
  for (const auto& [text, net] : keyed) {
    WfpFilterSpec spec;
    spec.app_path = *rule.process_path;
    spec.rule_id = rule.id;
    set_network(spec, net);
    if (rule.dst_port) spec.remote_ports = std::pair{rule.dst_port->start, rule.dst_port->end};
    spec.protocol = protocol;
    spec.action = WfpFilterAction::Block;
    if (rule.direction == config::Direction::Outbound) spec.direction = false;
    specs.push_back(std::move(spec));
  }
  return specs;
}

std::vector<WfpFilterSpec> sync_geo_block_filters(const std::vector<UserRule>& rules, const core::GeoCidrDb& db) {
  std::vector<WfpFilterSpec> out;
  for (const auto& rule : rules) {
    if (auto geo = expand_geo_rule_cidrs(rule, db)) {
      out.insert(out.end(), std::make_move_iterator(geo->begin()), std::make_move_iterator(geo->end()));
      continue;
    }
    if (auto spec = rule_to_wfp_spec(rule)) {
      out.push_back(std::move(*spec));
      continue;
    }
    if (rule.rule_type != config::RuleAction::Block || !rule.country_codes || rule.country_codes->empty()) continue;
    std::size_t count = 0;
    for (const auto& code : *rule.country_codes) {
      if (!core::geo_country_key(code)) continue;
      const std::size_t n = db.v4_of(code).size() + db.v6_of(code).size();
      count = count > SIZE_MAX - n ? SIZE_MAX : count + n;
    }
    if (count == 0 || count > kGeoFilterBudget)
      LOG_WARN(kWfpLogTarget,
               "GEO BLOCK rule NOT enforced driver-free (over WFP filter budget); without the deep-inspection add-on, "
               "traffic to these countries is currently ALLOWED rule={} filters={} budget={}",
               rule.id, count, kGeoFilterBudget);
  }
  return out;
}

bool wfp_enforces_rule(const UserRule& rule, const core::GeoCidrDb& db) {
  return rule_to_wfp_spec(rule).has_value() || collect_geo_networks(rule, db, false).has_value();
}

}  // namespace quarnel::interception
