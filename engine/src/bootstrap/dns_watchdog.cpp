#include "bootstrap/dns_watchdog.h"

#include "bootstrap/redirect_decision.h"
#include "common/log.h"
#include "config/ip_address.h"
#include "dns/upstream_registry.h"
#include "platform/dns_redirect.h"
#include "platform/interface_dns.h"
#include "platform/redirected_interface.h"

namespace quarnel::bootstrap {

namespace {

constexpr const char* kCooperativeLogTarget = "quarnel::dns::cooperative";

// The watchdog's re-pin after a fail-open: the restore deleted the sentinel
// and cleared the redirected interface, so both are written again before the
// pin, as the first pin did.
common::Result<void> repin_after_fail_open(const platform::DnsRedirectGuard& guard) {
  platform::write_dns_sentinel(guard.if_index, guard.original_v4, guard.original_v6);
  auto pinned = platform::reassert_loopback_dns_pin(guard.runner(), guard.if_index, guard.dual_stack);
  if (!pinned) return pinned;
  platform::redirected_interface_index().store(guard.if_index);
  return {};
}

}  // namespace

Task<std::shared_ptr<dns::DnsResolver>> engage_cooperative_dns(platform::VpnDnsAdapter adapter,
                                                               std::shared_ptr<dns::ResponseCache> cache,
                                                               CooperativeDnsOptions options) {
  std::optional<config::IpAddress> answering;
  for (const auto& resolver : adapter.resolvers) {
    const dns::SocketAddress target{dns::to_asio_address(resolver), options.resolver_port};
    if (co_await dns_socket_self_test(options.probe_timeout, target, kVpnResolverProbeId)) {
      answering = resolver;
      break;
    }
    LOG_WARN(kBootstrapLogTarget,
             "cooperative DNS: the VPN's resolver did not answer a live probe — not cooperating through it (pinning "
             "at a proxy with a dead upstream would black-hole the box) adapter={} resolver={}",
             adapter.adapter_name, config::format_ip_address(resolver));
  }
  if (!answering) co_return nullptr;
  auto provider = dns::new_vpn_tunnel_provider(adapter, *answering, cache, options.tunnel);
  if (!provider) {
    LOG_ERROR(kBootstrapLogTarget, "cooperative DNS refused ({}); not engaging", provider.error().full_text());
    co_return nullptr;
  }
  LOG_WARN(kCooperativeLogTarget,
           "COOPERATIVE DNS ACTIVE — filtering stays on and every query is forwarded to the VPN's own resolver inside "
           "its tunnel. The host→adapter hop is cleartext Do53 by design; it never crosses a physical link "
           "unencrypted. The public encrypted providers are deliberately NOT in play: racing them would leak queries "
           "outside the tunnel. adapter={} resolver={}",
           adapter.adapter_name, config::format_ip_address(*answering));
  co_return std::make_shared<dns::UpstreamRegistry>(
      std::vector<std::shared_ptr<dns::UpstreamProvider>>{std::move(*provider)}, std::move(cache));
}

namespace {

// What the watchdog keeps between its checks.
struct WatchdogHealth {
  std::uint32_t consecutive_fail = 0;
  bool failed_open = false;
  bool family_partial = false;
};

enum class WatchdogNext : std::uint8_t { next_tick, stop };

// Follows the VPN adapter: disengages the cooperative resolver when the VPN
// went, engages it when one came up and its resolver answers.
Task<void> follow_vpn_for_cooperative_dns(const std::shared_ptr<dns::DnsResolver>& public_resolver,
                                          dns::HotSwapResolver& hot_swap,
                                          const std::shared_ptr<dns::ResponseCache>& cache,
                                          const DnsWatchdogOptions& options) {
  const auto adapter = co_await detect_vpn_off_thread(options.tasks.detect_vpn);
  const auto mode = hot_swap.current_mode();
  if (!adapter && mode == dns::DnsMode::VpnTunnelCooperative) {
    const auto previous = hot_swap.swap(public_resolver, dns::DnsMode::PublicEncrypted);
    LOG_WARN(kCooperativeLogTarget,
             "COOPERATIVE DNS DISENGAGED — the VPN adapter no longer owns DNS. Reverted to the public encrypted "
             "providers; filtering stays on. previous={}",
             dns::dns_mode_text(previous));
  } else if (adapter && mode == dns::DnsMode::PublicEncrypted) {
    if (auto resolver = co_await engage_cooperative_dns(*adapter, cache, options.cooperative)) {
      const auto previous = hot_swap.swap(std::move(resolver), dns::DnsMode::VpnTunnelCooperative);
      LOG_WARN(kCooperativeLogTarget,
               "COOPERATIVE DNS ENGAGED mid-session — a VPN came up and its resolver answered a live probe. "
               "Queries now forward through the tunnel; filtering stays on. adapter={} previous={}",
               adapter->adapter_name, dns::dns_mode_text(previous));
    }
  }
}

// The user withdrew the consent to the pin: the system's resolvers come
// back and the watchdog ends (a failed restore is tried again next tick).
Task<WatchdogNext> withdraw_pin(DnsRedirectSlot& slot, std::atomic<bool>& dns_filtering_inactive) {
  auto lock = co_await slot.lock();
  if (!lock) co_return WatchdogNext::stop;
  if (lock->guard()) {
    if (auto restored = platform::restore_system_dns(*lock->guard()); !restored) {
      LOG_ERROR(kBootstrapLogTarget, "DNS pin consent withdrawn but RESTORE FAILED (retrying next tick): {}",
                restored.error().full_text());
      co_return WatchdogNext::next_tick;
    }
  }
  dns_filtering_inactive.store(true);
  LOG_WARN(kFilteringInactiveLogTarget,
           "DNS pin consent WITHDRAWN by the user — system DNS restored to the user's resolvers. DNS BLOCKLIST "
           "FILTERING IS NOW INACTIVE; all other enforcement is unaffected. Re-enabling in Settings takes effect "
           "at the next engine start.");
  co_return WatchdogNext::stop;
}

// Whether the proxy answered the self-test over IPv4; notes the [::1]
// listener going quiet or coming back.
Task<bool> proxy_answers(const std::atomic<bool>& dns_proxy_ok, std::uint16_t proxy_port,
                         const DnsWatchdogOptions& options, WatchdogHealth& health) {
  if (!dns_proxy_ok.load()) {
    LOG_ERROR(kBootstrapLogTarget,
              "DNS watchdog: the proxy task is DEAD (dns_proxy_ok=false — a transport exited). Counting as a failed "
              "check; failing open restores the user's resolvers.");
    co_return false;
  }
  const auto test = co_await options.tasks.self_test(proxy_port, 1);
  if (test.ipv6 == Ipv6SelfTestState::NotAnswered && !health.family_partial) {
    health.family_partial = true;
    log_dns_listener_family_partial(proxy_port);
  } else if (test.ipv6 == Ipv6SelfTestState::Answered && health.family_partial) {
    health.family_partial = false;
    LOG_INFO(kBootstrapLogTarget, "DNS watchdog: [::1] listener recovered — family-partial cleared");
  }
  co_return test.ipv4_answered;
}

// After a fail-open, an answering proxy gets the system's DNS back.
Task<WatchdogNext> repin_when_recovered(DnsRedirectSlot& slot, std::atomic<bool>& dns_filtering_inactive,
                                        WatchdogHealth& health) {
  auto lock = co_await slot.lock();
  if (!lock) co_return WatchdogNext::stop;
  if (!lock->guard()) {
    health.failed_open = false;
    co_return WatchdogNext::next_tick;
  }
  if (auto repinned = repin_after_fail_open(*lock->guard()); !repinned) {
    LOG_ERROR(kBootstrapLogTarget, "DNS watchdog: recovered but re-pin failed (retrying next tick): {}",
              repinned.error().full_text());
    co_return WatchdogNext::next_tick;
  }
  health.failed_open = false;
  dns_filtering_inactive.store(false);
  LOG_WARN(kBootstrapLogTarget, "DNS watchdog: resolution RECOVERED — re-pinned system DNS at the proxy");
  co_return WatchdogNext::next_tick;
}

// A failed check; enough of them in a row give the user's resolvers back.
Task<WatchdogNext> fail_open_when_unanswered(DnsRedirectSlot& slot, std::atomic<bool>& dns_filtering_inactive,
                                             WatchdogHealth& health) {
  ++health.consecutive_fail;
  LOG_WARN(kBootstrapLogTarget, "DNS watchdog: self-test failed ({}/{} before failing open) consecutive_fail={}",
           health.consecutive_fail, kDnsWatchdogFailOpenThreshold, health.consecutive_fail);
  if (health.consecutive_fail < kDnsWatchdogFailOpenThreshold) co_return WatchdogNext::next_tick;
  auto lock = co_await slot.lock();
  if (!lock) co_return WatchdogNext::stop;
  if (!lock->guard()) co_return WatchdogNext::next_tick;
  if (auto restored = platform::restore_system_dns(*lock->guard()); !restored) {
    LOG_ERROR(kBootstrapLogTarget,
              "DNS watchdog: WANTED TO FAIL OPEN BUT COULD NOT RESTORE DNS: {}. The machine may have no working "
              "resolver — run: Set-DnsClientServerAddress -InterfaceIndex <idx> -ResetServerAddresses",
              restored.error().full_text());
    co_return WatchdogNext::next_tick;
  }
  health.failed_open = true;
  dns_filtering_inactive.store(true);
  LOG_ERROR(kBootstrapLogTarget,
            "DNS watchdog: FAILING OPEN — the proxy has not resolved for {} consecutive checks, so system DNS has "
            "been RESTORED to the user's resolvers. Quarnel is no longer filtering DNS; it will re-pin "
            "automatically once resolution recovers.",
            health.consecutive_fail);
  co_return WatchdogNext::next_tick;
}

}  // namespace

Task<void> run_dns_watchdog(std::shared_ptr<dns::DnsResolver> public_resolver, common::CancellationToken cancel,
                            std::shared_ptr<dns::HotSwapResolver> hot_swap, std::shared_ptr<dns::ResponseCache> cache,
                            std::shared_ptr<DnsRedirectSlot> slot,
                            std::shared_ptr<std::atomic<bool>> dns_filtering_inactive,
                            std::shared_ptr<std::atomic<bool>> dns_proxy_ok, std::uint16_t proxy_port,
                            bool cooperative_enabled, DnsWatchdogOptions options) {
  options.tasks = resolve_dns_guard_task_options(std::move(options.tasks));
  PeriodicTicker ticks(kDnsWatchdogPeriod, std::chrono::nanoseconds(0), options.tasks.timing, MissedTicks::Skip);
  WatchdogHealth health;

  while (!co_await ticks.next(cancel)) {
    if (cooperative_enabled) co_await follow_vpn_for_cooperative_dns(public_resolver, *hot_swap, cache, options);

    if (platform::dns_pin_declined_marker_present()) {
      const WatchdogNext next = co_await withdraw_pin(*slot, *dns_filtering_inactive);
      if (next == WatchdogNext::stop) co_return;
      continue;
    }

    const bool answered = co_await proxy_answers(*dns_proxy_ok, proxy_port, options, health);
    WatchdogNext next = WatchdogNext::next_tick;
    if (answered) {
      health.consecutive_fail = 0;
      if (health.failed_open) next = co_await repin_when_recovered(*slot, *dns_filtering_inactive, health);
    } else if (!health.failed_open) {
      next = co_await fail_open_when_unanswered(*slot, *dns_filtering_inactive, health);
    }
    if (next == WatchdogNext::stop) co_return;
  }
}

}  // namespace quarnel::bootstrap
