// The local API's three commands: its status, its switch and a new token.
// Each answers the status read after the change, or the error text of the
// step that failed (the file, the randomness, the listener). The work is the
// process's LocalApi (monitors/local_api.h); before the set-up has created
// it the commands say so instead of answering a status nobody keeps.
#pragma once

#include "commands/dispatcher.h"

namespace quarnel::state {
struct SetMcpServerEnabledArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

CommandAnswer handle_get_mcp_server_status(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_mcp_server_enabled(CommandHost& host, state::SetMcpServerEnabledArgs args);
CommandAnswer handle_regenerate_mcp_token(CommandHost& host, const Invocation& call);

}  // namespace quarnel::commands
