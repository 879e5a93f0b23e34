// The local API in the desktop: the desktop state's one LocalApi over its
// shared record, served with this program's version text, and the set-up's hook
// that starts it when mcp.json says enabled. The exit path stops it
// (shell_shutdown).
#pragma once

#include "shell/setup.h"

namespace quarnel::shell {

void install_local_api_hook(SetupHooks& hooks, EngineState& state);

}  // namespace quarnel::shell
