#include "os/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace quarnel::os {
namespace fs = std::filesystem;
namespace {

// An empty variable counts as unset, as it would for a Windows folder variable.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

fs::path home_dir() {
  if (const char* h = env("HOME")) return h;
  return "/root";
}

fs::path xdg_dir(const char* var, const char* fallback_under_home) {
  if (const char* v = env(var)) return v;
  return home_dir() / fallback_under_home;
}

}  // namespace

fs::path program_data_root() {
  if (const char* v = env("ProgramData")) return v;
  return "/var/lib";
}

fs::path program_data_dir() { return program_data_root() / (env("ProgramData") ? "Quarnel" : "quarnel"); }

fs::path local_app_data_root() {
  if (const char* v = env("LOCALAPPDATA")) return v;
  return xdg_dir("XDG_STATE_HOME", ".local/state");
}

fs::path local_app_data_dir() { return local_app_data_root() / "Quarnel"; }

fs::path roaming_app_data() {
  if (const char* v = env("APPDATA")) return v;
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

fs::path xdg_config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
fs::path xdg_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> xdg_runtime_dir() {
  if (const char* v = env("XDG_RUNTIME_DIR")) return fs::path(v);
  return std::nullopt;
}

fs::path temp_dir() {
  if (const char* v = env("TMPDIR")) return v;
  return "/tmp";
}

fs::path hosts_file() {
  if (const char* v = env("SystemRoot")) return fs::path(v) / "System32" / "drivers" / "etc" / "hosts";
  return "/etc/hosts";
}

fs::path program_dir() {
  if (const char* v = env("QUARNEL_PROGRAM_DIR")) return v;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

std::optional<fs::path> own_executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

fs::path pipe_dir() {
  if (const char* v = env("QUARNEL_PIPE_DIR")) return v;
  return "/run/quarnel";
}

fs::path pipe_path(std::string_view role) {
  std::string name = "quarnel-";
  name += role;
  return pipe_dir() / name;
}

std::string windows_pipe_name(std::string_view role) {
  std::string name = R"(\\.\pipe\quarnel-)";
  name += role;
  return name;
}

fs::path enforcer_lock_file() { return pipe_dir() / "QuarnelEnforcerSingleton.lock"; }

}  // namespace quarnel::os
