#include "bridge/observation/etw_observer.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "common/log.h"
#include "interception/etw_dns_listener.h"

namespace quarnel::bridge {
namespace {

// Writes the observer's two fields (a poisoned lock leaves the record as it
// is) and announces the record.
void set_observer_status(const std::shared_ptr<state::UiEventSink>& ui, EtwStatusLock& record, bool active,
                         std::optional<std::string> error) {
  {
    auto guard = record.lock();
    if (!guard.poisoned()) {
      guard->active = active;
      guard->last_error = std::move(error);
    }
  }
  if (ui) (void)emit_etw_status(*ui, snapshot_etw_status(record));
}

}  // namespace

void run_etw_observer(const std::shared_ptr<state::UiEventSink>& ui, EtwStatusLock& record, core::DomainMaps& maps) {
  const std::filesystem::path path = interception::locate_etw_helper_dll();
  LOG_INFO(kEtwObserverLogTarget, "loading DLL '{}'", path.string());

  auto helper = interception::etw_load_helper(path);
  if (!helper) {
    std::string message =
        fmt::format("DNS ETW listener init failed: {}. Re-launch elevated and ensure {} is on PATH or next to the .exe.",
                    helper.error().full_text(), path.string());
    LOG_ERROR(kEtwObserverLogTarget, "{}", message);
    set_observer_status(ui, record, false, std::move(message));
    return;
  }

  if (auto cleared = interception::etw_stop_old_session(helper->library()); !cleared)
    LOG_WARN(kEtwObserverLogTarget, "cleanup_orphaned_session warning: {}", cleared.error().full_text());

  set_observer_status(ui, record, true, std::nullopt);

  const interception::EtwEventTarget target(maps);
  if (auto traced = interception::etw_start_trace(helper->library(), helper->state()); !traced) {
    std::string message =
        fmt::format("DNS ETW trace ended: {} (commonly: ERROR_ACCESS_DENIED 0x5 — needs Administrator).",
                    traced.error().full_text());
    LOG_ERROR(kEtwObserverLogTarget, "{}", message);
    set_observer_status(ui, record, false, std::move(message));
  }
  // Destroys the library's session state, then unloads the library.
  helper->release();
}

}  // namespace quarnel::bridge
