// The small value types that a rule's match fields hold: an address network,
// a port range and a weekly time window.
//
// They are plain values with no invariants of their own: a prefix longer than
// the address family allows, or a range whose start lies above its end, is
// kept as written, because the rule readers and writers must carry rules
// through unchanged. Whoever loads rules for use (the signed store loader)
// validates them with the checks below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/enums.h"
#include "config/ip_address.h"

namespace quarnel::config {

struct CidrNetwork {
  IpAddress addr;
  std::uint8_t prefix_len = 0;

  // True when the prefix length fits the address family (32 or 128 bits).
  bool prefix_fits() const { return prefix_len <= (addr.is_v4() ? 32 : 128); }

  bool operator==(const CidrNetwork&) const = default;
};

struct PortRange {
  std::uint16_t start = 0;  // inclusive
  std::uint16_t end = 0;    // inclusive; equal to start for a single port

  bool is_ordered() const { return start <= end; }

  bool operator==(const PortRange&) const = default;
};

// A weekly window in UTC. Days count 0 Sunday to 6 Saturday and an empty list
// means every day; end_minute is exclusive and may lie below start_minute for
// a window that runs past midnight.
struct RuleSchedule {
  std::vector<std::uint8_t> days;
  std::uint16_t start_minute = 0;
  std::uint16_t end_minute = 0;

  bool operator==(const RuleSchedule&) const = default;
};

// "addr/prefix_len" for logs and messages.
std::string format_cidr(const CidrNetwork& network);

}  // namespace quarnel::config
