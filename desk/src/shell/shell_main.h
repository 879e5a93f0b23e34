// The whole life of the quarnel-desk process.
//
// `shell_main` serves the one-shot tool mode (`--sweep-wfp` anywhere on the
// command line: one JSON line, exit 0 or 1, nothing else), and otherwise
// writes the boot line, installs the crash reporter, creates the shared
// state with its seed rules and the persisted rules and profiles, registers
// the plugins, the command dispatcher and the set-up with the application
// host, and runs its event loop until the exit request. The exit request
// stops the in-process engine first, so the machine's DNS is never left
// pointing at a listener that is gone.
//
// Without a window system, the page is served by the headless UI host once
// the set-up is done; its address with the per-run secret is printed once
// on standard output ("quarnel-desk UI: <address>") and written to
// "ui-host.url" (mode 0600) in the per-user application data directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/asset_table.h"

namespace quarnel::shell {

inline constexpr std::string_view kSweepWfpArg = "--sweep-wfp";

// The tool mode's line for a sweep result, without the newline:
// {"tool":"wfp-sweep","pass":true,"deleted":<n>} or
// {"tool":"wfp-sweep","pass":false,"error":"<error and its causes>"}.
std::string sweep_tool_line(const common::Result<std::uint64_t>& swept);

// The deep links among the arguments (texts with the "quarnel:" scheme).
std::vector<std::string> deep_links_in(int argc, char** argv);

// Never returns. `assets` is the page compiled into the program.
[[noreturn]] void shell_main(int argc, char** argv, const AssetTable& assets);

}  // namespace quarnel::shell
