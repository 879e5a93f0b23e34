// The application host: what a desktop framework gives the shell, built here
// so the desktop runs with or without a window.
//
// The host carries the managed state (the shared EngineState), the invoke
// handler through which the user interface calls its named commands, the
// set-up closure run once before the event loop, the run-event handler, the
// per-user application data directory and the resource directory, the
// window lookup, the exit request and the plugins in the order the shell
// registers them. A plugin whose component is not in this build is a named
// seam that says so once, at error level.
//
// Without a display this is the headless backend: there is no window
// (window lookup answers none). With one, the window system the shell
// installs (GTK) creates the windows and runs the event loop. Events for the user interface go into a bounded event hub, which
// the page servers of other components (a loopback server, a window) drain;
// when nobody drains it, the oldest events are dropped and counted, so an
// emitter never waits and memory stays bounded. The event loop looks for an
// exit request about every 100 ms; exit_signals.h turns SIGINT, SIGTERM and
// SIGHUP into one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <map>

#include "commands/dispatcher.h"
#include "common/poison_lock.h"
#include "common/result.h"
#include "shell/app_context.h"
#include "state/ui_events.h"

namespace quarnel::shell {

struct UpdaterPluginConfig;

inline constexpr std::size_t kEventHubCapacity = 4096;
inline constexpr std::string_view kShellLogTarget = "shell";
// The framework's application identifier: the per-user data directory's name.
inline constexpr std::string_view kAppIdentifier = "net.quarnel.desk";

struct UiEvent {
  std::string name;
  std::string payload;  // JSON text
};

// Bounded, drop-oldest queue of user-interface events. Application-wide
// listeners (the shell's own, such as the tray's "engine-mode" listener) see
// every event of their name on the emitting thread, after it is queued.
class EventHub final : public state::UiEventSink {
 public:
  using Listener = std::function<void(std::string_view payload)>;
  explicit EventHub(std::size_t capacity = kEventHubCapacity) : capacity_(capacity) {}
  common::Result<void> emit(std::string_view event, std::string_view payload) override;
  void listen(std::string event, Listener listener);
  // The oldest event, waiting up to `timeout` for one.
  std::optional<UiEvent> pop(std::chrono::milliseconds timeout);
  std::vector<UiEvent> drain();
  std::size_t size() const;
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<UiEvent> queue_;
  std::atomic<std::uint64_t> dropped_{0};
  mutable std::mutex listeners_mu_;
  std::multimap<std::string, Listener, std::less<>> listeners_;
};

// A window of the window system. Every call may come from any thread; the
// window system carries it out on its event loop.
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual std::string_view label() const = 0;
  virtual common::Result<void> show() = 0;
  virtual common::Result<void> hide() = 0;
  virtual common::Result<void> unminimize() = 0;
  virtual common::Result<void> set_focus() = 0;
  virtual common::Result<void> maximize() = 0;
  // Iconifies it, where a window manager does that.
  virtual common::Result<void> minimize() = 0;
  // The zoom factor of the window's web view (1.0: as laid out).
  virtual common::Result<void> set_zoom(double factor) = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_maximized() const = 0;
  // The close request's handler, run on the event loop. With one set the
  // window never closes by itself: the handler decides (it hides).
  virtual void on_close_requested(std::function<void()> handler) = 0;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};
enum class TrayButton : std::uint8_t { left, middle, right };
enum class TrayClickKind : std::uint8_t { press, release, double_click, move };
struct TrayEvent {
  TrayButton button = TrayButton::left;
  TrayClickKind kind = TrayClickKind::release;
};
struct TraySpec {
  std::string id;
  RgbaIcon icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(std::string_view item)> on_menu;  // on the event loop
  std::function<void(const TrayEvent&)> on_event;      // on the event loop
};

class AppHandle;

// What a desktop offers beyond the headless host: windows, a tray, an
// event loop of its own.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual std::shared_ptr<AppWindow> window(std::string_view label) = 0;
  // Every window, in creation order.
  virtual std::vector<std::shared_ptr<AppWindow>> windows() = 0;
  virtual common::Result<void> create_tray(TraySpec spec) = 0;
  // False when no tray icon has that id.
  virtual bool set_tray_tooltip(std::string_view id, std::string_view text) = 0;
  // Whether a tray host shows the icon now (false with no such icon, or
  // with no tray on the display: nothing could bring a hidden window back).
  // Asked on the event loop.
  virtual bool tray_shown(std::string_view id) = 0;
  // Runs `fn` on the event loop.
  virtual void post(std::function<void()> fn) = 0;
  // Runs the event loop until `poll` answers true; `poll` runs on the loop
  // about every 100 ms.
  virtual void run_loop(const std::function<bool()>& poll) = 0;
};

// The notification plugin.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual common::Result<void> notify(std::string_view title, std::string_view body) = 0;
};

// The autostart plugin.
class AutostartSwitch {
 public:
  virtual ~AutostartSwitch() = default;
  virtual common::Result<void> enable() = 0;
  virtual common::Result<void> disable() = 0;
  virtual bool is_enabled() = 0;
};

enum class RunEvent : std::uint8_t { Ready, ExitRequested, Exit };

// The handle given to the set-up and to everything that emits or exits.
class AppHandle {
 public:
  AppHandle();
  EventHub& events() { return events_; }
  common::Result<void> emit(std::string_view event, std::string_view payload) { return events_.emit(event, payload); }
  // Asks the event loop to end with `code`; the first request wins.
  void exit(int code);
  bool exit_requested() const { return exit_code_.load() >= 0; }
  // The requested exit code, waiting up to `timeout`; none when none came.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  // The framework's per-user application data directory: <APPDATA>/<identifier>.
  std::optional<std::filesystem::path> app_data_dir() const;
  // Where the program's resources are: its own directory.
  std::filesystem::path resource_dir() const;
  // A window by label; null in the headless backend.
  std::shared_ptr<AppWindow> window(std::string_view label) const;
  // Every window; none in the headless backend.
  std::vector<std::shared_ptr<AppWindow>> windows() const;
  bool headless() const { return headless_; }
  // The window system, when one runs (set before the set-up).
  std::shared_ptr<WindowSystem> window_system() const { return plugins_.lock()->windows; }
  void set_window_system(std::shared_ptr<WindowSystem> windows) { plugins_.lock()->windows = std::move(windows); }
  std::shared_ptr<Notifier> notifier() const { return plugins_.lock()->notifier; }
  void set_notifier(std::shared_ptr<Notifier> n) { plugins_.lock()->notifier = std::move(n); }
  std::shared_ptr<AutostartSwitch> autostart() const { return plugins_.lock()->autostart; }
  void set_autostart(std::shared_ptr<AutostartSwitch> a) { plugins_.lock()->autostart = std::move(a); }
  // The process plugin's relaunch: the exit path runs as for an exit, then
  // the program starts itself again.
  void restart() {
    restart_.store(true);
    exit(0);
  }
  bool restart_requested() const { return restart_.load(); }

  // The "updater" plugin's configuration, set when the plugin starts; none
  // while it has not.
  void set_updater(std::shared_ptr<const UpdaterPluginConfig> config) { updater_.store(std::move(config)); }
  std::shared_ptr<const UpdaterPluginConfig> updater() const { return updater_.load(); }

 private:
  EventHub events_;
  std::atomic<std::shared_ptr<const UpdaterPluginConfig>> updater_;
  // Read from many threads at once: behind a lock (libstdc++ 12's atomic
  // shared pointer trips the sanitizers under concurrent loads).
  struct Plugins {
    std::shared_ptr<WindowSystem> windows;
    std::shared_ptr<Notifier> notifier;
    std::shared_ptr<AutostartSwitch> autostart;
  };
  mutable common::PoisonMutex<Plugins> plugins_;
  std::atomic<bool> restart_{false};
  std::atomic<int> exit_code_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool headless_ = true;
};

// True when neither DISPLAY nor WAYLAND_DISPLAY is set.
bool display_absent();

class AppHost {
 public:
  using InvokeHandler = std::function<bool(std::string_view command, std::string_view payload, commands::CommandReply)>;
  using SetupFn = std::function<common::Result<void>(const std::shared_ptr<AppHandle>&)>;
  using RunEventFn = std::function<void(AppHandle&, RunEvent)>;
  // A plugin's start; null: the plugin is not in this build.
  using PluginInit = std::function<void(AppHandle&)>;

  AppHost();
  AppHost& plugin(std::string name, PluginInit init);
  AppHost& manage(std::shared_ptr<void> state);
  AppHost& invoke_handler(InvokeHandler handler);
  AppHost& setup(SetupFn fn);
  // Makes the window system when a display exists (after the plugins,
  // before the set-up); an error leaves the program headless.
  using WindowSystemFactory = std::function<common::Result<std::shared_ptr<WindowSystem>>(AppHandle&)>;
  AppHost& window_system(WindowSystemFactory factory);

  // Starts the plugins in order, runs the set-up, then waits for the exit
  // request (SIGINT, SIGTERM or exit()), telling `on_event` Ready,
  // ExitRequested and Exit. Returns the exit code, or the set-up's error.
  common::Result<int> run(const RunEventFn& on_event);

  // The user interface's command call: the invoke handler's answer, or the
  // framework's "not found" rejection.
  commands::CommandAnswer invoke(std::string_view command, std::string_view payload);
  // The same without waiting: false (and `reply` never called) for an
  // unknown name.
  bool dispatch(std::string_view command, std::string_view payload, commands::CommandReply reply);

  const std::shared_ptr<AppHandle>& handle() const { return handle_; }
  const std::vector<std::string>& plugin_names() const { return plugin_names_; }

 private:
  std::shared_ptr<AppHandle> handle_;
  std::shared_ptr<void> managed_;
  InvokeHandler invoke_;
  SetupFn setup_;
  WindowSystemFactory window_factory_;
  std::vector<std::pair<std::string, PluginInit>> plugins_;
  std::vector<std::string> plugin_names_;
};

}  // namespace quarnel::shell
