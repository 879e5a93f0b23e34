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
// This is the headless backend: there is no window (window lookup answers
// none). Events for the user interface go into a bounded event hub, which
// the page servers of other components (a loopback server, a window) drain;
// when nobody drains it, the oldest events are dropped and counted, so an
// emitter never waits and memory stays bounded. SIGINT, SIGTERM and SIGHUP
// become the exit request: the process blocks them before its first thread
// starts (block_exit_signals) and the event loop waits for them. SIGPIPE is
// ignored, so a closed standard output or error never ends the process.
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

#include "commands/dispatcher.h"
#include "common/result.h"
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

// Bounded, drop-oldest queue of user-interface events.
class EventHub final : public state::UiEventSink {
 public:
  explicit EventHub(std::size_t capacity = kEventHubCapacity) : capacity_(capacity) {}
  common::Result<void> emit(std::string_view event, std::string_view payload) override;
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
  // A window by label; none in the headless backend.
  std::optional<std::string> window(std::string_view label) const;
  bool headless() const { return headless_; }

  // The "updater" plugin's configuration, set when the plugin starts; none
  // while it has not.
  void set_updater(std::shared_ptr<const UpdaterPluginConfig> config) { updater_.store(std::move(config)); }
  std::shared_ptr<const UpdaterPluginConfig> updater() const { return updater_.load(); }

 private:
  EventHub events_;
  std::atomic<std::shared_ptr<const UpdaterPluginConfig>> updater_;
  std::atomic<int> exit_code_{-1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool headless_ = true;
};

// True when neither DISPLAY nor WAYLAND_DISPLAY is set.
bool display_absent();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread
// it starts afterwards, so that only the event loop takes them, and ignores
// SIGPIPE process-wide.
void block_exit_signals();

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
  std::vector<std::pair<std::string, PluginInit>> plugins_;
  std::vector<std::string> plugin_names_;
};

}  // namespace quarnel::shell
