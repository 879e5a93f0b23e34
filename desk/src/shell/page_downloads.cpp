#include "shell/page_downloads.h"

#include <array>
#include <utility>

namespace quarnel::shell {
namespace {

constexpr std::size_t kMaxExtensionChars = 16;

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_page_download(std::string_view uri, std::string_view asset_origin) {
  if (uri.starts_with("data:")) return true;
  if (!uri.starts_with("blob:")) return false;
  uri.remove_prefix(5);
  return uri.size() > asset_origin.size() && uri.starts_with(asset_origin) && uri[asset_origin.size()] == '/';
}

DownloadDialog download_dialog_for(std::string_view suggested) {
  DownloadDialog out;
  // A name only: whatever came before a separator is dropped, and control
  // characters (a newline in a name the page made up) become "_".
  const auto cut = suggested.find_last_of("/\\");
  if (cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
  for (const char c : suggested) out.default_name.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '_' : c);
  if (out.default_name.empty() || out.default_name == "." || out.default_name == "..") out.default_name = "download";

  const auto dot = out.default_name.rfind('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < out.default_name.size() &&
      out.default_name.size() - dot - 1 <= kMaxExtensionChars) {
    const std::string ext = out.default_name.substr(dot + 1);
    bool plain = true;
    for (const char c : ext) plain = plain && ascii_alnum(c);
    if (plain) out.default_extension = ext;
  }
  const std::string all_display = "All files (*.*)";
  if (out.default_extension.empty()) {
    const std::array<std::pair<std::string_view, std::string_view>, 1> entries{{{all_display, "*.*"}}};
    out.filter = os::file_dialog_filter(entries);
    return out;
  }
  std::string upper = out.default_extension;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string pattern = "*." + out.default_extension;
  const std::string display = upper + " files (" + pattern + ")";
  const std::array<std::pair<std::string_view, std::string_view>, 2> entries{{{display, pattern}, {all_display, "*.*"}}};
  out.filter = os::file_dialog_filter(entries);
  return out;
}

std::expected<std::optional<std::filesystem::path>, std::string> choose_download_destination(
    os::FileDialogBackend& backend, std::string_view suggested) {
  const DownloadDialog dialog = download_dialog_for(suggested);
  return os::run_file_dialog(backend, dialog.default_name, true, dialog.filter, dialog.default_extension);
}

}  // namespace quarnel::shell
