#include "bridge/engine/engine_start.h"

#include <utility>

#include "bridge/sources/data_source.h"
#include "bridge/engine/engine_trace.h"
#include "bridge/engine/settings_bridge.h"
#include "common/log.h"
#include "interception/wfp_sweep.h"
#include "os/enforcer_lock.h"
#include "os/wfp.h"

namespace quarnel::bridge {
namespace {

using common::LogLevel;

common::Result<std::uint64_t> sweep_stale_filters(const SourceContext& context) {
  if (context.components && context.components->sweep_all_wfp_filters)
    return context.components->sweep_all_wfp_filters();
  return interception::sweep_all_wfp_filters(*os::wfp_engine());
}

}  // namespace

void emit_stale_sweep_failure(const std::string& error) {
  emit_trace_event(LogLevel::Error, "stale-filter sweep on recovery failed — re-binding anyway", {{"error", error}});
}

void start_inprocess_engine(SourceContext context, std::shared_ptr<SourceShellState> state,
                            std::vector<state::AppUserRule> user_rules) {
  // The TLS library here (OpenSSL) has no process-wide provider to choose:
  // nothing to install before the engine's clients start.

  // Structured events need their subscriber before the singleton reports.
  install_engine_trace_subscriber(snapshot_or_default_settings(state->snapshot_engine_settings()).log_level);

  std::optional<os::EnforcerLock> held;
  auto attempt = os::try_enforcer_lock();
  switch (attempt.outcome) {
    case os::EnforcerLockOutcome::acquired: held = std::move(attempt.lock); break;
    case os::EnforcerLockOutcome::abandoned: {
      emit_trace_event(LogLevel::Warn,
                       "recovered an abandoned enforcer lock (a previous enforcer died) — sweeping stale WFP filters "
                       "before binding");
      if (auto swept = sweep_stale_filters(context); !swept) emit_stale_sweep_failure(swept.error().full_text());
      held = std::move(attempt.lock);
      break;
    }
    case os::EnforcerLockOutcome::held:
      emit_trace_event(LogLevel::Error,
                       "another Quarnel enforcer already owns WFP — NOT binding in-process; attaching over the "
                       "telemetry pipe instead");
      spawn_pipe_client(context, state);
      return;
    case os::EnforcerLockOutcome::creation_failed:
      emit_trace_event(LogLevel::Warn, "enforcer lock unavailable — binding in-process without mutex race-protection",
                       {{"error", attempt.error ? attempt.error->message : std::string()}});
      break;
  }

  const SourceComponents* parts = context.components.get();
  if (parts && parts->start_etw_host)
    parts->start_etw_host(context);
  else
    LOG_ERROR(kSetupLogTarget, "the ETW host is not part of this build — it does not run");
  if (parts && parts->install_process_name_hook) parts->install_process_name_hook();

  // The engine reads its settings from the first moment, so they go out now;
  // the source is only marked connected, "engine" recorded and announced
  // once the engine bridge sees the engine running (run_engine_bridge).
  if (auto settings = state->snapshot_engine_settings()) push_settings_to_engine(*settings, *context.parts->enforcer, *context.parts->rules);

  EngineBridgeHandOver hand_over{std::move(context), std::move(state), std::move(user_rules), std::move(held)};
  if (parts && parts->spawn_engine_bridge) {
    parts->spawn_engine_bridge(std::move(hand_over));
    return;
  }
  // Without the bridge task nothing would ever release the singleton or run
  // the engine: let it go in order now.
  LOG_ERROR(kSetupLogTarget, "the engine bridge task is not part of this build — the in-process engine does not run");
}

}  // namespace quarnel::bridge
