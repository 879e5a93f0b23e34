// Shell completion scripts and the roff man page, generated from the command
// definition so they can never drift from what the parser accepts.
#pragma once

#include <string>
#include <string_view>

#include "cli/command_def.h"
#include "cli/grammar.h"

namespace quarnel::cli {

// One script completing the whole command tree for the command word `bin`.
std::string generate_completions(const CommandDef& top, CompletionShell shell, std::string_view bin);

// A section 1 page for the whole tree: name, synopsis, description, options
// (with defaults and possible values), every subcommand with its own options,
// and the version.
std::string generate_man_page(const CommandDef& top);

}  // namespace quarnel::cli
