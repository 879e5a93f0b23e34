#include "os/file_dialog.h"

#include <cstdio>
#include "common/operator_wait.h"
#include "common/poison_lock.h"
#include "common/utf16.h"

namespace quarnel::os {
namespace {

// Without a window nobody can answer a dialog: every request is a cancel.
class HeadlessFileDialog final : public FileDialogBackend {
 public:
  FileDialogAnswer show(const FileDialogRequest&) override { return FileDialogCancelled{}; }
};

struct BackendSlot {
  common::PoisonMutex<std::shared_ptr<FileDialogBackend>> installed;
  HeadlessFileDialog headless;
};

BackendSlot& slot() {
  static BackendSlot s;
  return s;
}

}  // namespace

FileDialogBackend& file_dialog_backend() {
  auto& s = slot();
  auto installed = s.installed.lock();
  // The installed backend lives as long as the process: the window installs
  // it once and never takes it back while a dialog could run.
  if (*installed) return **installed;
  return s.headless;
}

void install_file_dialog_backend(std::shared_ptr<FileDialogBackend> backend) {
  *slot().installed.lock() = std::move(backend);
}

std::string file_dialog_filter(std::span<const std::pair<std::string_view, std::string_view>> entries) {
  std::string out;
  for (const auto& [display, pattern] : entries) {
    out += display;
    out.push_back('\0');
    out += pattern;
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

std::string file_dialog_error_text(std::uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(code));
  std::string out = "file dialog failed (CommDlgExtendedError=0x";
  out += hex;
  out += ')';
  return out;
}

std::string clip_dialog_name(std::string_view name) {
  std::u16string units = common::utf8_to_utf16(name);
  if (units.size() < kFileDialogBufferUnits) return common::utf16_to_utf8_lossy(units);
  units.resize(kFileDialogBufferUnits - 1);
  return common::utf16_to_utf8_lossy(units);
}

std::expected<std::optional<std::filesystem::path>, std::string> run_file_dialog(
    FileDialogBackend& backend, const std::optional<std::string>& default_name, bool save, std::string_view filter,
    std::string_view default_extension) {
  FileDialogRequest request;
  request.save = save;
  request.filter = std::string(filter);
  request.default_extension = std::string(default_extension);
  // The open dialog starts with an empty name field whatever is proposed.
  if (save && default_name && !default_name->empty()) request.default_name = clip_dialog_name(*default_name);
  // The operator may take any time: locks the caller lets go of for such a
  // wait are let go meanwhile (the commands' lock, so other commands run).
  const FileDialogAnswer answer = common::while_waiting_for_operator([&] { return backend.show(request); });
  if (const auto* error = std::get_if<FileDialogError>(&answer)) {
    if (error->code != 0) return std::unexpected(file_dialog_error_text(error->code));
    return std::optional<std::filesystem::path>();
  }
  const auto* chosen = std::get_if<std::string>(&answer);
  if (chosen == nullptr || chosen->empty()) return std::optional<std::filesystem::path>();
  std::filesystem::path path(*chosen);
  // A name typed without an extension receives the default one, as the
  // common dialog does; a name ending in a dot has one (empty) already.
  const std::string name = path.filename().string();
  if (save && !default_extension.empty() && !name.empty() && !path.has_extension() && name.back() != '.') {
    path += ".";
    path += default_extension;
  }
  return std::optional<std::filesystem::path>(std::move(path));
}

}  // namespace quarnel::os
