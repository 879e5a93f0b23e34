// The DNS watchdog and cooperative DNS.
//
// Once the machine's DNS points at the local DNS server, a broken server
// would leave the machine without name resolution. Every 30 seconds (first
// round at once, missed rounds skipped) the watchdog:
//  1. with cooperative DNS enabled, looks for a VPN adapter that owns DNS and
//     swaps the hot-swap stage between the public encrypted providers and a
//     registry holding only the VPN's own resolver (filtering stays on);
//  2. when the user withdrew consent, gives the system DNS back and ends;
//  3. checks that the local server resolves; after three failed checks in a
//     row it fails open (restores the user's resolvers, filtering inactive)
//     and re-pins as soon as resolution works again;
//  4. follows whether [::1] answers besides 127.0.0.1.
// A re-pin after a fail-open first writes the crash sentinel again and marks
// the interface redirected again, as the first pin did, so a crash after the
// recovery still finds its way back.
//
// `engage_cooperative_dns` is also the start-up's way into cooperative DNS
// when a VPN already owns DNS at start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

// Its inline coroutine overloads return Tasks by value.
#include <boost/asio/awaitable.hpp>

#include "bootstrap/dns_pin_tasks.h"
#include "dns/response_cache.h"
#include "dns/vpn_tunnel.h"

namespace quarnel::bootstrap {

inline constexpr std::chrono::seconds kDnsWatchdogPeriod{30};
inline constexpr std::uint32_t kDnsWatchdogFailOpenThreshold = 3;
inline constexpr std::chrono::milliseconds kVpnResolverProbeTimeout{3000};

struct CooperativeDnsOptions {
  std::uint16_t resolver_port = 53;  // where the VPN's resolvers are probed; tests point it elsewhere
  std::chrono::milliseconds probe_timeout = kVpnResolverProbeTimeout;
  dns::VpnTunnelOptions tunnel;  // of the provider built for the answering resolver
};

// The first of the adapter's resolvers that answers a live probe, as a
// registry whose only provider is the VPN-tunnel provider for it; none when
// no resolver answers or the provider is refused.
Task<std::shared_ptr<dns::DnsResolver>> engage_cooperative_dns(platform::VpnDnsAdapter adapter,
                                                               std::shared_ptr<dns::ResponseCache> cache,
                                                               CooperativeDnsOptions options);
// Default options: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<std::shared_ptr<dns::DnsResolver>> engage_cooperative_dns(platform::VpnDnsAdapter adapter,
                                                                      std::shared_ptr<dns::ResponseCache> cache) {
  return engage_cooperative_dns(std::move(adapter), std::move(cache), CooperativeDnsOptions{});
}

struct DnsWatchdogOptions {
  DnsGuardTaskOptions tasks;
  CooperativeDnsOptions cooperative;
};

Task<void> run_dns_watchdog(std::shared_ptr<dns::DnsResolver> public_resolver, common::CancellationToken cancel,
                            std::shared_ptr<dns::HotSwapResolver> hot_swap, std::shared_ptr<dns::ResponseCache> cache,
                            std::shared_ptr<DnsRedirectSlot> slot,
                            std::shared_ptr<std::atomic<bool>> dns_filtering_inactive,
                            std::shared_ptr<std::atomic<bool>> dns_proxy_ok, std::uint16_t proxy_port,
                            bool cooperative_enabled, DnsWatchdogOptions options);
// Default options: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<void> run_dns_watchdog(std::shared_ptr<dns::DnsResolver> public_resolver, common::CancellationToken cancel,
                                   std::shared_ptr<dns::HotSwapResolver> hot_swap,
                                   std::shared_ptr<dns::ResponseCache> cache, std::shared_ptr<DnsRedirectSlot> slot,
                                   std::shared_ptr<std::atomic<bool>> dns_filtering_inactive,
                                   std::shared_ptr<std::atomic<bool>> dns_proxy_ok, std::uint16_t proxy_port,
                                   bool cooperative_enabled) {
  return run_dns_watchdog(std::move(public_resolver), std::move(cancel), std::move(hot_swap), std::move(cache),
                          std::move(slot), std::move(dns_filtering_inactive), std::move(dns_proxy_ok), proxy_port,
                          cooperative_enabled, DnsWatchdogOptions{});
}

}  // namespace quarnel::bootstrap
