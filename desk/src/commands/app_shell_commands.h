// The commands that act on the desktop application itself rather than on
// the firewall: bring the main window forward, start the program again with
// administrator rights, zoom the page, open the licence notices, switch
// launch at login, and pin the data source the next start uses.
//
// None of them touches the shared state. The relaunch helper and the
// notices viewer are started from argument vectors and never waited for;
// the pin is one name in "data-source.pin" of the application's own data
// directory, written whole through a temporary file.
#pragma once

#include <string>
#include <string_view>

#include "commands/dispatcher.h"

namespace quarnel::state {
struct SetAutostartArgs;
struct SetPinnedDataSourceArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

inline constexpr double kMinAppZoom = 0.5;
inline constexpr double kMaxAppZoom = 2.0;
inline constexpr std::string_view kNoticesFileName = "THIRD_PARTY_LICENSES.txt";

// The helper script that waits for process `pid` to end and starts `exe`
// with the elevation prompt, or without it when elevation is refused; every
// single quote of `exe` is doubled so it stays inside its quoted string.
std::string relaunch_script(std::string_view exe, unsigned long pid);

CommandAnswer handle_surface_window(CommandHost& host, const Invocation& call);
CommandAnswer handle_relaunch_elevated(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_app_zoom(CommandHost& host, const Invocation& call);
CommandAnswer handle_open_third_party_licenses(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_autostart(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_autostart(CommandHost& host, state::SetAutostartArgs args);
CommandAnswer handle_get_pinned_data_source(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_pinned_data_source(CommandHost& host, state::SetPinnedDataSourceArgs args);

}  // namespace quarnel::commands
