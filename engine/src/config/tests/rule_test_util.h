// Rules shared by the rule-format tests.
#pragma once

#include "config/user_rule.h"

namespace quarnel::config::testing {

inline UserRule required_only_rule(std::string id = "r2") {
  UserRule rule;
  rule.id = std::move(id);
  rule.name = "Allow all";
  rule.domain = "global";
  rule.rule_type = RuleAction::Allow;
  rule.active = false;
  rule.priority = -5;
  return rule;
}

// A rule with a Windows path, a false optional boolean, two country codes, a
// port range and a schedule: the fields whose layout differs from a plain line.
inline UserRule telnet_rule() {
  UserRule rule;
  rule.id = "r1";
  rule.name = "Block telnet";
  rule.domain = "";
  rule.rule_type = RuleAction::Block;
  rule.active = true;
  rule.dst_port = PortRange{23, 23};
  rule.protocol = Protocol::Tcp;
  rule.priority = 10;
  rule.process_path = "C:\\Windows\\System32\\telnet.exe";
  rule.bogon = false;
  rule.country_codes = std::vector<std::string>{"CN", "RU"};
  rule.schedule = RuleSchedule{{1, 2, 3}, 480, 1020};
  return rule;
}

// Every field set, with values that exercise each writer step.
inline UserRule full_rule() {
  UserRule rule = telnet_rule();
  rule.src_ip = CidrNetwork{*parse_ip_address("10.0.0.0"), 8};
  rule.dst_ip = CidrNetwork{*parse_ip_address("2001:db8::1"), 64};
  rule.src_port = PortRange{1024, 80};
  rule.rate_limit_pps = 4294967295u;
  rule.shape_rate_bps = 9223372036854775807ull;
  rule.l7_protocol = L7Protocol::Memcached;
  rule.direction = Direction::Inbound;
  rule.l3_protocol = L3Protocol::EtherIp;
  std::uint8_t small = 1;
  std::uint16_t wide = 770;
  bool flag = true;
  std::size_t i = 0;
  for_each_user_rule_field([&](const auto& field) {
    using T = typename std::decay_t<decltype(field)>::value_type;
    auto& member = rule.*field.member;
    if constexpr (std::is_same_v<T, RuleText>) {
      if (!member) member = "v" + std::to_string(i) + "*";
    } else if constexpr (std::is_same_v<T, std::optional<std::uint8_t>>) {
      member = small++;
    } else if constexpr (std::is_same_v<T, std::optional<std::uint16_t>>) {
      member = wide++;
    } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
      if (!member) member = (flag = !flag);
    }
    ++i;
  });
  return rule;
}

}  // namespace quarnel::config::testing
