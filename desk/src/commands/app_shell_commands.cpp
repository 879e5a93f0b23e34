#include "commands/app_shell_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "commands/command_json.h"
#include "common/atomic_file.h"
#include "common/ascii.h"
#include "common/utf8.h"
#include "state/data_dir.h"

namespace quarnel::commands {
namespace {

namespace fs = std::filesystem;

std::string doubled_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace

std::string relaunch_script(std::string_view exe, unsigned long pid) {
  const std::string quoted = doubled_quotes(exe);
  return fmt::format(
      "Wait-Process -Id {} -ErrorAction SilentlyContinue; try {{ Start-Process -FilePath '{}' -Verb RunAs "
      "-ErrorAction Stop }} catch {{ Start-Process -FilePath '{}' }}",
      pid, quoted, quoted);
}

CommandAnswer handle_surface_window(CommandHost& host, const Invocation&) {
  // Each step is worth trying even when the one before failed.
  if (const auto window = host.window("main")) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
  }
  return json_null();
}

CommandAnswer handle_relaunch_elevated(CommandHost& host, const Invocation&) {
  auto exe = host.executable_path();
  if (!exe) return std::unexpected("could not resolve exe path: " + os_error_text(exe.error()));
  const std::string script = relaunch_script(common::utf8_lossy(exe->native()), static_cast<unsigned long>(::getpid()));
  // An argument vector: the script is one argument, never a shell line.
  if (auto started = host.launcher().start({"powershell", "-NoProfile", "-WindowStyle", "Hidden", "-Command", script});
      !started) {
    return std::unexpected("could not spawn relaunch helper: " + os_error_text(started.error()));
  }
  host.request_exit(0);
  return json_null();
}

CommandAnswer handle_set_app_zoom(CommandHost& host, const Invocation& call) {
  auto factor = read_key_value<double>(call, ArgKey::factor);
  if (!factor) return std::unexpected(std::move(factor.error()));
  const double zoom = std::clamp(*factor, kMinAppZoom, kMaxAppZoom);
  for (const auto& window : host.webview_windows()) {
    if (auto set = window->set_zoom(zoom); !set) return std::unexpected(set.error().full_text());
  }
  return json_null();
}

CommandAnswer handle_open_third_party_licenses(CommandHost& host, const Invocation&) {
  auto dir = host.resource_dir();
  if (!dir) return std::unexpected("resource dir unavailable: " + dir.error().full_text());
  const fs::path notices = *dir / kNoticesFileName;
  std::error_code ec;
  if (!fs::exists(notices, ec)) return std::unexpected("notices file not found at " + notices.string());
  if (auto opened = os::open_with_default_program(host.launcher(), notices); !opened)
    return std::unexpected("open failed: " + os_error_text(opened.error()));
  return json_string(common::utf8_lossy(notices.native()));
}

CommandAnswer handle_get_autostart(CommandHost& host, const Invocation&) {
  const auto autostart = host.autostart();
  if (!autostart) return std::string("false");
  const auto enabled = autostart->is_enabled();
  return std::string(enabled && *enabled ? "true" : "false");
}

CommandAnswer handle_set_autostart(CommandHost& host, state::SetAutostartArgs args) {
  const auto autostart = host.autostart();
  if (!autostart) return std::unexpected(std::string("launch at login is not available in this run"));
  if (args.enabled) {
    if (auto on = autostart->enable(); !on) return std::unexpected(on.error().full_text());
    return json_null();
  }
  if (auto off = autostart->disable(); !off) {
    // Nothing registered is what was asked for.
    const auto still = autostart->is_enabled();
    if (!still || *still) return std::unexpected(off.error().full_text());
  }
  return json_null();
}

CommandAnswer handle_get_pinned_data_source(CommandHost& host, const Invocation&) {
  auto dir = host.app_data_dir();
  const auto pinned = state::load_pinned_data_source(dir ? std::optional<fs::path>(*dir) : std::nullopt);
  return json_string(pinned ? std::string_view(*pinned) : std::string_view("auto"));
}

CommandAnswer handle_set_pinned_data_source(CommandHost& host, state::SetPinnedDataSourceArgs args) {
  auto dir = host.app_data_dir();
  const auto pin = state::data_source_pin_path(dir ? std::optional<fs::path>(*dir) : std::nullopt);
  if (!pin) return std::unexpected(std::string("config dir unavailable"));
  const std::string source = common::ascii_lowercase(common::trim_unicode_space(args.source));
  if (source == "auto") {
    if (::unlink(pin->c_str()) != 0 && errno != ENOENT)
      return std::unexpected("could not clear pin: " + std::error_code(errno, std::system_category()).message());
    return json_null();
  }
  const auto name = state::normalize_data_source_name(source);
  if (!name) {
    return std::unexpected("unknown data source '" + common::quoted_excerpt(source) +
                           "' \u2014 expected auto | engine | conntrack | observe | synth");
  }
  std::error_code ec;
  fs::create_directories(pin->parent_path(), ec);
  if (ec) return std::unexpected("could not create config dir: " + ec.message());
  if (auto written = common::write_file_atomic(*pin, *name); !written)
    return std::unexpected("could not write pin: " + os_error_text(written.error()));
  return json_null();
}

}  // namespace quarnel::commands
