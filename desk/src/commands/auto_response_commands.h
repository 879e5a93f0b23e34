// Automatic response as the operator steers it: its status (switches,
// counters, the block rules in force, the detector actions), the
// enforcement and kill switches, and the early removal of one automatic
// block rule.
//
// The switches and detector actions live in the shared state; the responder
// (bridge/detection/auto_responder.h) keeps its own copy behind its own lock, with the
// counters and the active rules. The two locks are never held together: the
// shared state is copied and released before the responder is asked or
// changed, and the responder's lock is released before the engine's rule
// list is rebuilt and the event goes out.
#pragma once

#include "commands/dispatcher.h"

namespace quarnel::state {
struct RevertAutoBlockArgs;
struct SetAutoResponseEnforcementArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

// Copies the detector actions and both switches out of the shared state and
// then, with that lock released, hands them to the responder as its policy.
void apply_auto_response_policy(CommandHost& host);

CommandAnswer handle_get_auto_response_status(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_auto_response_enforcement(CommandHost& host, state::SetAutoResponseEnforcementArgs args);
CommandAnswer handle_revert_auto_block(CommandHost& host, state::RevertAutoBlockArgs args);

}  // namespace quarnel::commands
