#include "bridge/sources/source_context.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include "common/json_writer.h"
#include "common/log.h"
#include "common/thread.h"

namespace quarnel::bridge {

state::EngineSettings snapshot_or_default_settings(const common::Result<state::EngineSettings>& snapshot) {
  return snapshot ? *snapshot : state::default_engine_settings();
}

std::function<void()> enforcer_lock_releaser(std::optional<os::EnforcerLock> lock) {
  if (!lock || !lock->held()) return {};
  // std::function needs a copyable target: the lock lives behind a shared pointer.
  auto shared = std::make_shared<os::EnforcerLock>(std::move(*lock));
  return [shared] { shared->release(); };
}

common::Result<void> emit_engine_mode(state::UiEventSink& ui, std::string_view mode) {
  std::string payload;
  common::append_json_string(payload, mode);
  return ui.emit("engine-mode", payload);
}

namespace {
std::atomic<FatalFaultHandler> g_fatal_handler{nullptr};
}  // namespace

void set_fatal_fault_handler(FatalFaultHandler handler) { g_fatal_handler.store(handler); }

void spawn_detached(std::string name, std::function<void()> body) {
  try {
    common::spawn_named(std::move(name), std::move(body)).detach();
  } catch (const std::exception& e) {
    const std::string message = std::string("spawn named thread: ") + e.what();
    if (auto handler = g_fatal_handler.load()) handler(message);  // reports and aborts
    LOG_ERROR(kSetupLogTarget, "{}", message);
    std::abort();
  }
}

}  // namespace quarnel::bridge
