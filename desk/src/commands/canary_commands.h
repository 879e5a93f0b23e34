// The canary tripwire ports driven from the page: arm decoy listeners,
// disarm them all, report them. The process's canary registry does the
// work; before the set-up has created it nothing is armed, and arming says
// so instead of answering an empty success.
#pragma once

#include "commands/dispatcher.h"

namespace quarnel::state {
struct ArmCanariesArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

CommandAnswer handle_arm_canaries(CommandHost& host, state::ArmCanariesArgs args);
CommandAnswer handle_disarm_canaries(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_canary_status(CommandHost& host, const Invocation& call);

}  // namespace quarnel::commands
