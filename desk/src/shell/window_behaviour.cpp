#include "shell/window_behaviour.h"

#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "common/thread.h"
#include "common/atomic_file.h"
#include "shell/restore.h"

namespace quarnel::shell {
namespace fs = std::filesystem;

std::string_view tooltip_for_engine_mode(std::string_view payload) {
  std::string_view mode = payload;
  if (mode.size() >= 2 && mode.front() == '"' && mode.back() == '"') mode = mode.substr(1, mode.size() - 2);
  if (mode == "pipe") return "Quarnel — enforcing (external engine)";
  if (mode == "engine" || mode == "secure-dns") return "Quarnel — enforcing";
  if (mode == "observe" || mode == "conntrack") return "Quarnel — observing";
  return "Quarnel — demo data";
}

void surface_main_window(AppHandle& app) {
  const auto window = app.window("main");
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void on_tray_menu(AppHandle& app, std::string_view item) {
  if (item == kTrayOpenItem)
    surface_main_window(app);
  else if (item == kTrayQuitItem)
    app.exit(0);
}

void on_tray_event(AppHandle& app, const TrayEvent& event) {
  if (event.button == TrayButton::left && event.kind == TrayClickKind::release) surface_main_window(app);
}

common::Result<void> create_tray(AppHandle& app, const RgbaIcon& icon) {
  const auto windows = app.window_system();
  if (!windows) return common::fail("no window system for the tray");
  if (icon.rgba.empty() || icon.width == 0 || icon.height == 0) return common::fail(std::string(kNoTrayIcon));
  TraySpec spec;
  spec.id = kTrayId;
  spec.icon = icon;
  spec.tooltip = kTrayInitialTooltip;
  spec.menu = {{std::string(kTrayOpenItem), "Open Quarnel", true}, {std::string(kTrayQuitItem), "Quit Quarnel", true}};
  spec.menu_on_left_click = false;
  // The handlers outlive no one: the window system ends with the process.
  spec.on_menu = [&app](std::string_view item) { on_tray_menu(app, item); };
  spec.on_event = [&app](const TrayEvent& e) { on_tray_event(app, e); };
  return windows->create_tray(std::move(spec));
}

void on_engine_mode(AppHandle& app, std::string_view payload) {
  const auto windows = app.window_system();
  if (!windows) return;
  (void)windows->set_tray_tooltip(kTrayId, tooltip_for_engine_mode(payload));
}

void listen_engine_mode(AppHandle& app) {
  app.events().listen("engine-mode", [&app](std::string_view payload) { on_engine_mode(app, payload); });
}

void on_close_requested(AppHandle& app, AppWindow& window) {
  // With no tray showing the icon, a hidden window could never come back:
  // the close does what it does for a window without a tray.
  const auto windows = app.window_system();
  if (!windows || !windows->tray_shown(kTrayId)) {
    (void)window.minimize();
    LOG_INFO(kSetupTarget, "no tray icon to bring the window back — minimised instead of hidden");
    return;
  }
  (void)window.hide();
  const auto dir = app.app_data_dir();
  if (!dir) return;
  const fs::path marker = *dir / kCloseNoticeMarker;
  std::error_code ec;
  if (fs::exists(marker, ec) || ec) return;
  fs::create_directories(*dir, ec);
  // A failed write lets the notice come again at the next close.
  (void)common::write_file_atomic(marker, std::string_view("1"));
  if (const auto notifier = app.notifier()) (void)notifier->notify(kCloseNoticeTitle, kCloseNoticeBody);
}

void install_close_handler(AppHandle& app, const std::shared_ptr<AppWindow>& window) {
  std::weak_ptr<AppWindow> weak = window;
  window->on_close_requested([&app, weak] {
    if (const auto w = weak.lock()) on_close_requested(app, *w);
  });
}

bool tray_icon_shown(AppHandle& app) {
  const auto windows = app.window_system();
  if (!windows) return false;
  auto answer = std::make_shared<std::promise<bool>>();
  auto shown = answer->get_future();
  windows->post([windows, answer] { answer->set_value(windows->tray_shown(kTrayId)); });
  if (shown.wait_for(std::chrono::seconds(1)) != std::future_status::ready) return false;
  return shown.get();
}

void run_window_show(AppWindow& window, bool minimized, std::chrono::milliseconds delay,
                     const std::function<bool()>& tray_shown, std::chrono::milliseconds tray_wait) {
  std::this_thread::sleep_for(delay);
  if (minimized) {
    const auto until = std::chrono::steady_clock::now() + tray_wait;
    bool shown = tray_shown();
    while (!shown && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      shown = tray_shown();
    }
    if (shown) {
      (void)window.hide();
      LOG_INFO(kSetupTarget, "autostart launch — started hidden in tray");
      return;
    }
    // Hidden, nothing could bring it back: minimised, as a close does,
    // and maximised beneath, as the operator finds it when it comes back.
    (void)window.maximize();
    (void)window.minimize();
    LOG_INFO(kSetupTarget, "autostart launch — no tray icon to bring the window back: started minimised");
    return;
  }
  if (auto r = window.maximize(); r)
    LOG_INFO(kSetupTarget, "window maximized");
  else
    LOG_WARN(kSetupTarget, "maximize failed: {}", r.error().full_text());
}

void spawn_window_show(AppHandle& app, std::shared_ptr<AppWindow> window, bool minimized) {
  common::spawn_named("window-show", [&app, window = std::move(window), minimized] {
    run_window_show(*window, minimized, kWindowShowDelay, [&app] { return tray_icon_shown(app); });
  }).detach();
}

void apply_autostart_default(AppHandle& app) {
  const auto dir = app.app_data_dir();
  if (!dir) return;
  const fs::path marker = *dir / kAutostartMarker;
  std::error_code ec;
  if (fs::exists(marker, ec) || ec) return;
  if (const auto autostart = app.autostart()) (void)autostart->enable();
  fs::create_directories(*dir, ec);
  (void)common::write_file_atomic(marker, std::string_view("1"));
}

common::Result<void> setup_tray_and_window(AppHandle& app, const RgbaIcon& icon, bool minimized) {
  if (auto tray = create_tray(app, icon); !tray) return tray;
  listen_engine_mode(app);
  if (const auto window = app.window("main")) {
    install_close_handler(app, window);
    spawn_window_show(app, window, minimized);
  } else {
    LOG_WARN(kSetupTarget, "get_webview_window(\"main\") returned None at setup");
  }
  apply_autostart_default(app);
  return {};
}

}  // namespace quarnel::shell
