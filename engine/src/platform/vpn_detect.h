// VPN detection for the DNS protection: is a VPN client's virtual adapter up
// and does it carry DNS servers of its own? Then the VPN owns the machine's
// name resolution, and the DNS protection must not fight it.
//
// One reading of the adapter list per call (a second, larger one when the
// first buffer is too small), VPN adapters recognised by a fixed table of
// name fragments matched against the lower-cased friendly name and then the
// description; the first recognised adapter that is up with DNS servers
// wins. No state between calls, no error result: a failing listing means no
// VPN adapter owns DNS.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ip_address.h"
#include "os/adapters.h"

namespace quarnel::platform {

inline constexpr const char* kVpnDetectLogTarget = "quarnel_engine::platform::vpn_detect::windows_impl";

struct VpnDnsAdapter {
  std::string adapter_name;                     // friendly name, letter case kept
  std::vector<config::IpAddress> resolvers;     // in the system's order

  bool operator==(const VpnDnsAdapter&) const = default;
};

// The 42 fragments, lower case, in the order they are tried.
extern const std::array<std::string_view, 42> kVpnAdapterNameFragments;

inline constexpr std::uint32_t kFirstAdapterBufferSize = 16'384;
// Names and descriptions are read up to their terminating zero but never
// further than this many UTF-16 units.
inline constexpr std::size_t kMaxAdapterNameUnits = 16'384;

// Blocking: call from a thread that may block (the runtime's blocking pool).
std::optional<VpnDnsAdapter> detect_vpn_dns_adapter(os::AdapterTable& adapters);
std::optional<VpnDnsAdapter> detect_vpn_dns_adapter();

// The fragment that recognises an adapter with these lower-cased texts, if any.
std::optional<std::string_view> vpn_fragment_for(std::string_view lower_name, std::string_view lower_description);

// The resolver list as log lines and messages show it: "[a, b]".
std::string format_resolver_list(const std::vector<config::IpAddress>& resolvers);

}  // namespace quarnel::platform
