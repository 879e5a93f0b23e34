// Cutting established TCP connections on the operator's command: every
// process's, or one process's. The monitors' closer does the walking,
// exempting and closing; these handlers pass the page's switches through,
// write the closed connections into the recent-events ring and answer the
// closer's counters.
#pragma once

#include "commands/dispatcher.h"

namespace quarnel::state {
struct CloseAllConnectionsArgs;
struct CloseAppConnectionsArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

CommandAnswer handle_close_all_connections(CommandHost& host, state::CloseAllConnectionsArgs args);
CommandAnswer handle_close_app_connections(CommandHost& host, state::CloseAppConnectionsArgs args);

}  // namespace quarnel::commands
