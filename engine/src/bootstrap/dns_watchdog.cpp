#include "bootstrap/dns_watchdog.h"

#include "common/log.h"
#include "config/ip_address.h"
#include "dns/upstream_registry.h"
#include "platform/dns_redirect.h"
#include "platform/interface_dns.h"
#include "platform/redirected_interface.h"

namespace quarnel::bootstrap {

namespace {

constexpr const char* kCooperativeLogTarget = "quarnel::dns::cooperative";
constexpr const char* kFilteringInactiveLogTarget = "quarnel::dns::filtering_inactive";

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

Task<void> run_dns_watchdog(std::shared_ptr<dns::DnsResolver> public_resolver, common::CancellationToken cancel,
                            std::shared_ptr<dns::HotSwapResolver> hot_swap, std::shared_ptr<dns::ResponseCache> cache,
                            std::shared_ptr<DnsRedirectSlot> slot,
                            std::shared_ptr<std::atomic<bool>> dns_filtering_inactive,
                            std::shared_ptr<std::atomic<bool>> dns_proxy_ok, std::uint16_t proxy_port,
                            bool cooperative_enabled, DnsWatchdogOptions options) {
  options.tasks = resolve_dns_guard_task_options(std::move(options.tasks));
  PeriodicTicker ticks(kDnsWatchdogPeriod, std::chrono::nanoseconds(0), options.tasks.timing, MissedTicks::Skip);
  std::uint32_t consecutive_fail = 0;
  bool failed_open = false;
  bool family_partial = false;

  while (!co_await ticks.next(cancel)) {
    // Cooperative DNS.
    if (cooperative_enabled) {
      const auto adapter = co_await detect_vpn_off_thread(options.tasks.detect_vpn);
      const auto mode = hot_swap->current_mode();
      if (!adapter && mode == dns::DnsMode::VpnTunnelCooperative) {
        const auto previous = hot_swap->swap(public_resolver, dns::DnsMode::PublicEncrypted);
        LOG_WARN(kCooperativeLogTarget,
                 "COOPERATIVE DNS DISENGAGED — the VPN adapter no longer owns DNS. Reverted to the public encrypted "
                 "providers; filtering stays on. previous={}",
                 dns::dns_mode_text(previous));
      } else if (adapter && mode == dns::DnsMode::PublicEncrypted) {
        if (auto resolver = co_await engage_cooperative_dns(*adapter, cache, options.cooperative)) {
          const auto previous = hot_swap->swap(std::move(resolver), dns::DnsMode::VpnTunnelCooperative);
          LOG_WARN(kCooperativeLogTarget,
                   "COOPERATIVE DNS ENGAGED mid-session — a VPN came up and its resolver answered a live probe. "
                   "Queries now forward through the tunnel; filtering stays on. adapter={} previous={}",
                   adapter->adapter_name, dns::dns_mode_text(previous));
        }
      }
    }

    // Consent.
    if (platform::dns_pin_declined_marker_present()) {
      auto lock = co_await slot->lock();
      if (!lock) co_return;
      if (lock->guard()) {
        if (auto restored = platform::restore_system_dns(*lock->guard()); !restored) {
          LOG_ERROR(kBootstrapLogTarget, "DNS pin consent withdrawn but RESTORE FAILED (retrying next tick): {}",
                    restored.error().full_text());
          continue;
        }
      }
      dns_filtering_inactive->store(true);
      LOG_WARN(kFilteringInactiveLogTarget,
               "DNS pin consent WITHDRAWN by the user — system DNS restored to the user's resolvers. DNS BLOCKLIST "
               "FILTERING IS NOW INACTIVE; all other enforcement is unaffected. Re-enabling in Settings takes effect "
               "at the next engine start.");
      co_return;
    }

    // Health.
    bool answered = false;
    if (!dns_proxy_ok->load()) {
      LOG_ERROR(kBootstrapLogTarget,
                "DNS watchdog: the proxy task is DEAD (dns_proxy_ok=false — a transport exited). Counting as a failed "
                "check; failing open restores the user's resolvers.");
    } else {
      const auto test = co_await options.tasks.self_test(proxy_port, 1);
      if (test.ipv6 == Ipv6SelfTestState::NotAnswered && !family_partial) {
        family_partial = true;
        log_dns_listener_family_partial(proxy_port);
      } else if (test.ipv6 == Ipv6SelfTestState::Answered && family_partial) {
        family_partial = false;
        LOG_INFO(kBootstrapLogTarget, "DNS watchdog: [::1] listener recovered — family-partial cleared");
      }
      answered = test.ipv4_answered;
    }

    if (answered) {
      consecutive_fail = 0;
      if (!failed_open) continue;
      auto lock = co_await slot->lock();
      if (!lock) co_return;
      if (!lock->guard()) {
        failed_open = false;
        continue;
      }
      if (auto repinned = repin_after_fail_open(*lock->guard()); !repinned) {
        LOG_ERROR(kBootstrapLogTarget, "DNS watchdog: recovered but re-pin failed (retrying next tick): {}",
                  repinned.error().full_text());
        continue;
      }
      failed_open = false;
      dns_filtering_inactive->store(false);
      LOG_WARN(kBootstrapLogTarget, "DNS watchdog: resolution RECOVERED — re-pinned system DNS at the proxy");
      continue;
    }

    if (failed_open) continue;
    ++consecutive_fail;
    LOG_WARN(kBootstrapLogTarget, "DNS watchdog: self-test failed ({}/{} before failing open) consecutive_fail={}",
             consecutive_fail, kDnsWatchdogFailOpenThreshold, consecutive_fail);
    if (consecutive_fail < kDnsWatchdogFailOpenThreshold) continue;
    auto lock = co_await slot->lock();
    if (!lock) co_return;
    if (!lock->guard()) continue;
    if (auto restored = platform::restore_system_dns(*lock->guard()); !restored) {
      LOG_ERROR(kBootstrapLogTarget,
                "DNS watchdog: WANTED TO FAIL OPEN BUT COULD NOT RESTORE DNS: {}. The machine may have no working "
                "resolver — run: Set-DnsClientServerAddress -InterfaceIndex <idx> -ResetServerAddresses",
                restored.error().full_text());
      continue;
    }
    failed_open = true;
    dns_filtering_inactive->store(true);
    LOG_ERROR(kBootstrapLogTarget,
              "DNS watchdog: FAILING OPEN — the proxy has not resolved for {} consecutive checks, so system DNS has "
              "been RESTORED to the user's resolvers. Quarnel is no longer filtering DNS; it will re-pin "
              "automatically once resolution recovers.",
              consecutive_fail);
  }
}

}  // namespace quarnel::bootstrap
