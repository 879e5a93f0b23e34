#include "bootstrap/redirect_decision.h"

#include "common/log.h"

namespace quarnel::bootstrap {

RedirectPlan plan_dns_redirect(const RedirectInputs& in) {
  RedirectPlan plan;
  plan.vpn_owns_dns = in.vpn_adapter_found && in.disable_redirect_when_vpn && !in.cooperative_registry;
  plan.managed = in.manage_system_dns && in.proxy_port == 53;
  plan.suppressed = plan.vpn_owns_dns ? DnsFilteringSuppressed::VpnOwnsDns
                    : in.declined     ? DnsFilteringSuppressed::DeclinedByUser
                                      : DnsFilteringSuppressed::No;
  plan.run_self_test = !plan.vpn_owns_dns && !in.declined && plan.managed && in.proxy_up;
  plan.redirect_branch = in.elevated && in.proxy_port == 53 && in.proxy_up && in.manage_system_dns && !in.declined;
  return plan;
}

bool release_dns_redirect(DnsRedirectSlot& slot) {
  auto guard = slot.take_if_idle();
  return guard.has_value();  // dropped here, which restores the system's DNS
}

Task<RedirectOutcome> decide_dns_redirect(RedirectInputs in, std::shared_ptr<DnsRedirectActions> actions) {
  RedirectPlan plan = plan_dns_redirect(in);
  if (plan.vpn_owns_dns)
    LOG_WARN(kFilteringInactiveLogTarget,
             "DNS redirect DECLINED — an active VPN adapter owns DNS (has configured resolvers) and "
             "disable_system_dns_redirect_when_vpn_active is set. NOT pinning the system resolver at Quarnel (that "
             "would fight the VPN's DNS and can black-hole the box). DNS BLOCKLIST FILTERING IS INACTIVE while this "
             "VPN is up; all other enforcement is unaffected. Disconnect the VPN (or enable cooperative DNS) and "
             "filtering resumes on its own within ~30s — no restart needed.");
  in.declined = actions->dns_pin_declined_marker_present();
  plan = plan_dns_redirect(in);
  if (in.declined && plan.managed)
    LOG_WARN(kFilteringInactiveLogTarget,
             "DNS redirect DECLINED by the user (first-run consent marker %ProgramData%\\Quarnel\\dns-pin-declined is "
             "present). NOT pinning the system resolver at Quarnel. DNS BLOCKLIST FILTERING IS INACTIVE; all other "
             "enforcement is unaffected. Re-enable it in Settings → Engine — that takes effect at the next engine "
             "start.");
  RedirectOutcome out;
  out.suppressed = std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(plan.suppressed));

  DnsListenerSelfTestResult probe;  // not run: 127.0.0.1 not answered, [::1] not tried
  if (plan.run_self_test) {
    probe = co_await actions->self_test(53, 2);
    if (probe.ipv4_answered && probe.ipv6 == Ipv6SelfTestState::NotAnswered) log_dns_listener_family_partial(53);
    if (!probe.ipv4_answered)
      LOG_ERROR(kBootstrapLogTarget,
                "DNS socket self-test FAILED — a real query to 127.0.0.1:{} got no definitive answer (listener "
                "dead, or no upstream reachable). REFUSING to redirect system DNS: pinning the resolver at a socket "
                "that cannot answer would black-hole every lookup on this machine. Not filtering DNS yet; the "
                "deferred-pin retry will pin the moment a probe succeeds.",
                53);
  }

  in.elevated = actions->is_process_elevated();
  plan = plan_dns_redirect(in);
  if (plan.redirect_branch) {
    std::optional<platform::DnsRedirectGuard> guard;
    if (probe.ipv4_answered) {
      auto pinned = actions->redirect_system_dns_to_loopback(probe.ipv6 == Ipv6SelfTestState::Answered);
      if (pinned) {
        LOG_INFO(kBootstrapLogTarget, "System DNS → 127.0.0.1 (will be restored on exit)");
        guard.emplace(std::move(*pinned));
      } else {
        LOG_WARN(kBootstrapLogTarget,
                 "DNS redirect failed ({}). Blocklist-based DNS blocking will not be active unless you manually set "
                 "your DNS server to 127.0.0.1.",
                 pinned.error().short_text());
      }
    } else if (plan.vpn_owns_dns) {
      LOG_WARN(kBootstrapLogTarget,
               "DNS redirect DEFERRED — a VPN owns DNS (DNS-6a stand-down), so the pin is held back rather than "
               "abandoned. The retry task re-checks the gate every tick and pins as soon as the VPN releases DNS or "
               "cooperative mode engages. System DNS is untouched meanwhile.");
    } else {
      LOG_WARN(kBootstrapLogTarget,
               "DNS redirect DEFERRED — the self-test could not resolve yet (booted before the network?). Not "
               "pinning; the retry task will pin as soon as resolution works. System DNS is untouched meanwhile.");
    }
    out.slot = std::make_shared<DnsRedirectSlot>(std::move(guard));
    actions->start_guard_tasks(out.slot, out.suppressed);
    co_return out;
  }
  if (plan.managed && !in.declined && !in.proxy_up)
    LOG_WARN(kBootstrapLogTarget,
             "DNS redirect skipped — proxy did not bind to port {}. System DNS is unchanged; domain-level blocking is "
             "disabled.",
             in.proxy_port);
  else if (plan.managed && !in.declined && in.proxy_up && !in.elevated)
    LOG_WARN(kBootstrapLogTarget,
             "Skipping DNS redirect: process is not elevated. Run as Administrator to activate blocklist-based DNS "
             "filtering.");
  co_return out;
}

}  // namespace quarnel::bootstrap
