#include "shell/app_host.h"

#include <pthread.h>
#include <signal.h>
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

namespace {
sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The terminal going away ends the program the same orderly way: its
  // default would kill it with the DNS pin still in place.
  sigaddset(&set, SIGHUP);
  return set;
}

// The first exit signal a handler saw (0: none yet).
std::atomic<int> g_exit_signal{0};

void on_exit_signal(int sig) {
  int none = 0;
  g_exit_signal.compare_exchange_strong(none, sig);
}

// The exit signal that came, if one did: taken by the handler on a thread
// that does not block it, or still pending for the blocked rest.
int take_exit_signal() {
  if (const int sig = g_exit_signal.exchange(0); sig != 0) return sig;
  const sigset_t set = exit_signals();
  timespec none{0, 0};
  const int sig = ::sigtimedwait(&set, nullptr, &none);
  return sig > 0 ? sig : 0;
}

const char* exit_signal_name(int sig) {
  return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
}
}  // namespace

void catch_exit_signals() {
  const sigset_t set = exit_signals();
  // Threads started from here on never take them, so no blocking call of
  // ours is cut short by one.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A thread that exists already, or one a library starts with its own mask
  // (the web engine's), may still be the one the kernel picks: the handler
  // there only notes the signal for the event loop, where the default
  // action would end the process without its shutdown.
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  action.sa_mask = set;
  action.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  // A reader that went away (`| head`, a closed terminal pipe) makes writes
  // to standard output and error fail with EPIPE instead of killing the
  // process before it has stopped the engine and released the DNS pin.
  ::signal(SIGPIPE, SIG_IGN);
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

  // One look at the exit signals; the event loop looks about every 100 ms.
  const auto poll = [&] {
    if (const int sig = take_exit_signal(); sig != 0) {
      LOG_INFO(kShellLogTarget, "{} received — exiting", exit_signal_name(sig));
      handle_->exit(0);
    }
    return handle_->exit_requested();
  };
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
