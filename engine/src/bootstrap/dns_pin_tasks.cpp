#include "bootstrap/dns_pin_tasks.h"

#include <algorithm>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"
#include "common/cross_thread_result.h"
#include "platform/interface_dns.h"
#include "platform/redirected_interface.h"

namespace quarnel::bootstrap {

namespace asio = boost::asio;

namespace {

// The servers recorded for an interface the pin moves to: texts that are not
// address literals and our own loopback servers are left out (each with a
// warning), so a later restore never points the interface back at us.
std::vector<std::string> recordable_servers(std::vector<std::string> servers, std::uint32_t index) {
  servers = platform::keep_address_literals(std::move(servers), fmt::format("interface {}'s current DNS servers", index));
  std::vector<std::string> kept;
  for (auto& s : servers) {
    if (platform::is_own_loopback_server(s)) {
      LOG_WARN(platform::kDnsRedirectLogTarget,
               "roam: interface {} already points at our own loopback server {}; not recording it as an original "
               "server (a restore would re-pin a dead resolver)",
               index, platform::format_server_list({s}));
    } else {
      kept.push_back(std::move(s));
    }
  }
  return kept;
}

}  // namespace

DnsGuardTaskOptions resolve_dns_guard_task_options(DnsGuardTaskOptions options) {
  if (!options.powershell) options.powershell = platform::default_powershell_runner();
  if (!options.timing.clock) options.timing.clock = common::system_clock();
  if (!options.detect_vpn) options.detect_vpn = [] { return platform::detect_vpn_dns_adapter(); };
  if (!options.self_test)
    options.self_test = [](std::uint16_t port, std::uint32_t attempts) { return dns_listener_self_test(port, attempts); };
  return options;
}

Task<std::optional<platform::VpnDnsAdapter>> detect_vpn_off_thread(
    std::function<std::optional<platform::VpnDnsAdapter>()> detect) {
  using Outcome = std::optional<platform::VpnDnsAdapter>;
  auto slot = common::CrossThreadResult<Outcome>::create(co_await asio::this_coro::executor);
  // Joined however the wait ends (the job only reads the adapters), so no
  // thread of it outlives a stopping engine.
  std::jthread worker([slot, detect = std::move(detect)] {
    Outcome found;
    try {
      found = detect();
    } catch (...) {
      found.reset();  // a failed job means no VPN
    }
    slot->deliver(std::move(found));
  });
  const auto outcome = co_await slot->wait(std::chrono::steady_clock::time_point::max());
  worker.join();
  if (outcome != common::CrossThreadResult<Outcome>::Outcome::Ready) co_return std::nullopt;
  co_return slot->take();
}

common::Result<void> move_dns_pin(platform::DnsRedirectGuard& guard, std::uint32_t new_index) {
  os::ProcessRunner& runner = guard.runner();
  const std::uint32_t old_index = guard.if_index;
  const auto put_back = platform::put_back_interface_dns_servers(runner, old_index, guard.original_servers());
  if (!put_back)
    LOG_WARN(platform::kDnsRedirectLogTarget,
             "roam: restoring the previous interface's DNS failed (continuing to re-pin the new primary): {} "
             "old_interface={}",
             put_back.error().full_text(), old_index);

  auto v4 = platform::get_interface_dns_servers(runner, new_index, platform::kIpv4Family);
  if (!v4) return common::fail_with("roam: cannot read the new primary interface's IPv4 DNS", std::move(v4.error()));
  auto v6 = platform::get_interface_dns_servers(runner, new_index, platform::kIpv6Family);
  std::vector<std::string> ipv4_list = recordable_servers(std::move(*v4), new_index);
  std::vector<std::string> ipv6_list = v6 ? recordable_servers(std::move(*v6), new_index) : std::vector<std::string>{};

  platform::write_dns_sentinel(new_index, ipv4_list, ipv6_list);
  if (auto pinned = platform::pin_interface_dns_to_loopback(runner, new_index, guard.dual_stack); !pinned)
    return common::fail_with("roam: cannot redirect the new primary interface's DNS to loopback",
                             std::move(pinned.error()));
  LOG_WARN(platform::kDnsRedirectLogTarget,
           "System DNS redirect re-pinned after an interface roam (default route moved) old_interface={} "
           "new_interface={} new_previous_v4={} new_previous_v6={}",
           old_index, new_index, platform::format_server_list(ipv4_list), platform::format_server_list(ipv6_list));
  guard.if_index = new_index;
  guard.original_v4 = std::move(ipv4_list);
  guard.original_v6 = std::move(ipv6_list);
  platform::redirected_interface_index().store(new_index);
  return {};
}

Task<void> run_deferred_dns_pin(common::CancellationToken cancel,
                                std::shared_ptr<std::atomic<std::uint8_t>> dns_filtering_suppressed,
                                std::shared_ptr<dns::HotSwapResolver> hot_swap,
                                std::shared_ptr<std::atomic<bool>> dns_filtering_inactive,
                                std::shared_ptr<DnsRedirectSlot> slot, std::uint16_t proxy_port,
                                bool disable_redirect_when_vpn_active, DnsGuardTaskOptions options) {
  options = resolve_dns_guard_task_options(std::move(options));
  PeriodicTicker ticks(kDeferredDnsPinPeriod, std::chrono::nanoseconds(0), options.timing, MissedTicks::Skip);
  while (!co_await ticks.next(cancel)) {
    if (platform::dns_pin_declined_marker_present()) {
      dns_filtering_suppressed->store(kFilteringSuppressedUserDeclined);
      LOG_WARN(kBootstrapLogTarget,
               "deferred DNS pin CANCELLED — the user declined the system-DNS takeover (consent marker present)");
      co_return;
    }
    const auto vpn = co_await detect_vpn_off_thread(options.detect_vpn);
    const bool stand_down = vpn.has_value() && disable_redirect_when_vpn_active &&
                            hot_swap->current_mode() != dns::DnsMode::VpnTunnelCooperative;
    const bool inactive = dns_filtering_inactive->load();
    bool held = false;
    {
      auto lock = co_await slot->lock();
      if (!lock) co_return;
      held = lock->guard().has_value();
    }

    if (stand_down) {
      if (held && !inactive) {
        auto lock = co_await slot->lock();
        if (!lock) co_return;
        std::optional<platform::DnsRedirectGuard> taken = std::move(lock->guard());
        lock->guard().reset();
        if (taken) {
          taken.reset();  // restores the system's resolvers
          LOG_WARN(kBootstrapLogTarget,
                   "DNS redirect STOOD DOWN — a VPN now owns DNS (DNS-6a) and cooperative mode is not engaged, so the "
                   "pin was RELEASED and the system resolvers restored rather than left fighting the tunnel. DNS "
                   "blocklist filtering is INACTIVE while this VPN is up; it resumes on its own within ~30s of the VPN "
                   "releasing DNS — no restart needed.");
        }
      }
      dns_filtering_suppressed->store(kFilteringSuppressedVpnOwnsDns);
      continue;
    }
    if (held) {
      dns_filtering_suppressed->store(kFilteringNotSuppressed);
      continue;
    }
    if (inactive) continue;

    const auto test = co_await options.self_test(proxy_port, 1);
    if (!test.ipv4_answered) continue;  // silent: the next tick tries again
    auto lock = co_await slot->lock();
    if (!lock) co_return;
    if (lock->guard()) continue;
    auto guard = platform::redirect_system_dns_to_loopback(options.powershell,
                                                           test.ipv6 == Ipv6SelfTestState::Answered);
    if (guard) {
      lock->guard().emplace(std::move(*guard));
      dns_filtering_suppressed->store(kFilteringNotSuppressed);
      LOG_WARN(kBootstrapLogTarget,
               "DNS redirect ARMED LATE — the pin's gates are clear (resolution works and no VPN owns DNS, or "
               "cooperative mode is engaged); system DNS is now pinned at the proxy");
    } else {
      LOG_WARN(kBootstrapLogTarget, "deferred DNS pin failed (will retry): {}", guard.error().full_text());
    }
  }
}

Task<void> run_dns_roam_watcher(common::CancellationToken cancel,
                                std::shared_ptr<std::atomic<bool>> dns_filtering_inactive,
                                std::shared_ptr<DnsRedirectSlot> slot, DnsGuardTaskOptions options) {
  options = resolve_dns_guard_task_options(std::move(options));
  PeriodicTicker ticks(kDnsRoamPeriod, std::chrono::nanoseconds(0), options.timing, MissedTicks::Burst);
  while (!co_await ticks.next(cancel)) {
    if (dns_filtering_inactive->load()) continue;
    auto lock = co_await slot->lock();
    if (!lock) co_return;
    auto& guard = lock->guard();
    if (!guard) continue;
    const auto primary = platform::find_primary_interface(guard->runner());
    if (!primary || *primary == 0 || *primary == guard->if_index) continue;
    if (auto moved = move_dns_pin(*guard, *primary); !moved)
      LOG_WARN(kBootstrapLogTarget, "DNS roam re-pin failed (will retry next tick): {}", moved.error().full_text());
  }
}

}  // namespace quarnel::bootstrap
