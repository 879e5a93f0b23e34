// Where the Windows folders and names of the product live on Linux.
//
// This is the one place that maps them; every other module asks here. Each
// location can be moved by an environment variable so tests run entirely in
// temporary directories and never touch the real system folders:
//
//   %ProgramData%\Quarnel      $ProgramData/Quarnel, else /var/lib/quarnel
//   %LOCALAPPDATA%\Quarnel     $LOCALAPPDATA/Quarnel, else $XDG_STATE_HOME/Quarnel
//                              (XDG default ~/.local/state)
//   %APPDATA%                  $APPDATA, else $XDG_CONFIG_HOME (default ~/.config)
//   %TEMP%                     $TMPDIR, else /tmp
//   hosts file                 $SystemRoot/System32/drivers/etc/hosts, else /etc/hosts
//   program directory          directory of /proc/self/exe ($QUARNEL_PROGRAM_DIR overrides)
//   \\.\pipe\quarnel-<role>    <pipe dir>/quarnel-<role>, pipe dir $QUARNEL_PIPE_DIR or /run/quarnel
//   Global\QuarnelEnforcerSingleton   <pipe dir>/QuarnelEnforcerSingleton.lock
//
// Values are read on every call, so a test may change the environment between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::os {

std::filesystem::path program_data_dir();   // %ProgramData%\Quarnel
std::filesystem::path local_app_data_dir(); // %LOCALAPPDATA%\Quarnel
// The folders the two above lie in ($ProgramData or /var/lib; $LOCALAPPDATA
// or the XDG state home): given by the system or the operator, so trusted
// as they are, while everything below them is checked (os/trusted_path.h).
std::filesystem::path program_data_root();
std::filesystem::path local_app_data_root();
std::filesystem::path roaming_app_data();   // %APPDATA%
std::filesystem::path temp_dir();           // %TEMP%
std::filesystem::path hosts_file();         // %SystemRoot%\System32\drivers\etc\hosts
std::filesystem::path program_dir();        // folder of the running program
// Full path of the running program's image as the system reports it, or
// nothing when it cannot be read.
std::optional<std::filesystem::path> own_executable_path();
std::filesystem::path pipe_dir();
// Socket path of the pipe whose Windows name is \\.\pipe\quarnel-<role>.
std::filesystem::path pipe_path(std::string_view role);
// The Windows name of a pipe, for messages: "\\.\pipe\quarnel-<role>".
std::string windows_pipe_name(std::string_view role);
std::filesystem::path enforcer_lock_file();
// The desktop's own per-user folders (no Windows counterpart): the XDG
// config and data homes, and the runtime directory ($XDG_RUNTIME_DIR; none
// when unset, since its stand-ins are not private to the user).
std::filesystem::path xdg_config_home();
std::filesystem::path xdg_data_home();
std::optional<std::filesystem::path> xdg_runtime_dir();

}  // namespace quarnel::os
