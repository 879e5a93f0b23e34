// Saving a text from the user interface to a file the operator picks.
//
// Shared by the rule export and the diagnostics export. The save dialog
// proposes a name; the text goes to a temporary file created exclusively in
// the chosen directory and is renamed over the chosen name, so a failed
// write leaves the old file whole and a link planted at that name is
// replaced, never written through.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"

namespace quarnel::commands {

// The answer of the file commands: {"path": ..., "contents": ...}, each
// text or null.
std::string imported_rule_file_json(const std::optional<std::string>& path, const std::optional<std::string>& contents);

// "<text> (os error <n>)" for a failure the system reported, the text alone
// for one of our own refusals.
std::string with_os_code(std::string text, int os_code);

// Shows the save dialog and writes `contents` to the chosen file. Answers
// {"path": <chosen>, "contents": null}, {"path": null, "contents": null}
// when the operator cancelled, the dialog's error, or "failed to write
// <path>: <system error>".
CommandAnswer save_text_to_chosen_file(CommandHost& host, const std::string& default_name, const std::string& filter,
                                       std::string_view default_extension, std::string_view contents);

}  // namespace quarnel::commands
