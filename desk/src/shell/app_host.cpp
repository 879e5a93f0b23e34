#include "shell/app_host.h"

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/log.h"
#include "os/paths.h"

namespace quarnel::shell {

// ---- event hub ---------------------------------------------------------------

common::Result<void> EventHub::emit(std::string_view event, std::string_view payload) {
  bool was_empty = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    was_empty = queue_.empty();
    queue_.push_back(UiEvent{std::string(event), std::string(payload)});
  }
  // A taker sleeps only on an empty queue, so only the first event after one
  // needs to wake it: at tens of thousands of events a second, a wake per
  // event cost the telemetry reader more CPU than reading them. A taker that
  // leaves events behind passes the wake on (see pop).
  if (was_empty) cv_.notify_one();
  std::vector<Listener> targets;
  {
    std::lock_guard lock(listeners_mu_);
    for (auto [it, end] = listeners_.equal_range(event); it != end; ++it) targets.push_back(it->second);
  }
  for (const auto& l : targets) l(payload);
  return {};
}

void EventHub::listen(std::string event, Listener listener) {
  std::lock_guard lock(listeners_mu_);
  listeners_.emplace(std::move(event), std::move(listener));
}

std::optional<UiEvent> EventHub::pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
  UiEvent event = std::move(queue_.front());
  queue_.pop_front();
  const bool more = !queue_.empty();
  lock.unlock();
  if (more) cv_.notify_one();
  return event;
}

std::vector<UiEvent> EventHub::drain() {
  std::lock_guard lock(mu_);
  std::vector<UiEvent> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

std::size_t EventHub::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// ---- handle --------------------------------------------------------------------

AppHandle::AppHandle() : headless_(display_absent()) {}

void AppHandle::exit(int code) {
  if (code < 0) code = 1;
  int none = -1;
  if (exit_code_.compare_exchange_strong(none, code)) {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
}

std::optional<int> AppHandle::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return exit_code_.load() >= 0; });
  const int code = exit_code_.load();
  if (code < 0) return std::nullopt;
  return code;
}

std::optional<std::filesystem::path> AppHandle::app_data_dir() const {
  const auto roaming = os::roaming_app_data();
  if (roaming.empty()) return std::nullopt;
  return roaming / kAppIdentifier;
}

std::filesystem::path AppHandle::resource_dir() const { return os::program_dir(); }

std::shared_ptr<AppWindow> AppHandle::window(std::string_view label) const {
  const auto windows = window_system();
  return windows ? windows->window(label) : nullptr;
}

std::vector<std::shared_ptr<AppWindow>> AppHandle::windows() const {
  const auto system = window_system();
  return system ? system->windows() : std::vector<std::shared_ptr<AppWindow>>{};
}

bool display_absent() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x == nullptr || *x == '\0') && (w == nullptr || *w == '\0');
}

// ---- host ------------------------------------------------------------------------

AppHost::AppHost() : handle_(std::make_shared<AppHandle>()) {}

AppHost& AppHost::plugin(std::string name, PluginInit init) {
  plugin_names_.push_back(name);
  plugins_.emplace_back(std::move(name), std::move(init));
  return *this;
}

AppHost& AppHost::manage(std::shared_ptr<void> state) {
  managed_ = std::move(state);
  return *this;
}

AppHost& AppHost::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

AppHost& AppHost::window_system(WindowSystemFactory factory) {
  window_factory_ = std::move(factory);
  return *this;
}

AppHost& AppHost::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}

commands::CommandAnswer AppHost::invoke(std::string_view command, std::string_view payload) {
  if (!invoke_) return std::unexpected(commands::command_not_found(command));
  auto promise = std::make_shared<std::promise<commands::CommandAnswer>>();
  auto answer = promise->get_future();
  if (!invoke_(command, payload, [promise](commands::CommandAnswer a) { promise->set_value(std::move(a)); }))
    return std::unexpected(commands::command_not_found(command));
  return answer.get();
}

bool AppHost::dispatch(std::string_view command, std::string_view payload, commands::CommandReply reply) {
  if (!invoke_) return false;
  return invoke_(command, payload, std::move(reply));
}

common::Result<int> AppHost::run(const RunEventFn& on_event) {
  for (auto& [name, init] : plugins_) {
    if (init)
      init(*handle_);
    else
      LOG_ERROR(kShellLogTarget, "plugin {} is not part of this build — it does not run", name);
  }
  if (window_factory_ && !handle_->headless()) {
    auto windows = window_factory_(*handle_);
    if (windows)
      handle_->set_window_system(std::move(*windows));
    else
      LOG_WARN(kShellLogTarget, "no window system ({}); running headless", windows.error().full_text());
  }
  if (setup_) {
    if (auto r = setup_(handle_); !r) return std::unexpected(r.error());
  }
  if (on_event) on_event(*handle_, RunEvent::Ready);

  // The exit signals become an exit request on a thread of their own
  // (exit_signals.h); the event loop looks about every 100 ms.
  const auto poll = [&] { return handle_->exit_requested(); };
  if (const auto windows = handle_->window_system()) {
    windows->run_loop(poll);
  } else {
    while (!poll()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (on_event) on_event(*handle_, RunEvent::ExitRequested);
  const int code = handle_->wait_exit(std::chrono::milliseconds(0)).value_or(0);
  if (on_event) on_event(*handle_, RunEvent::Exit);
  return code;
}

}  // namespace quarnel::shell
