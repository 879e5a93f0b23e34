// This machine's own unicast addresses, as the adapter listing's unicast
// entries give them on Windows.
//
// On Linux they come from getifaddrs: every IPv4 and IPv6 address of every
// interface, loopback included, whatever the interface's state. The desktop
// uses them to recognise flows whose source is the machine itself.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace quarnel::os {

struct HostAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 in the first four
};

// Empty when the listing fails.
std::vector<HostAddress> host_interface_addresses();

}  // namespace quarnel::os
