// The application context the desktop framework is started with: the
// application's identity, its one window, where the page comes from, the
// plugin settings, the content security policy and permission authority,
// the embedded asset table and the default window icon.
//
// Every value is fixed when the program is built; nothing is read from disk.
// `build_app_context` is called once at start-up with the asset table. A
// development build (QUARNEL_UI_DEV_SERVER) loads the page from the local
// development server instead; a release build never contacts it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/asset_table.h"
#include "shell/web_policy.h"

namespace quarnel::shell {

inline constexpr std::string_view kProductName = "Quarnel";
inline constexpr std::string_view kPackageName = "quarnel-desk";
inline constexpr std::string_view kPackageDescription = "Quarnel — operator-grade host firewall for Windows.";
inline constexpr std::string_view kDevServerUrl = "http://localhost:5182";
inline constexpr std::string_view kUpdateEndpoint = "https://updates.quarnel.net/updates/stable/latest.json";
// The updater's minisign public key (the Base64 text of the two-line key
// file, key id AA52B4E3D7C2323C). Its secret half signs releases and never
// enters this tree.
inline constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUE1MkI0RTNEN0MyMzIzQwpSV1E4TXNMWDQ3UlNxaDg3RTFob3JTRmttUmhH"
    "bXJyb3UxV29Rc1B3NnNiQVd2R0RKOGdXdVp5Swo=";

struct SemVer {
  std::uint32_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};
common::Result<SemVer> parse_semver(std::string_view text);

struct LogicalSize {
  double width = 0, height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// Where a window's page comes from.
struct WindowContent {
  enum class Kind : std::uint8_t { embedded, dev_server } kind = Kind::embedded;
  std::string location;  // "index.html", or the development server's URL
  bool operator==(const WindowContent&) const = default;
};

// The attributes this application sets; the rest are the framework's defaults.
struct WindowDefinition {
  std::string label;
  std::string title;
  WindowContent content;
  bool create_at_start = true;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
  bool centered = false, maximized = false, visible = true, focused = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true, decorated = true, shadow = true;
  bool fullscreen = false, transparent = false, always_on_top = false, always_on_bottom = false,
       visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false, hidden_title = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false, browser_extensions = false, incognito = false, https_scheme = false;
  bool link_previews = true, general_autofill = true;
  bool operator==(const WindowDefinition&) const = default;
};

// The default window icon: raw RGBA rows.
struct RgbaIcon {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;
};
// The 32 x 32 image of icons/icon.ico, decoded at build time.
RgbaIcon default_window_icon();

struct AppContext {
  std::string product_name;
  std::string version_text;
  SemVer version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::vector<std::string> package_authors;
  std::vector<WindowDefinition> windows;
  bool global_bridge_object = false;
  std::string dist_dir;  // where the page was built from, relative to the project folder
  std::optional<std::string> dev_url;
  std::vector<std::string> bundle_icons;
  std::string licence_file;
  std::map<std::string, std::string> plugin_settings;  // plugin name -> JSON text
  std::string content_security_policy;  // the configured text, without hashes
  PermissionAuthority authority;
  const AssetTable* assets = nullptr;
  RgbaIcon default_icon;
};

// Whether this build loads the page from the development server.
bool dev_server_build();

common::Result<AppContext> build_app_context(const AssetTable& assets);

}  // namespace quarnel::shell
