// Saving the rule set to a file of the operator's choice and loading one
// back. The text comes from the user interface and goes back to it
// unchanged: these commands only show the file dialog and move the text
// between the chosen file and the user interface; they neither look into it
// nor change the rule list.
//
// Export saves through the shared save helper (commands/file_save.h). Import reads only a
// regular file, refuses a link as the chosen name, and reads at most
// kRuleFileMaxBytes: 10,000 rules (the rule store's limit) in the user
// interface's form stay well below it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "commands/file_save.h"

namespace quarnel::state {
struct ExportRulesFileArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

inline constexpr std::string_view kRuleFileExtension = "qrules";
inline constexpr std::size_t kRuleFileMaxBytes = std::size_t{16} << 20;

// "Quarnel rules (*.qrules)", "*.qrules", "All files (*.*)", "*.*", each
// ending in a NUL, and one more NUL.
std::string rule_file_filter();

CommandAnswer handle_export_rules_to_file(CommandHost& host, state::ExportRulesFileArgs args);
CommandAnswer handle_import_rules_from_file(CommandHost& host, const Invocation& call);

}  // namespace quarnel::commands
