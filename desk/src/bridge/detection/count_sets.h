// Counted sets for the analysis steps: destination ports and destination
// addresses with how many times each was seen, in open-addressed tables
// (common/linear_probe.h) so that counting a value already present, or
// removing one, never allocates. Both the detection windows (which count
// up and down as entries come and go) and the process baselines (which only
// count up) keep their sets here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/hash_mix.h"
#include "common/linear_probe.h"
#include "config/ip_address.h"

namespace quarnel::bridge::counted {

// ---- ports ----------------------------------------------------------------------------

struct PortSlot {
  std::uint32_t count = 0;  // 0: an empty slot
  std::uint16_t port = 0;
};
struct PortPolicy {
  static bool empty(const PortSlot& s) noexcept { return s.count == 0; }
  static std::uint64_t hash(const PortSlot& s) noexcept { return common::mix64(s.port); }
};
using PortSet = common::LinearProbeIndex<PortSlot, PortPolicy>;

inline std::size_t find_port(const PortSet& set, std::uint16_t port) {
  return set.find(common::mix64(port), [&](const PortSlot& s) { return s.port == port; });
}
// The port's count; 0 when absent.
inline std::uint32_t port_count(const PortSet& set, std::uint16_t port) {
  const auto pos = find_port(set, port);
  return pos == set.npos ? 0 : set.at(pos).count;
}
// Adds one (saturating at the largest count).
inline void add_port(PortSet& set, std::uint16_t port) {
  const auto pos = find_port(set, port);
  if (pos == set.npos) {
    set.insert(PortSlot{1, port});
    return;
  }
  if (set.at(pos).count != UINT32_MAX) ++set.at(pos).count;
}
// Takes one away; the port leaves the set at 0.
inline void remove_port(PortSet& set, std::uint16_t port) {
  const auto pos = find_port(set, port);
  if (pos == set.npos) return;
  if (--set.at(pos).count == 0) set.erase_at(pos);
}

// ---- addresses ------------------------------------------------------------------------

// An address as the sets compare it, or the empty host (tag 0) that stands
// for an unreadable destination.
struct HostKey {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t tag = 0;  // 0 empty host, 1 IPv4, 2 IPv6
  bool operator==(const HostKey&) const = default;
};

inline HostKey host_key(const std::optional<config::IpAddress>& address) {
  HostKey k;
  if (!address) return k;
  k.bytes = address->bytes;
  k.tag = address->is_v4() ? 1 : 2;
  return k;
}

inline std::uint64_t hash_bytes16(const std::array<std::uint8_t, 16>& b, std::uint64_t salt) {
  std::uint64_t lo = 0, hi = 0;
  for (int i = 0; i < 8; ++i) lo = (lo << 8) | b[i];
  for (int i = 8; i < 16; ++i) hi = (hi << 8) | b[i];
  return common::mix64(lo ^ common::mix64(hi ^ salt));
}

inline std::uint64_t hash_host(const HostKey& k) { return hash_bytes16(k.bytes, 0x9E3779B97F4A7C15ull + k.tag); }

// Rebuilds a table with room for about four times its content once it is
// seven-eighths empty, so memory follows what the set holds now.
template <typename Slot, typename Policy>
void shrink_if_sparse(common::LinearProbeIndex<Slot, Policy>& set) {
  if (set.slot_count() <= 64 || set.size() * 8 >= set.slot_count()) return;
  common::LinearProbeIndex<Slot, Policy> next(set.size() * 2);
  for (const Slot& s : set.slots())
    if (!Policy::empty(s)) next.insert(s);
  set = std::move(next);
}

}  // namespace quarnel::bridge::counted
