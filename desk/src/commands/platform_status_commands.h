// Read-only views of how the host platform stands under the firewall: the
// other firewalls sharing the machine, the cooperative-firewall bridge and
// the listening sockets, the WFP enforcer, the ETW observers and the
// packet-divert driver (commands/windivert_status.h). None of them fails: a
// record not yet kept answers its defaults, an unreadable socket table
// contributes no rows, a failed probe is reported inside the answer.
#pragma once

#include "commands/dispatcher.h"

namespace quarnel::commands {

CommandAnswer handle_get_coexistence_status(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_zephran_bridge_status(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_listening_sockets(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_wfp_enforcer_status(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_etw_status(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_windivert_status(CommandHost& host, const Invocation& call);

}  // namespace quarnel::commands
