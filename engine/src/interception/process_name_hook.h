// ProcessNameHook: where the engine's process-path lookup turns when the
// system cannot name a process.
//
// A process that has already exited, or one this program may not open, has
// no image path in the connection tables. The desktop application keeps a
// cache of every process start and stop it has seen and, when it runs the
// engine in its own process, puts its look-up into this process-wide cell
// once. The engine's pollers are handed process_name_hook_fallback(), which
// asks the cell at each call: empty (the engine service, the CLI, or a
// desktop that has not started its engine) means no fallback. The first
// setting stays for the life of the process; later ones are dropped, so a
// reader never sees the hook change under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "interception/conntrack.h"

namespace quarnel::interception {

// Fills the cell; false (and `hook` dropped) when it was already set or
// `hook` is empty.
bool set_process_name_hook(ProcessPathFallback hook);

// The hook's answer for a process id; none while the cell is empty.
std::optional<std::string> process_name_hook_lookup(std::uint32_t pid);

// A fallback for the pollers that consults the cell at each call.
ProcessPathFallback process_name_hook_fallback();

}  // namespace quarnel::interception
