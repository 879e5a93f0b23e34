// Test helper: hand-built IPv6 Router Advertisements (RFC 4861 with the
// RDNSS option of RFC 8106), as a router puts them on the wire: IPv6 header
// (hop limit 255, to ff02::1), ICMPv6 type 134, then the source link-layer
// option, the prefix information options and one RDNSS option. The checksum
// is left 0: the capture path does not check it. Header-only, for tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/packets.h"

namespace quarnel::common::testing {

struct RaPacketSpec {
  std::array<std::uint8_t, 16> source{};  // the router's address
  std::uint16_t router_lifetime = 1800;
  std::optional<std::array<std::uint8_t, 6>> mac;
  std::vector<std::pair<std::array<std::uint8_t, 16>, std::uint8_t>> prefixes;
  std::vector<std::array<std::uint8_t, 16>> rdnss;
};

inline PacketBytes router_advertisement_packet(const RaPacketSpec& spec) {
  PacketBytes icmp = {134, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0x75, 0x30, 0, 0, 0x03, 0xe8};
  put_be16(&icmp[6], spec.router_lifetime);
  if (spec.mac) {
    icmp.push_back(1);
    icmp.push_back(1);
    icmp.insert(icmp.end(), spec.mac->begin(), spec.mac->end());
  }
  for (const auto& [address, length] : spec.prefixes) {
    PacketBytes o(32, 0);
    o[0] = 3;
    o[1] = 4;
    o[2] = length;
    o[3] = 0xC0;  // on-link, autonomous
    std::copy(address.begin(), address.end(), o.begin() + 16);
    icmp.insert(icmp.end(), o.begin(), o.end());
  }
  if (!spec.rdnss.empty()) {
    PacketBytes o = {25, static_cast<std::uint8_t>(1 + 2 * spec.rdnss.size()), 0, 0, 0, 0, 0x0e, 0x10};
    for (const auto& a : spec.rdnss) o.insert(o.end(), a.begin(), a.end());
    icmp.insert(icmp.end(), o.begin(), o.end());
  }
  PacketBytes p = ipv6(58, icmp);
  p[7] = 255;
  std::copy(spec.source.begin(), spec.source.end(), p.begin() + 8);
  std::array<std::uint8_t, 16> all_nodes{0xff, 0x02};
  all_nodes[15] = 1;
  std::copy(all_nodes.begin(), all_nodes.end(), p.begin() + 24);
  return p;
}

}  // namespace quarnel::common::testing
