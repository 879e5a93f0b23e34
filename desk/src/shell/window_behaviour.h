// The tray, the main window's behaviour and the autostart default: what the
// set-up wires before anything else.
//
// The application lives in the notification area: a tray icon whose tooltip
// tells the current engine mode and a two-item menu ("open", "quit"), and a
// main window that hides instead of closing. The first close shows a notice
// once (marker "close-to-tray-notice"). With no tray showing the icon (none
// on the display), a close minimises the window instead: hidden, nothing
// could bring it back; an autostart launch ("--minimized") starts it
// minimised then, for the same reason. Autostart is switched on once by default (marker
// "autostart-defaulted"), so an operator's later "off" is
// never overridden. Every piece works on the small interfaces of app_host.h,
// so the same code drives the GTK window and the tests' stand-ins.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "shell/app_host.h"

namespace quarnel::shell {

inline constexpr std::string_view kTrayId = "quarnel-tray";
inline constexpr std::string_view kTrayInitialTooltip = "Quarnel — protecting this device";
inline constexpr std::string_view kTrayOpenItem = "open";
inline constexpr std::string_view kTrayQuitItem = "quit";
inline constexpr std::string_view kNoTrayIcon = "no bundled window icon for tray";
inline constexpr std::string_view kCloseNoticeMarker = "close-to-tray-notice";
inline constexpr std::string_view kAutostartMarker = "autostart-defaulted";
inline constexpr std::string_view kCloseNoticeTitle = "Quarnel is still running";
inline constexpr std::string_view kCloseNoticeBody =
    "Quarnel keeps protecting this device from the tray. Right-click the tray icon to open it or quit.";
inline constexpr std::string_view kMinimizedArg = "--minimized";
inline constexpr std::chrono::milliseconds kWindowShowDelay{120};
// How long a "--minimized" start waits for a tray to show its icon (an
// XEmbed tray embeds it a moment after the set-up) before it minimises the
// window instead of hiding it.
inline constexpr std::chrono::milliseconds kTrayShowWait{2000};

// The tooltip for an "engine-mode" payload (its surrounding quotes removed).
std::string_view tooltip_for_engine_mode(std::string_view payload);

// Shows, unminimises and focuses window "main"; failures and a missing
// window are ignored.
void surface_main_window(AppHandle& app);

// The tray menu and icon; the error stops the set-up.
common::Result<void> create_tray(AppHandle& app, const RgbaIcon& icon);
// The tray's handlers, also driven directly by tests.
void on_tray_menu(AppHandle& app, std::string_view item);
void on_tray_event(AppHandle& app, const TrayEvent& event);

void listen_engine_mode(AppHandle& app);
void on_engine_mode(AppHandle& app, std::string_view payload);

// Registers `on_close_requested` on `window`.
void install_close_handler(AppHandle& app, const std::shared_ptr<AppWindow>& window);
void on_close_requested(AppHandle& app, AppWindow& window);

// Whether a tray shows the icon, asked on the event loop from another
// thread; false when the loop does not answer within a second.
bool tray_icon_shown(AppHandle& app);

// The body of "window-show": after `delay`, maximises the window, or, for an
// autostart launch (minimized), hides it once `tray_shown` answers true
// within `tray_wait`, else maximises and minimises it; logs which.
void run_window_show(AppWindow& window, bool minimized, std::chrono::milliseconds delay,
                     const std::function<bool()>& tray_shown, std::chrono::milliseconds tray_wait = kTrayShowWait);
// Starts the detached thread "window-show"; it holds the window until it ends.
void spawn_window_show(AppHandle& app, std::shared_ptr<AppWindow> window, bool minimized);

// Switches autostart on the first time only.
void apply_autostart_default(AppHandle& app);

// The set-up's step 3 in order: tray (its error returned), the "engine-mode"
// listener, the main window's close handler and "window-show" (a warning
// when there is no window), the autostart default.
common::Result<void> setup_tray_and_window(AppHandle& app, const RgbaIcon& icon, bool minimized);

}  // namespace quarnel::shell
