// The desktop entries through which the session starts quarnel-desk: the
// XDG autostart entry (the autostart plugin: launched at log-in with
// "--minimized") and the per-user handler of "quarnel:" links (the deep-link
// plugin: the desktop hands such links to "quarnel-desk <link>").
//
// The program path goes into "Exec" quoted and escaped by the desktop-entry
// rules (a path with a blank, a quote, "$", "%" or a backslash stays one
// argument and adds none); a path with a line break or another control
// character cannot be written safely and is refused. Every file is written
// through a temporary file and renamed into place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/app_host.h"

namespace quarnel::shell {

inline constexpr std::string_view kAutostartEntryName = "quarnel-desk.desktop";
inline constexpr std::string_view kLinkHandlerEntryName = "quarnel-desk-link.desktop";
inline constexpr std::string_view kLinkMimeType = "x-scheme-handler/quarnel";

// One argument of "Exec", quoted and escaped; an error for control characters.
common::Result<std::string> desktop_exec_arg(std::string_view arg);

// The autostart entry's text for `program` started with `argument`.
common::Result<std::string> autostart_entry_text(const std::filesystem::path& program, std::string_view argument);
// The link handler's entry text: `program` with the link as its argument.
common::Result<std::string> link_handler_entry_text(const std::filesystem::path& program);

// `mimeapps` (the text of a mimeapps.list, possibly empty) with `mime` made
// to open with `entry` under [Default Applications]; other lines kept.
std::string with_default_application(std::string_view mimeapps, std::string_view mime, std::string_view entry);

// The autostart switch over $XDG_CONFIG_HOME/autostart.
class XdgAutostart final : public AutostartSwitch {
 public:
  XdgAutostart(std::filesystem::path program, std::string argument);
  common::Result<void> enable() override;
  common::Result<void> disable() override;
  bool is_enabled() override;
  std::filesystem::path entry_path() const;

 private:
  std::filesystem::path program_;
  std::string argument_;
};

// Writes the link handler's entry under $XDG_DATA_HOME/applications and makes
// it the default for "quarnel:" links in $XDG_CONFIG_HOME/mimeapps.list.
common::Result<void> register_link_handler(const std::filesystem::path& program);

}  // namespace quarnel::shell
