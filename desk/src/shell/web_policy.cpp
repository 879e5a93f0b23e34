#include "shell/web_policy.h"

#include <algorithm>
#include <array>

#include "common/log.h"

namespace quarnel::shell {

std::string content_security_policy(std::span<const std::string_view> script_hashes) {
  std::string csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'";
  for (const auto h : script_hashes) {
    csp += ' ';
    csp += h;
  }
  csp += "; connect-src 'self' ipc: ";
  csp += kBridgeOrigin;
  csp += "; img-src 'self' data: blob:; font-src 'self' data:";
  return csp;
}

namespace {

#define QUARNEL_ALLOW(area, op) AllowedOperation{"plugin:" area "|" op, kMainWindowLabel}

constexpr std::array kAllowList{
    // app (8)
    QUARNEL_ALLOW("app", "version"), QUARNEL_ALLOW("app", "name"), QUARNEL_ALLOW("app", "identifier"),
    QUARNEL_ALLOW("app", "bundle_type"), QUARNEL_ALLOW("app", "framework_version"),
    QUARNEL_ALLOW("app", "register_listener"), QUARNEL_ALLOW("app", "remove_listener"),
    QUARNEL_ALLOW("app", "supports_multiple_windows"),
    // event (4)
    QUARNEL_ALLOW("event", "listen"), QUARNEL_ALLOW("event", "unlisten"), QUARNEL_ALLOW("event", "emit"),
    QUARNEL_ALLOW("event", "emit_to"),
    // window (28)
    QUARNEL_ALLOW("window", "get_all_windows"), QUARNEL_ALLOW("window", "scale_factor"),
    QUARNEL_ALLOW("window", "inner_position"), QUARNEL_ALLOW("window", "outer_position"),
    QUARNEL_ALLOW("window", "inner_size"), QUARNEL_ALLOW("window", "outer_size"),
    QUARNEL_ALLOW("window", "is_fullscreen"), QUARNEL_ALLOW("window", "is_minimized"),
    QUARNEL_ALLOW("window", "is_maximized"), QUARNEL_ALLOW("window", "is_focused"),
    QUARNEL_ALLOW("window", "is_decorated"), QUARNEL_ALLOW("window", "is_resizable"),
    QUARNEL_ALLOW("window", "is_maximizable"), QUARNEL_ALLOW("window", "is_minimizable"),
    QUARNEL_ALLOW("window", "is_closable"), QUARNEL_ALLOW("window", "is_visible"),
    QUARNEL_ALLOW("window", "is_enabled"), QUARNEL_ALLOW("window", "title"),
    QUARNEL_ALLOW("window", "current_monitor"), QUARNEL_ALLOW("window", "primary_monitor"),
    QUARNEL_ALLOW("window", "monitor_from_point"), QUARNEL_ALLOW("window", "available_monitors"),
    QUARNEL_ALLOW("window", "cursor_position"), QUARNEL_ALLOW("window", "theme"),
    QUARNEL_ALLOW("window", "is_always_on_top"), QUARNEL_ALLOW("window", "activity_name"),
    QUARNEL_ALLOW("window", "scene_identifier"), QUARNEL_ALLOW("window", "internal_toggle_maximize"),
    // webview (4)
    QUARNEL_ALLOW("webview", "get_all_webviews"), QUARNEL_ALLOW("webview", "webview_position"),
    QUARNEL_ALLOW("webview", "webview_size"), QUARNEL_ALLOW("webview", "internal_toggle_devtools"),
    // image (5)
    QUARNEL_ALLOW("image", "new"), QUARNEL_ALLOW("image", "from_bytes"), QUARNEL_ALLOW("image", "from_path"),
    QUARNEL_ALLOW("image", "rgba"), QUARNEL_ALLOW("image", "size"),
    // menu (22)
    QUARNEL_ALLOW("menu", "new"), QUARNEL_ALLOW("menu", "append"), QUARNEL_ALLOW("menu", "prepend"),
    QUARNEL_ALLOW("menu", "insert"), QUARNEL_ALLOW("menu", "remove"), QUARNEL_ALLOW("menu", "remove_at"),
    QUARNEL_ALLOW("menu", "items"), QUARNEL_ALLOW("menu", "get"), QUARNEL_ALLOW("menu", "popup"),
    QUARNEL_ALLOW("menu", "create_default"), QUARNEL_ALLOW("menu", "set_as_app_menu"),
    QUARNEL_ALLOW("menu", "set_as_window_menu"), QUARNEL_ALLOW("menu", "text"), QUARNEL_ALLOW("menu", "set_text"),
    QUARNEL_ALLOW("menu", "is_enabled"), QUARNEL_ALLOW("menu", "set_enabled"),
    QUARNEL_ALLOW("menu", "set_accelerator"), QUARNEL_ALLOW("menu", "set_as_windows_menu_for_nsapp"),
    QUARNEL_ALLOW("menu", "set_as_help_menu_for_nsapp"), QUARNEL_ALLOW("menu", "is_checked"),
    QUARNEL_ALLOW("menu", "set_checked"), QUARNEL_ALLOW("menu", "set_icon"),
    // path (8)
    QUARNEL_ALLOW("path", "resolve_directory"), QUARNEL_ALLOW("path", "resolve"), QUARNEL_ALLOW("path", "normalize"),
    QUARNEL_ALLOW("path", "join"), QUARNEL_ALLOW("path", "dirname"), QUARNEL_ALLOW("path", "extname"),
    QUARNEL_ALLOW("path", "basename"), QUARNEL_ALLOW("path", "is_absolute"),
    // resources (1)
    QUARNEL_ALLOW("resources", "close"),
    // tray (12)
    QUARNEL_ALLOW("tray", "new"), QUARNEL_ALLOW("tray", "get_by_id"), QUARNEL_ALLOW("tray", "remove_by_id"),
    QUARNEL_ALLOW("tray", "set_icon"), QUARNEL_ALLOW("tray", "set_menu"), QUARNEL_ALLOW("tray", "set_tooltip"),
    QUARNEL_ALLOW("tray", "set_title"), QUARNEL_ALLOW("tray", "set_visible"),
    QUARNEL_ALLOW("tray", "set_temp_dir_path"), QUARNEL_ALLOW("tray", "set_icon_as_template"),
    QUARNEL_ALLOW("tray", "set_icon_with_as_template"), QUARNEL_ALLOW("tray", "set_show_menu_on_left_click"),
    // deep-link (1)
    QUARNEL_ALLOW("deep-link", "get_current"),
    // notification (16)
    QUARNEL_ALLOW("notification", "is_permission_granted"), QUARNEL_ALLOW("notification", "request_permission"),
    QUARNEL_ALLOW("notification", "notify"), QUARNEL_ALLOW("notification", "register_action_types"),
    QUARNEL_ALLOW("notification", "register_listener"), QUARNEL_ALLOW("notification", "cancel"),
    QUARNEL_ALLOW("notification", "get_pending"), QUARNEL_ALLOW("notification", "remove_active"),
    QUARNEL_ALLOW("notification", "get_active"), QUARNEL_ALLOW("notification", "check_permissions"),
    QUARNEL_ALLOW("notification", "show"), QUARNEL_ALLOW("notification", "batch"),
    QUARNEL_ALLOW("notification", "list_channels"), QUARNEL_ALLOW("notification", "delete_channel"),
    QUARNEL_ALLOW("notification", "create_channel"), QUARNEL_ALLOW("notification", "permission_state"),
    // autostart (3)
    QUARNEL_ALLOW("autostart", "enable"), QUARNEL_ALLOW("autostart", "disable"),
    QUARNEL_ALLOW("autostart", "is_enabled"),
    // updater (4)
    QUARNEL_ALLOW("updater", "check"), QUARNEL_ALLOW("updater", "download"), QUARNEL_ALLOW("updater", "install"),
    QUARNEL_ALLOW("updater", "download_and_install"),
    // process (2)
    QUARNEL_ALLOW("process", "exit"), QUARNEL_ALLOW("process", "restart"),
};
#undef QUARNEL_ALLOW
static_assert(kAllowList.size() == 118);

constexpr std::array<std::string_view, 14> kGrantedSets{
    "core:app:default",  "core:event:default",     "core:image:default",   "core:menu:default",
    "core:path:default", "core:resources:default", "core:tray:default",    "core:webview:default",
    "core:window:default", "deep-link:default",    "notification:default", "autostart:default",
    "updater:default",   "process:default",
};

// Window patterns are globs; '*' matches any run of characters.
bool label_matches(std::string_view pattern, std::string_view label) {
  if (pattern.empty()) return label.empty();
  if (pattern.front() == '*') {
    for (std::size_t i = 0; i <= label.size(); ++i)
      if (label_matches(pattern.substr(1), label.substr(i))) return true;
    return false;
  }
  return !label.empty() && pattern.front() == label.front() && label_matches(pattern.substr(1), label.substr(1));
}

}  // namespace

std::span<const AllowedOperation> framework_allow_list() { return kAllowList; }
std::span<const std::string_view> granted_permission_sets() { return kGrantedSets; }

PermissionAuthority::PermissionAuthority() : local_origins_{std::string(kAppSchemeOrigin)} {}

PermissionAuthority PermissionAuthority::with_local_origin(std::string origin) const {
  PermissionAuthority copy = *this;
  if (!copy.is_local_origin(origin)) copy.local_origins_.push_back(std::move(origin));
  return copy;
}

bool PermissionAuthority::is_local_origin(std::string_view origin) const {
  return std::ranges::any_of(local_origins_, [&](const std::string& o) { return o == origin; });
}

bool PermissionAuthority::is_framework_key(std::string_view command) { return command.starts_with("plugin:"); }

common::Result<void> PermissionAuthority::authorize(const CallSource& source, std::string_view command) const {
  const auto refuse = [&] {
    return common::fail(fmt::format("{} not allowed on window \"{}\" from origin {}", command, source.window,
                                    source.origin.empty() ? std::string_view("(none)") : source.origin));
  };
  if (!is_local_origin(source.origin)) return refuse();
  if (!is_framework_key(command)) {
    // The application's own commands: the main window's page alone.
    if (source.window != kMainWindowLabel) return refuse();
    return {};
  }
  for (const auto& allowed : kAllowList)
    if (allowed.key == command && label_matches(allowed.window, source.window)) return {};
  return refuse();
}

}  // namespace quarnel::shell
