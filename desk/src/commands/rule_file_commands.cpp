#include "commands/rule_file_commands.h"

#include <array>
#include <system_error>
#include <utility>

#include "commands/command_json.h"
#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "os/file_dialog.h"

namespace quarnel::commands {
namespace {

// "<text> (os error <n>)" for a failure the system reported, the text alone
// for one of our own refusals.
std::string with_os_code(std::string text, int os_code) {
  if (os_code == 0) return text;
  return text + " (os error " + std::to_string(os_code) + ")";
}

}  // namespace

std::string rule_file_filter() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kEntries{{
      {"Quarnel rules (*.qrules)", "*.qrules"},
      {"All files (*.*)", "*.*"},
  }};
  return os::file_dialog_filter(kEntries);
}

std::string imported_rule_file_json(const std::optional<std::string>& path,
                                    const std::optional<std::string>& contents) {
  common::JsonWriter out;
  out.begin_object();
  for (const auto& [key, value] : {std::pair{"path", &path}, std::pair{"contents", &contents}}) {
    out.key(key);
    if (*value) {
      out.string(**value);
    } else {
      out.null();
    }
  }
  out.end_object();
  return out.take();
}

CommandAnswer handle_export_rules_to_file(CommandHost& host, const Invocation& call) {
  auto args = read_args<state::ExportRulesFileArgs>(call);
  if (!args) return std::unexpected(std::move(args.error()));
  auto chosen = os::run_file_dialog(host.file_dialog(), args->default_name, true, rule_file_filter(),
                                    kRuleFileExtension);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (!*chosen) return imported_rule_file_json(std::nullopt, std::nullopt);
  const std::filesystem::path& path = **chosen;
  // The temporary is created exclusively (never through a link) beside the
  // target and renamed over it: a link at the chosen name is replaced, not
  // followed, and a failure leaves the previous file as it was.
  if (auto written = common::write_file_atomic(path, std::string_view(args->contents)); !written) {
    // The writer's message names its temporary; the operator chose the
    // target, so only the system's own text follows that name.
    const common::Error& e = written.error();
    const std::string reason = e.os_code != 0 ? std::generic_category().message(e.os_code) : e.message;
    return std::unexpected("failed to write " + path.string() + ": " + with_os_code(reason, e.os_code));
  }
  return imported_rule_file_json(path.string(), std::nullopt);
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
