#include "interception/wfp_enforcer.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/core.h>

#include "common/log.h"
#include "common/thread.h"
#include "interception/wfp_sweep.h"
#include "interception/wfp_translate.h"

namespace quarnel::interception {

namespace {

using os::wfp_status::kOk;

constexpr std::uint64_t kOneHourFiletime = 36'000'000'000ULL;
constexpr std::uint32_t kNetEventBatch = 256;
constexpr std::uint64_t kPollWarnEveryMs = 300'000;
constexpr std::uint64_t kReenableEveryMs = 30'000;

std::string bypass_signature(const std::vector<WfpFilterSpec>& bypass) {
  std::vector<std::string> sigs;
  sigs.reserve(bypass.size());
  for (const auto& s : bypass) sigs.push_back(filter_signature(s));
  std::sort(sigs.begin(), sigs.end());
  std::string out;
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    if (i) out += ';';
    out += sigs[i];
  }
  return out;
}

config::IpAddress v4_from_host(std::uint32_t v) {
  return config::IpAddress::v4(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
}

core::Protocol protocol_of(std::optional<std::uint8_t> n) {
  if (!n) return core::Protocol::Unknown;
  switch (*n) {
    case 6: return core::Protocol::Tcp;
    case 17: return core::Protocol::Udp;
    case 1:
    case 58: return core::Protocol::Icmp;
    default: return core::Protocol::Unknown;
  }
}

// The drop record of one classify-drop event.
WfpDropRecord drop_record_of(const os::WfpNetEvent& ev) {
  namespace fl = os::wfp_net_event_flag;
  const auto& h = ev.header;
  WfpDropRecord r;
  r.filter_id = ev.filter_id;
  const bool version = (h.flags & fl::kIpVersionSet) != 0;
  auto address = [&](bool local) -> std::optional<core::SocketAddr> {
    const std::uint32_t addr_flag = local ? fl::kLocalAddrSet : fl::kRemoteAddrSet;
    const std::uint32_t port_flag = local ? fl::kLocalPortSet : fl::kRemotePortSet;
    if (!(h.flags & addr_flag) || !version) return std::nullopt;
    core::SocketAddr a;
    a.ip = h.ip_version == os::WfpIpVersion::V4 ? v4_from_host(local ? h.local_v4 : h.remote_v4)
                                                : config::IpAddress::v6(local ? h.local_v6 : h.remote_v6);
    a.port = (h.flags & port_flag) ? (local ? h.local_port : h.remote_port) : 0;
    return a;
  };
  r.local = address(true);
  r.remote = address(false);
  if (h.flags & fl::kIpProtocolSet) r.ip_protocol = h.ip_protocol;
  r.time_ms = h.time < os::kFiletimeUnixEpoch ? 0 : (h.time - os::kFiletimeUnixEpoch) / 10'000;
  return r;
}

core::SocketAddr unspecified_like(const std::optional<core::SocketAddr>& other) {
  core::SocketAddr a;
  if (other && other->ip.is_v6()) a.ip = config::IpAddress::v6({});
  return a;
}

}  // namespace

std::chrono::milliseconds wfp_backoff(std::uint32_t failures) noexcept {
  if (failures == 0) return std::chrono::milliseconds(1000);
  const std::uint64_t ms = 1000ULL << std::min<std::uint32_t>(failures, 5);
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 30'000));
}

WfpAppEnforcer::WfpAppEnforcer(WfpEnforcerOptions options) : o_(std::move(options)), state_(*o_.state) {
  if (o_.bypass.state == nullptr) o_.bypass.state = o_.state;
  if (o_.registry == nullptr) {
    own_registry_ = std::make_unique<WfpFilterRegistry>();
    o_.registry = own_registry_.get();
  }
}

WfpAppEnforcer::~WfpAppEnforcer() {
  if (session_ && !stopped_) stop();
}

std::vector<WfpFilterSpec> WfpAppEnforcer::wanted_rule_specs(const core::RuleList& rules) const {
  return o_.geo ? sync_geo_block_filters(rules, *o_.geo) : sync_geo_block_filters(rules);
}

void WfpAppEnforcer::set_status(const std::function<void(core::WfpEnforcerStatus&)>& update) {
  auto guard = state_.lock_wfp_enforcer_status();
  if (guard.poisoned()) return;  // a failed holder left it half-written: skip
  update(*guard);
}

bool WfpAppEnforcer::start() {
  persistent_ = state_.persistent_blocks_enabled.load(std::memory_order_acquire);
  if (!persistent_) {
    auto swept = sweep_all_wfp_filters(*o_.api);
    if (!swept) {
      LOG_WARN(kWfpLogTarget, "boot sweep failed (continuing): {}", swept.error().full_text());
    } else if (*swept > 0) {
      LOG_INFO(kWfpLogTarget, "boot sweep: prior-run Quarnel WFP filters removed before reconcile swept={}", *swept);
    }
  }
  auto opened = open_wfp_sublayer(*o_.api, persistent_);
  if (!opened) {
    const std::string text = opened.error().full_text();
    LOG_ERROR(kWfpLogTarget, "WFP app enforcer: open failed (persistent={}): {}", persistent_, text);
    set_status([&](core::WfpEnforcerStatus& s) {
      s.active = false;
      s.last_error = text;
    });
    stopped_ = true;
    return false;
  }
  session_.emplace();
  session_->api = o_.api;
  session_->engine = opened->engine;
  session_->sublayer_registered = opened->sublayer_registered;
  session_->persistent = opened->persistent;

  if (persistent_) {
    // Re-add the live blocks before anything of the previous run is removed.
    const auto snapshot = o_.rules->load();
    auto specs = wanted_rule_specs(*snapshot);
    auto bypass = sync_bypass_prevention_filters(o_.bypass);
    specs.insert(specs.end(), bypass.begin(), bypass.end());
    auto result = sync_wfp_app_filters(*session_, specs, *o_.registry);
    if (!result) {
      LOG_WARN(kWfpLogTarget,
               "boot first reconcile failed — prior persistent blocks left intact (fail-closed), will retry: {}",
               result.error().full_text());
    } else {
      std::unordered_set<std::uint64_t> keep;
      for (const auto& [sig, ids] : session_->installed) keep.insert(ids.begin(), ids.end());
      auto swept = sweep_wfp_filters_except(*o_.api, keep);
      if (!swept) {
        LOG_WARN(kWfpLogTarget, "boot post-reconcile sweep failed (continuing): {}", swept.error().full_text());
      } else if (*swept > 0) {
        LOG_INFO(kWfpLogTarget,
                 "boot: prior-run orphan WFP filters swept AFTER re-adding live blocks (no fail-open window) "
                 "swept={} added={}",
                 *swept, result->added);
      }
    }
  }

  LOG_INFO(kWfpLogTarget, "WFP app enforcer active — per-process block via ALE app-id filters (driver-free) persistent={}",
           persistent_);
  set_status([](core::WfpEnforcerStatus& s) {
    s.active = true;
    s.last_error.reset();
    s.capabilities.assign(std::begin(kWfpCapabilities), std::end(kWfpCapabilities));
  });
  state_.wfp_enforcing.store(true, std::memory_order_release);
  setup_poller();
  return true;
}

bool WfpAppEnforcer::set_collection(std::uint32_t value) {
  return o_.api->engine_set_option(poller_engine_, os::WfpEngineOption::CollectNetEvents, os::WfpValue::uint32(value)) ==
         kOk;
}

void WfpAppEnforcer::setup_poller() {
  if (const auto s = o_.api->engine_open(os::WfpSessionRecord{}, poller_engine_); s != kOk) {
    LOG_WARN(kWfpLogTarget, "WFP block telemetry unavailable (net-event poller): {}",
             fmt::format("FwpmEngineOpen0 (net-event poller) failed: {}", s));
    poller_ = WfpPollerState::PollerOff;
    return;
  }
  std::optional<os::WfpValue> value;
  const auto got = o_.api->engine_get_option(poller_engine_, os::WfpEngineOption::CollectNetEvents, value);
  if (got == kOk && value) {
    if (value->type == os::WfpValueType::Uint32 && value->number != 0) {
      poller_ = WfpPollerState::CollectionUntouched;
    } else if (const auto s = o_.api->engine_set_option(poller_engine_, os::WfpEngineOption::CollectNetEvents,
                                                         os::WfpValue::uint32(1));
               s == kOk) {
      LOG_INFO(kWfpEventsLogTarget, "WFP net-event collection was off — enabled (will restore on stop)");
      poller_ = WfpPollerState::CollectionEnabledHere;
    } else {
      LOG_WARN(kWfpEventsLogTarget, "could not enable WFP net-event collection: 0x{:08X}", s);
      poller_ = WfpPollerState::CollectionUntouched;
    }
  } else {
    const auto s =
        o_.api->engine_set_option(poller_engine_, os::WfpEngineOption::CollectNetEvents, os::WfpValue::uint32(1));
    if (s != kOk) LOG_WARN(kWfpEventsLogTarget, "could not read or enable WFP net-event collection: 0x{:08X}", s);
    poller_ = WfpPollerState::CollectionUntouched;
  }
  state_.wfp_narration_state.store(static_cast<std::uint8_t>(core::WfpNarrationState::Live), std::memory_order_release);
  event_cursor_ = now_filetime(*o_.clock);
}

void WfpAppEnforcer::publish_failure() {
  state_.wfp_synced_rules.store(nullptr, std::memory_order_release);
  state_.wfp_synced_generation.store(core::kNoSyncedGeneration, std::memory_order_release);
  state_.wfp_enforcing.store(false, std::memory_order_release);
}

bool WfpAppEnforcer::cycle() {
  if (o_.cancel.is_cancelled()) {
    stop();
    return false;
  }
  const auto snapshot = o_.rules->load();
  std::uint64_t generation = 0;
  {
    auto lock = state_.lock_reconcile_signal();
    generation = state_.generation(lock);
  }
  auto bypass = sync_bypass_prevention_filters(o_.bypass);
  std::string bypass_sig = bypass_signature(bypass);

  // Filters whose deletion failed are deleted again on every cycle, even
  // when nothing else changed.
  const bool unchanged =
      snapshot.get() == synced_rules_ && generation == synced_generation_ && bypass_sig == synced_bypass_signature_;
  if (!unchanged || !session_->undeleted.empty()) {
    auto specs = wanted_rule_specs(*snapshot);
    specs.insert(specs.end(), bypass.begin(), bypass.end());
    auto result = sync_wfp_app_filters(*session_, specs, *o_.registry);
    if (!result) {
      const std::string text = result.error().full_text();
      if (failures_ == 0)
        LOG_WARN(kWfpLogTarget,
                 "WFP app rule sync failed — falling back to software enforcement for these blocks until WFP "
                 "recovers (will retry): {}",
                 text);
      if (failures_ != UINT32_MAX) ++failures_;
      set_status([&](core::WfpEnforcerStatus& s) {
        s.active = false;
        s.last_error = text;
      });
      publish_failure();
    } else {
      if (result->added != 0 || result->removed != 0)
        LOG_INFO(kWfpLogTarget, "WFP app rules reconciled added={} removed={} active={}", result->added,
                 result->removed, session_->installed.size());
      if (result->undeleted != undeleted_reported_) {
        if (result->undeleted != 0)
          LOG_WARN(kWfpLogTarget, "WFP filters that are no longer wanted could not be deleted (will retry) count={}",
                   result->undeleted);
        undeleted_reported_ = result->undeleted;
      }
      std::set<std::string> blocked;
      for (const auto& s : specs)
        if (s.action == WfpFilterAction::Block && s.app_path) blocked.insert(*s.app_path);
      const auto filter_count = session_->filter_count();
      set_status([&](core::WfpEnforcerStatus& s) {
        s.app_count = blocked.size();
        s.blocked_paths.assign(blocked.begin(), blocked.end());
        s.filter_count = filter_count;
        s.active = true;
        s.last_error.reset();
      });
      // The packet path may skip a rule only once its answer is there.
      if (o_.left_rules) o_.left_rules->prepare(snapshot);
      state_.wfp_synced_rules.store(snapshot.get(), std::memory_order_release);
      state_.wfp_synced_generation.store(generation, std::memory_order_release);
      synced_rules_ = snapshot.get();
      synced_hold_ = snapshot;
      synced_generation_ = generation;
      synced_bypass_signature_ = std::move(bypass_sig);
      failures_ = 0;
      state_.wfp_enforcing.store(true, std::memory_order_release);
    }
  }
  if (poller_ != WfpPollerState::PollerOff) poll_net_events();
  return true;
}

void WfpAppEnforcer::wait() {
  const auto timeout = wfp_backoff(failures_);
  seen_generation_ = o_.wait ? o_.wait(seen_generation_, timeout) : state_.wait_for_reconcile(seen_generation_, timeout);
}

void WfpAppEnforcer::poll_net_events() {
  os::WfpNetEventTemplate window{event_cursor_, now_filetime(*o_.clock) + kOneHourFiletime};
  os::WfpHandle enumeration = 0;
  if (const auto s = o_.api->net_event_create_enum_handle(poller_engine_, window, enumeration); s != kOk) {
    const std::int64_t wall = o_.clock->wall_ms();
    const std::uint64_t now = wall > 0 ? static_cast<std::uint64_t>(wall) : 0;
    const std::uint64_t n = poll_failures_since_log_ + 1;
    const bool warn = last_poll_warning_ms_ == 0 || now - last_poll_warning_ms_ >= kPollWarnEveryMs;
    const bool reenable = last_reenable_ms_ == 0 || now - last_reenable_ms_ >= kReenableEveryMs;
    state_.wfp_narration_state.store(static_cast<std::uint8_t>(core::WfpNarrationState::Recovering),
                                     std::memory_order_release);
    if (reenable) last_reenable_ms_ = std::max<std::uint64_t>(now, 1);
    if (warn) {
      last_poll_warning_ms_ = std::max<std::uint64_t>(now, 1);
      poll_failures_since_log_ = 0;
    } else {
      poll_failures_since_log_ = n;
    }
    if (warn) {
      const std::string_view suffix =
          s == os::wfp_status::kNetEventsDisabled
              ? " (FWP_E_NET_EVENTS_DISABLED — kernel-drop 'Block' narration is dark; re-enabling collection)"
              : " (kernel-drop 'Block' narration is dark; attempting paced collection re-enable)";
      if (n < 2) {
        LOG_WARN(kWfpEventsLogTarget, "FwpmNetEventCreateEnumHandle0 failed: 0x{:08X}{}", s, suffix);
      } else {
        LOG_WARN(kWfpEventsLogTarget,
                 "FwpmNetEventCreateEnumHandle0 still failing: 0x{:08X}{} ({} occurrences since last log)", s, suffix,
                 n);
      }
    }
    if (reenable) {
      const auto r =
          o_.api->engine_set_option(poller_engine_, os::WfpEngineOption::CollectNetEvents, os::WfpValue::uint32(1));
      if (r == kOk) {
        poller_ = WfpPollerState::CollectionEnabledHere;
      } else {
        LOG_DEBUG(kWfpEventsLogTarget, "net-event collection re-enable attempt failed: 0x{:08X}", r);
      }
    }
    poll_failing_ = true;
    return;
  }
  state_.wfp_narration_state.store(static_cast<std::uint8_t>(core::WfpNarrationState::Live), std::memory_order_release);
  if (poll_failing_) LOG_INFO(kWfpEventsLogTarget, "WFP net-event collection recovered — kernel-drop narration is live again");

  std::vector<WfpDropRecord> drops;
  std::vector<os::WfpNetEvent> events;
  if (const auto s = o_.api->net_event_enum(poller_engine_, enumeration, kNetEventBatch, events); s != kOk) {
    LOG_WARN(kWfpEventsLogTarget, "FwpmNetEventEnum0 failed: 0x{:08X}", s);
  } else {
    std::size_t drop_count = 0, foreign = 0;
    for (const auto& ev : events) {
      event_cursor_ = std::max(event_cursor_, ev.header.time);
      if (ev.type != os::WfpNetEventType::ClassifyDrop) continue;
      ++drop_count;
      if (!lookup_wfp_filter(ev.filter_id, *o_.registry)) {
        ++foreign;
        continue;
      }
      drops.push_back(drop_record_of(ev));
    }
    if (!events.empty())
      LOG_DEBUG(kWfpEventsLogTarget, "net-event poll: {} events, {} drops ({} foreign), {} ours", events.size(),
                drop_count, foreign, drops.size());
  }
  (void)o_.api->net_event_destroy_enum_handle(poller_engine_, enumeration);
  if (event_cursor_ != UINT64_MAX) ++event_cursor_;
  last_poll_warning_ms_ = 0;
  last_reenable_ms_ = 0;
  poll_failing_ = false;
  poll_failures_since_log_ = 0;
  narrate(drops);
}

void WfpAppEnforcer::narrate(const std::vector<WfpDropRecord>& drops) {
  if (!o_.monitor) return;
  for (const auto& d : drops) {
    const auto who = lookup_wfp_filter(d.filter_id, *o_.registry);
    if (!who) continue;
    core::FlowEvent ev;
    ev.kind = core::FlowEventKind::Created;
    ev.verdict = core::Verdict::Block;
    ev.timestamp_ms = d.time_ms;
    ev.key.src = d.local ? *d.local : unspecified_like(d.remote);
    ev.key.dst = d.remote ? *d.remote : unspecified_like(d.local);
    ev.key.protocol = protocol_of(d.ip_protocol);
    ev.process_path = who->app;
    ev.matched_rule = who->rule_id;
    ev.direction = core::Direction::Outbound;
    ev.first_seen_ns = o_.clock->wall_ns();
    (void)o_.monitor->try_send(std::move(ev));  // full or closed: the event is lost, nothing else
  }
}

void WfpAppEnforcer::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (poller_ != WfpPollerState::PollerOff) {
    state_.wfp_narration_state.store(static_cast<std::uint8_t>(core::WfpNarrationState::Absent),
                                     std::memory_order_release);
    if (poller_ == WfpPollerState::CollectionEnabledHere) (void)set_collection(0);
    (void)o_.api->engine_close(poller_engine_);
    poller_ = WfpPollerState::PollerOff;
  }
  if (persistent_) {
    LOG_INFO(kWfpLogTarget,
             "WFP app enforcer stopped — persistent blocks REMAIN ACTIVE (fail-closed; swept + re-added on next start)");
    set_status([](core::WfpEnforcerStatus& s) { s.active = false; });
  } else {
    LOG_INFO(kWfpLogTarget, "WFP app enforcer stopped — filters released");
    set_status([](core::WfpEnforcerStatus& s) {
      s.active = false;
      s.app_count = 0;
      s.blocked_paths.clear();
      s.filter_count = 0;
    });
  }
  state_.wfp_enforcing.store(false, std::memory_order_release);
  if (session_) {
    (void)o_.api->engine_close(session_->engine);
    session_->installed.clear();
  }
}

void run_wfp_app_enforcer(WfpEnforcerOptions options) {
  WfpAppEnforcer enforcer(std::move(options));
  if (!enforcer.start()) return;
  while (enforcer.cycle()) enforcer.wait();
}

std::jthread spawn_wfp_app_enforcer(WfpEnforcerOptions options) {
  return common::spawn_named(std::string(kWfpEnforcerThreadName),
                             [o = std::move(options)]() mutable { run_wfp_app_enforcer(std::move(o)); });
}

std::shared_ptr<core::WfpLeftRules> make_wfp_left_rules(const core::GeoCidrDb* geo) {
  return std::make_shared<core::WfpLeftRules>([geo](const config::UserRule& rule) {
    return geo ? wfp_enforces_rule(rule, *geo) : wfp_enforces_rule(rule);
  });
}

void attach_wfp_left_rules(core::PacketFilter& filter, const std::shared_ptr<core::WfpLeftRules>& left) {
  filter.set_wfp_enforceable(core::WfpLeftRules::predicate(left));
}

}  // namespace quarnel::interception
