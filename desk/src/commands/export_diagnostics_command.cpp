#include <array>
#include <utility>

#include "commands/command_json.h"
#include "commands/file_save.h"
#include "commands/retention_commands.h"
#include "os/file_dialog.h"

namespace quarnel::commands {

std::string diagnostics_file_filter() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kEntries{{
      {"JSON (*.json)", "*.json"},
      {"All files (*.*)", "*.*"},
  }};
  return os::file_dialog_filter(kEntries);
}

CommandAnswer handle_export_diagnostics_to_file(CommandHost& host, state::ExportDiagnosticsFileArgs args) {
  return save_text_to_chosen_file(host, args.default_name, diagnostics_file_filter(), kDiagnosticsExtension,
                                  args.contents);
}

}  // namespace quarnel::commands
