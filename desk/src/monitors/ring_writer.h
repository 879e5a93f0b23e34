// The monitors' writes into the shared recent-events ring.
//
// The canary listeners and the connection closer add entries of their own
// (a touch, a closed connection) beside the data sources' packet events.
// Each batch takes the ShellState lock once, drops the oldest entries beyond
// the ring's 50,000, appends, and records the ring's new length in the
// statistics; a poisoned lock writes nothing. The entries are built before
// the lock is taken, so the hold is the append alone.
#pragma once

#include <span>

#include "state/flow_log_entry.h"
#include "state/shell_state.h"

namespace quarnel::monitors {

// False when the lock was poisoned and nothing was written.
bool append_ring_entries(state::SharedShellState& shell, std::span<state::FlowLogEntry> entries);

}  // namespace quarnel::monitors
