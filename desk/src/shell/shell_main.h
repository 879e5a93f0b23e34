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
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace quarnel::shell {

inline constexpr std::string_view kSweepWfpArg = "--sweep-wfp";

// The tool mode's line for a sweep result, without the newline:
// {"tool":"wfp-sweep","pass":true,"deleted":<n>} or
// {"tool":"wfp-sweep","pass":false,"error":"<error and its causes>"}.
std::string sweep_tool_line(const common::Result<std::uint64_t>& swept);

// Never returns.
[[noreturn]] void shell_main(int argc, char** argv);

}  // namespace quarnel::shell
