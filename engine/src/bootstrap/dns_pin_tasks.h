// The two engine tasks that keep the system-DNS pin where it belongs after
// start-up.
//
// `run_deferred_dns_pin` re-decides every 30 seconds whether the pin may be
// held: it arms the pin late when the start-up held it back (the local DNS
// server did not answer yet, or a VPN owned DNS), stands it down when a VPN
// takes over DNS and cooperative DNS is not engaged, and gives up for good
// when the user declined the takeover. It publishes why filtering is
// suppressed: 0 not, 1 a VPN owns DNS, 2 the user declined.
//
// `run_dns_roam_watcher` checks every 15 seconds whether the default route
// has moved to another interface and moves the pin with it: the old
// interface gets its recorded servers back, the sentinel is rewritten for
// the new one, the new one is pinned. Our own loopback servers found on the
// new interface are never recorded as its originals (a restore would then
// re-pin a dead resolver).
//
// Both share the redirect slot with the start-up and the DNS watchdog, and
// run until the engine's token fires (the deferred pin also ends after the
// user declined). Their waits, the VPN detection, the listener self-test and
// the PowerShell runner are injectable, so tests run them on virtual time
// against the simulated interface-DNS state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// Its inline coroutine overloads return Tasks by value.
#include <boost/asio/awaitable.hpp>

#include "bootstrap/dns_redirect_slot.h"
#include "bootstrap/listener_self_test.h"
#include "bootstrap/periodic.h"
#include "common/cancel.h"
#include "dns/swappable.h"
#include "os/process.h"
#include "platform/vpn_detect.h"

namespace quarnel::bootstrap {

inline constexpr std::chrono::seconds kDeferredDnsPinPeriod{30};
inline constexpr std::chrono::seconds kDnsRoamPeriod{15};

inline constexpr std::uint8_t kFilteringNotSuppressed = 0;
inline constexpr std::uint8_t kFilteringSuppressedVpnOwnsDns = 1;
inline constexpr std::uint8_t kFilteringSuppressedUserDeclined = 2;

// What the DNS guard tasks (these two and the watchdog) run with; every
// member left unset is the real thing.
struct DnsGuardTaskOptions {
  std::shared_ptr<os::ProcessRunner> powershell;  // unset: platform::default_powershell_runner()
  TaskTiming timing;
  // Blocking; run on a thread of its own and awaited. A job that throws
  // counts as no VPN. Unset: the system's adapter table.
  std::function<std::optional<platform::VpnDnsAdapter>()> detect_vpn;
  // Unset: dns_listener_self_test.
  std::function<Task<DnsListenerSelfTestResult>(std::uint16_t port, std::uint32_t attempts)> self_test;
};

// The members above with their real defaults filled in.
DnsGuardTaskOptions resolve_dns_guard_task_options(DnsGuardTaskOptions options);

// The VPN detection run on a thread of its own; none when it fails.
Task<std::optional<platform::VpnDnsAdapter>> detect_vpn_off_thread(
    std::function<std::optional<platform::VpnDnsAdapter>()> detect);

Task<void> run_deferred_dns_pin(common::CancellationToken cancel,
                                std::shared_ptr<std::atomic<std::uint8_t>> dns_filtering_suppressed,
                                std::shared_ptr<dns::HotSwapResolver> hot_swap,
                                std::shared_ptr<std::atomic<bool>> dns_filtering_inactive,
                                std::shared_ptr<DnsRedirectSlot> slot, std::uint16_t proxy_port,
                                bool disable_redirect_when_vpn_active, DnsGuardTaskOptions options);
// Default options: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<void> run_deferred_dns_pin(common::CancellationToken cancel,
                                       std::shared_ptr<std::atomic<std::uint8_t>> dns_filtering_suppressed,
                                       std::shared_ptr<dns::HotSwapResolver> hot_swap,
                                       std::shared_ptr<std::atomic<bool>> dns_filtering_inactive,
                                       std::shared_ptr<DnsRedirectSlot> slot, std::uint16_t proxy_port,
                                       bool disable_redirect_when_vpn_active) {
  return run_deferred_dns_pin(std::move(cancel), std::move(dns_filtering_suppressed), std::move(hot_swap),
                              std::move(dns_filtering_inactive), std::move(slot), proxy_port,
                              disable_redirect_when_vpn_active, DnsGuardTaskOptions{});
}

Task<void> run_dns_roam_watcher(common::CancellationToken cancel,
                                std::shared_ptr<std::atomic<bool>> dns_filtering_inactive,
                                std::shared_ptr<DnsRedirectSlot> slot, DnsGuardTaskOptions options);
// Default options: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<void> run_dns_roam_watcher(common::CancellationToken cancel,
                                       std::shared_ptr<std::atomic<bool>> dns_filtering_inactive,
                                       std::shared_ptr<DnsRedirectSlot> slot) {
  return run_dns_roam_watcher(std::move(cancel), std::move(dns_filtering_inactive), std::move(slot),
                              DnsGuardTaskOptions{});
}

// One move of the pin to `new_index` (the roam watcher's tick, under the
// slot's lock): the guard names the new interface only on success.
common::Result<void> move_dns_pin(platform::DnsRedirectGuard& guard, std::uint32_t new_index);

}  // namespace quarnel::bootstrap
