// Whether the engine points the machine's DNS settings at its own server.
//
// Pinning the system at a server that cannot answer leaves the machine
// without name resolution, pinning it while a VPN owns DNS fights the VPN,
// and the user may have declined the pin. So the start-up decides once:
// test the local listeners, then pin now, defer the pin (the guard tasks pin
// later), or stand down, telling the operator why. `plan_dns_redirect` is the
// decision table; `decide_dns_redirect` runs it with its self-test and log
// lines and reaches the system's DNS settings and the guard tasks through
// `DnsRedirectActions`, which the DNS redirect component provides.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bootstrap/dns_redirect_slot.h"
#include "bootstrap/listener_self_test.h"
#include "common/result.h"

namespace quarnel::bootstrap {

inline constexpr std::string_view kFilteringInactiveLogTarget = "quarnel::dns::filtering_inactive";

// Why the system DNS redirect stands down.
enum class DnsFilteringSuppressed : std::uint8_t { No = 0, VpnOwnsDns = 1, DeclinedByUser = 2 };

struct RedirectInputs {
  bool elevated = false;
  std::uint16_t proxy_port = 53;
  bool manage_system_dns = true;
  bool proxy_up = false;                 // the engine's DNS server flag, read once
  bool vpn_adapter_found = false;
  bool disable_redirect_when_vpn = true;  // vpn.disable_system_dns_redirect_when_vpn_active
  bool cooperative_registry = false;      // cooperative DNS engaged at start
  bool declined = false;                  // the user's decline marker is present
};

struct RedirectPlan {
  bool vpn_owns_dns = false;
  bool managed = false;  // manage_system_dns and port 53
  DnsFilteringSuppressed suppressed = DnsFilteringSuppressed::No;
  bool run_self_test = false;
  bool redirect_branch = false;  // pin or defer, and start the guard tasks
  bool operator==(const RedirectPlan&) const = default;
};

RedirectPlan plan_dns_redirect(const RedirectInputs& in);

// Drops the guard, if any, restoring the system's DNS; true when one was
// held. Called once the engine's tasks have ended: a slot still locked by one
// keeps its guard, which then restores when the slot goes.
bool release_dns_redirect(DnsRedirectSlot& slot);

// What the decision needs of the DNS redirect component.
class DnsRedirectActions {
 public:
  virtual ~DnsRedirectActions() = default;
  virtual bool is_process_elevated() = 0;
  virtual bool dns_pin_declined_marker_present() = 0;
  virtual Task<DnsListenerSelfTestResult> self_test(std::uint16_t port, std::uint32_t attempts) = 0;
  // Points the system at 127.0.0.1 (and [::1] when `dual_stack`).
  virtual common::Result<platform::DnsRedirectGuard> redirect_system_dns_to_loopback(bool dual_stack) = 0;
  // Starts the deferred-pin task, the roam watcher and the DNS watchdog, in
  // that order, sharing the slot (its guard empty when nothing was pinned)
  // and `suppressed`.
  virtual void start_guard_tasks(std::shared_ptr<DnsRedirectSlot> slot,
                                 std::shared_ptr<std::atomic<std::uint8_t>> suppressed) = 0;
};

struct RedirectOutcome {
  std::shared_ptr<std::atomic<std::uint8_t>> suppressed;
  std::shared_ptr<DnsRedirectSlot> slot;  // only when the guard tasks were started
};

// Runs the decision with its log lines. `in.elevated` and `in.declined` are
// read through `actions` at their points of the sequence.
Task<RedirectOutcome> decide_dns_redirect(RedirectInputs in, std::shared_ptr<DnsRedirectActions> actions);

}  // namespace quarnel::bootstrap
