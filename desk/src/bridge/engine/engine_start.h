// Starting the firewall engine inside the desktop process.
//
// Only one process per machine may own packet enforcement: the engine
// service or one desktop instance. The enforcer singleton (os/enforcer_lock.h)
// decides it:
//
//   acquired         ours; bind
//   abandoned        the previous enforcer died holding it: its filters are
//                    swept first (a failed sweep is logged and the bind goes on)
//   held             another enforcer owns enforcement: attach to its
//                    telemetry pipe instead and stop here
//   creation_failed  bind anyway, unprotected
//
// Then: the ETW host, the process-name hook, the settings pushed to the
// engine, and the engine bridge task, which receives the singleton (when
// held) and alone releases it. SourceConnectedFlag, "engine" in data_source
// and "engine-mode" "engine" wait for the bridge to see the engine running:
// a start that never gets there claims nothing. The singleton's four outcomes are reported as
// structured events (bridge/engine/engine_trace.h), not as lines of the log tail.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bridge/sources/source_context.h"

namespace quarnel::bridge {

// Called once, from the "engine" arm of the dispatch, on the set-up thread.
void start_inprocess_engine(SourceContext context, std::shared_ptr<SourceShellState> state,
                            std::vector<state::AppUserRule> user_rules);

// The structured event of a failed sweep after an abandoned singleton.
void emit_stale_sweep_failure(const std::string& error);

}  // namespace quarnel::bridge
