// Lockdown, the emergency switch: while on, the in-process engine receives,
// after the operator's rules, generated rules that allow loopback and this
// program and block every other new outbound connection. It lives in memory
// only (off at every start) and reaches an engine only when one runs in this
// process; the switch and its event work either way, and the status says
// whether an engine receives the rules.
#pragma once

#include "commands/dispatcher.h"

namespace quarnel::state {
struct SetLockdownArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

CommandAnswer handle_set_lockdown(CommandHost& host, state::SetLockdownArgs args);
CommandAnswer handle_get_lockdown_status(CommandHost& host, const Invocation& call);

}  // namespace quarnel::commands
