// The WFP application enforcer: thread "wfp-app-enforcer".
//
// It keeps the product's WFP filters in line with the engine's rule list and
// settings without the packet driver: per-application and geographic filters
// derived from the rules, plus the bypass-prevention filters. Each cycle it
// compares the rule snapshot, the reconcile generation and the bypass
// signature with its last successful sync and, when one changed, lets
// `sync_wfp_app_filters` install the difference. It publishes whether WFP
// enforces the current snapshot (the packet path then skips the rules WFP
// enforces), fills the status record, and narrates the kernel's drops by the
// product's filters, read from the WFP net-event log, as flow events on the
// monitor channel.
//
// Failed syncs back off 2, 4, 8, 16 and then 30 s; a notification (rule or
// settings push) starts the next cycle at once. With persistent blocks the
// filters and sublayer outlive the process (fail-closed); a start then
// re-adds the live filters before it sweeps the previous run's orphans.
//
// The class runs one step at a time so tests can drive cycles on a manual
// clock; `run_wfp_app_enforcer` is the thread body that loops over them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/cancel.h"
#include "common/channel.h"
#include "common/clock.h"
#include "core/enforcer_state.h"
#include "core/flow_model.h"
#include "core/geo_cidr_db.h"
#include "core/packet_filter.h"
#include "core/wfp_left_rules.h"
#include "interception/wfp_bypass.h"
#include "interception/wfp_filters.h"
#include "os/wfp.h"

namespace quarnel::interception {

inline constexpr std::string_view kWfpEnforcerThreadName = "wfp-app-enforcer";

// The ten capability texts written into the status at start.
inline constexpr std::string_view kWfpCapabilities[] = {
    "app", "dst-ipv4-host", "dst-ipv4-cidr", "dst-ipv6-host", "dst-ipv6-cidr",
    "dst-port", "dst-port-range", "protocol-tcp-udp", "inbound-app", "dst-geo-cidr"};

enum class WfpPollerState : std::uint8_t { CollectionUntouched, CollectionEnabledHere, PollerOff };

struct WfpEnforcerOptions {
  std::shared_ptr<core::EngineRuleList> rules;
  common::CancellationToken cancel;
  std::optional<common::Sender<core::FlowEvent>> monitor;
  core::EnforcerState* state = nullptr;  // required: the engine's
  std::shared_ptr<os::WfpEngine> api = os::wfp_engine();
  std::shared_ptr<const common::Clock> clock = common::system_clock();
  BypassInputs bypass = process_bypass_inputs();  // its state unset: `state` above
  const core::GeoCidrDb* geo = nullptr;  // null: the process-wide table
  // Who added which filter; unset: a registry of this enforcer's own.
  WfpFilterRegistry* registry = nullptr;
  // The packet path's rules-left-to-WFP table, prepared for every snapshot
  // before it is published as synced; may be null.
  std::shared_ptr<core::WfpLeftRules> left_rules;
  // The wait between cycles: given the generation seen last and a time-out,
  // returns the generation now. Empty: the reconcile signal's timed wait.
  std::function<std::uint64_t(std::uint64_t, std::chrono::milliseconds)> wait;
};

// One drop by a product filter, read from the net-event log.
struct WfpDropRecord {
  std::optional<core::SocketAddr> local;
  std::optional<core::SocketAddr> remote;
  std::optional<std::uint8_t> ip_protocol;
  std::uint64_t time_ms = 0;
  std::uint64_t filter_id = 0;
};

// The wait after `failures` consecutive failed syncs.
std::chrono::milliseconds wfp_backoff(std::uint32_t failures) noexcept;

class WfpAppEnforcer {
 public:
  explicit WfpAppEnforcer(WfpEnforcerOptions options);
  ~WfpAppEnforcer();
  WfpAppEnforcer(const WfpAppEnforcer&) = delete;
  WfpAppEnforcer& operator=(const WfpAppEnforcer&) = delete;

  // Start-up up to the poller set-up; false when the WFP session could not
  // be opened (the thread ends).
  bool start();
  // Steps 1 to 8 of a cycle; false when cancellation was observed (Stop ran).
  bool cycle();
  // Step 9: waits for a notification or the back-off time-out.
  void wait();
  // The stop steps; also run by the destructor when not run yet.
  void stop();

  std::uint32_t failures() const noexcept { return failures_; }
  WfpPollerState poller() const noexcept { return poller_; }
  std::uint64_t event_cursor() const noexcept { return event_cursor_; }
  const WfpSession* session() const noexcept { return session_ ? &*session_ : nullptr; }

 private:
  std::vector<WfpFilterSpec> wanted_rule_specs(const core::RuleList& rules) const;
  void set_status(const std::function<void(core::WfpEnforcerStatus&)>& update);
  void publish_failure();
  void setup_poller();
  void poll_net_events();
  void narrate(const std::vector<WfpDropRecord>& drops);
  bool set_collection(std::uint32_t value);

  WfpEnforcerOptions o_;
  std::unique_ptr<WfpFilterRegistry> own_registry_;  // when the options named none
  core::EnforcerState& state_;
  bool persistent_ = false;
  std::optional<WfpSession> session_;
  bool stopped_ = false;

  core::RuleSnapshotId synced_rules_ = nullptr;
  std::shared_ptr<const core::RuleList> synced_hold_;  // keeps the synced identity from being reused
  std::uint64_t synced_generation_ = core::kNoSyncedGeneration;
  std::string synced_bypass_signature_;
  std::uint32_t failures_ = 0;
  std::uint64_t undeleted_reported_ = 0;  // filters left to delete, as last logged
  std::uint64_t seen_generation_ = 0;

  WfpPollerState poller_ = WfpPollerState::PollerOff;
  os::WfpHandle poller_engine_ = 0;
  std::uint64_t event_cursor_ = 0;
  std::uint64_t poll_failures_since_log_ = 0;
  std::uint64_t last_poll_warning_ms_ = 0;
  std::uint64_t last_reenable_ms_ = 0;
  bool poll_failing_ = false;
};

// The thread body: start, then cycles and waits until cancellation.
void run_wfp_app_enforcer(WfpEnforcerOptions options);

// Starts the body on a thread named "wfp-app-enforcer".
std::jthread spawn_wfp_app_enforcer(WfpEnforcerOptions options);

// A rules-left-to-WFP table built on this side's translation, and its
// attachment to the packet path (set once, before packets flow).
std::shared_ptr<core::WfpLeftRules> make_wfp_left_rules(const core::GeoCidrDb* geo = nullptr);
void attach_wfp_left_rules(core::PacketFilter& filter, const std::shared_ptr<core::WfpLeftRules>& left);

}  // namespace quarnel::interception
