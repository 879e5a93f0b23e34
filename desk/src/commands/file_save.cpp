#include "commands/file_save.h"

#include <system_error>
#include <utility>

#include "common/atomic_file.h"
#include "common/json_writer.h"
#include "os/file_dialog.h"

namespace quarnel::commands {

std::string with_os_code(std::string text, int os_code) {
  if (os_code == 0) return text;
  return text + " (os error " + std::to_string(os_code) + ")";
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

CommandAnswer save_text_to_chosen_file(CommandHost& host, const std::string& default_name, const std::string& filter,
                                       std::string_view default_extension, std::string_view contents) {
  auto chosen = os::run_file_dialog(host.file_dialog(), default_name, true, filter, default_extension);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (!*chosen) return imported_rule_file_json(std::nullopt, std::nullopt);
  const std::filesystem::path& path = **chosen;
  // The temporary is created exclusively (never through a link) beside the
  // target and renamed over it: a link at the chosen name is replaced, not
  // followed, and a failure leaves the previous file as it was.
  if (auto written = common::write_file_atomic(path, contents); !written) {
    // The writer's message names its temporary; the operator chose the
    // target, so only the system's own text follows that name.
    const common::Error& e = written.error();
    const std::string reason = e.os_code != 0 ? std::generic_category().message(e.os_code) : e.message;
    return std::unexpected("failed to write " + path.string() + ": " + with_os_code(reason, e.os_code));
  }
  return imported_rule_file_json(path.string(), std::nullopt);
}

}  // namespace quarnel::commands
