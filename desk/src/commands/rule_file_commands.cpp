#include "commands/rule_file_commands.h"

#include <array>
#include <utility>

#include "commands/command_json.h"
#include "commands/file_save.h"
#include "common/file_read.h"
#include "common/utf8.h"
#include "os/file_dialog.h"

namespace quarnel::commands {

std::string rule_file_filter() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kEntries{{
      {"Quarnel rules (*.qrules)", "*.qrules"},
      {"All files (*.*)", "*.*"},
  }};
  return os::file_dialog_filter(kEntries);
}

CommandAnswer handle_export_rules_to_file(CommandHost& host, state::ExportRulesFileArgs args) {
  return save_text_to_chosen_file(host, args.default_name, rule_file_filter(), kRuleFileExtension, args.contents);
}

CommandAnswer handle_import_rules_from_file(CommandHost& host, const Invocation&) {
  auto chosen = os::run_file_dialog(host.file_dialog(), std::nullopt, false, rule_file_filter(), kRuleFileExtension);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (!*chosen) return imported_rule_file_json(std::nullopt, std::nullopt);
  const std::filesystem::path& path = **chosen;
  auto text = common::read_file_bytes<std::string>(path, kRuleFileMaxBytes, common::FileLinks::refuse);
  if (!text) {
    return std::unexpected("failed to read " + path.string() + ": " +
                           with_os_code(text.error().message, text.error().os_code));
  }
  if (!common::valid_utf8(*text)) {
    return std::unexpected("failed to read " + path.string() + ": stream did not contain valid UTF-8");
  }
  return imported_rule_file_json(path.string(), std::move(*text));
}

}  // namespace quarnel::commands
