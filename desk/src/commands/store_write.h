// What a command answers when the store behind its change could not be
// written (a full disk, a read-only folder): never success. Where the change
// already runs (in the engine, the shared state the forwarders read, the
// feed registry), it is said to be live and lost at restart, in the words
// the rule commands have always used; where it does not run, the answer
// says nothing was changed, and the program holds what the disk holds.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"

namespace quarnel::commands {

inline constexpr std::string_view kUnsavedLivePrefix =
    "the change is live in the engine but was not saved, and will be lost at restart: ";

// "<file> could not be written: <reason>": why a store does not hold a change.
std::string store_not_written(std::string_view file, std::string_view reason);

// The answer to a change that runs but was not saved: the prefix above and `why`.
std::unexpected<std::string> unsaved_live(std::string_view why);

// The answer to a change refused because its store could not be written:
// "<why>; nothing was changed".
std::unexpected<std::string> unsaved_nothing_changed(std::string_view why);

// Every reason a change was not saved, in the order given, joined by "; ";
// none when there is none.
std::optional<std::string> all_unsaved(std::optional<std::string> first, std::optional<std::string> second);

// `answer` when `unsaved` is none (the store holds the change), else
// unsaved_live(*unsaved).
CommandAnswer unless_unsaved(const std::optional<std::string>& unsaved, CommandAnswer answer);

}  // namespace quarnel::commands
