// The modal file dialog: the operator picks a file to save to or to open.
//
// The commands describe the dialog as the system's common dialog takes it: a
// proposed name, save or open, a filter text (pairs of display text and
// pattern, each ending in a NUL, the list ending in one more NUL) and the
// extension a typed name without one receives. What shows the dialog is a
// backend: the desktop window installs its chooser when it has a window, and
// without one the dialog answers "cancelled" at once, since nobody could
// answer it. Tests hand a scripted backend to the caller directly.
//
// `run_file_dialog` applies the rules every backend shares: the proposed name
// is cut to the dialog's buffer (32,767 UTF-16 units), an empty answer counts
// as cancelled, and in save mode a chosen name without an extension receives
// the default one. A backend's failure is reported by its code in the common
// dialog's words: "file dialog failed (CommDlgExtendedError=0x<code>)".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quarnel::os {

// The dialog's name buffer, in UTF-16 units, with its terminating NUL.
inline constexpr std::size_t kFileDialogBufferUnits = 32'768;

struct FileDialogRequest {
  std::optional<std::string> default_name;  // save mode only; none in open mode
  bool save = false;
  std::string filter;             // as built by file_dialog_filter
  std::string default_extension;  // without the dot
  bool operator==(const FileDialogRequest&) const = default;
};

struct FileDialogCancelled {
  bool operator==(const FileDialogCancelled&) const = default;
};
// The dialog library's extended error code (never 0: 0 is a cancel).
struct FileDialogError {
  std::uint32_t code = 0;
  bool operator==(const FileDialogError&) const = default;
};
// What a backend answers: the chosen path as text, a cancel, or a failure.
using FileDialogAnswer = std::variant<std::string, FileDialogCancelled, FileDialogError>;

class FileDialogBackend {
 public:
  virtual ~FileDialogBackend() = default;
  // Shows the dialog and blocks until the operator closes it.
  virtual FileDialogAnswer show(const FileDialogRequest& request) = 0;
};

// The backend of this process: the one the window installed, else the
// headless one, which answers every request with a cancel.
FileDialogBackend& file_dialog_backend();
// Installs the window's chooser; null puts the headless backend back.
void install_file_dialog_backend(std::shared_ptr<FileDialogBackend> backend);

// The filter text of (display text, pattern) pairs: each text followed by a
// NUL, then one more NUL.
std::string file_dialog_filter(std::span<const std::pair<std::string_view, std::string_view>> entries);
// "file dialog failed (CommDlgExtendedError=0x<code>)", the code in lower-case
// hexadecimal with at least four digits.
std::string file_dialog_error_text(std::uint32_t code);
// `name` cut to at most 32,767 UTF-16 units, as the dialog's buffer holds it
// (a surrogate pair cut in two leaves U+FFFD).
std::string clip_dialog_name(std::string_view name);

// The chosen path, none when cancelled, or the error text.
std::expected<std::optional<std::filesystem::path>, std::string> run_file_dialog(
    FileDialogBackend& backend, const std::optional<std::string>& default_name, bool save, std::string_view filter,
    std::string_view default_extension);

}  // namespace quarnel::os
