// The page's own downloads: the files its exports save (CSV tables, layouts,
// profiles, settings), made in the page as blob or data URLs.
//
// A navigation of the main frame to a blob URL of the asset origin, or to a
// data URL, is a save and never a page to show: the window turns it into a
// download, so no document without the bridge's checks ever takes the frame.
// Where the file goes is the operator's choice in the same file dialog the
// commands use (os/file_dialog.h), proposed under the name the page gave,
// with a filter for its extension; a cancel cancels the download.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "os/file_dialog.h"

namespace quarnel::shell {

// Whether the page navigating to `uri` means to save it.
bool is_page_download(std::string_view uri, std::string_view asset_origin);

// What the save dialog is given for a download the page named `suggested`.
struct DownloadDialog {
  std::string default_name;       // the last path part, control characters replaced; "download" when empty
  std::string filter;             // "<EXT> files (*.<ext>)" for its extension when it has one, then all files
  std::string default_extension;  // that extension, or empty
};
DownloadDialog download_dialog_for(std::string_view suggested);

// Shows the save dialog for the download (blocks until the operator
// answers): the chosen path, none when cancelled, or the dialog's error.
std::expected<std::optional<std::filesystem::path>, std::string> choose_download_destination(
    os::FileDialogBackend& backend, std::string_view suggested);

}  // namespace quarnel::shell
