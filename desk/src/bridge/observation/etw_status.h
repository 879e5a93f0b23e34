// The ETW status record and the task that announces the growth of the
// IP-to-domain map.
//
// In the observe data source the desktop learns the machine's DNS answers
// from DNS-client events (the ETW observer, bridge/observation/etw_observer.h, writes
// them into the desktop state's IP-to-domain map). The user interface follows
// how that is going through one process-wide EtwStatus record and the event
// "etw-status": the observer writes `active` and `last_error`; the status
// task, once a second, writes the map's size as `dns_events_total` and, when
// it has grown since the previous tick, the tick's time as `last_event_ms`,
// and announces the record. A map that shrinks (it drops old entries or
// empties itself at its bound) lowers the count silently; announcements
// resume when it grows past the previous tick's count.
//
// The task measures the map it is given (the desktop state's, which the
// observer fills); without one it counts 0. Its clock and its sleep are
// injected, so tests step it on a manual clock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "bootstrap/periodic.h"
#include "common/cancel.h"
#include "common/result.h"
#include "core/domain_maps.h"
#include "common/poison_lock.h"
#include "state/status_records.h"
#include "state/ui_events.h"

namespace quarnel::bridge {

inline constexpr std::string_view kEtwStatusEvent = "etw-status";

// The record's initial values: inactive, nothing counted, no error, the
// kernel UDP accounting still pending.
state::EtwStatus init_etw_status();

using EtwStatusLock = common::PoisonMutex<state::EtwStatus>;
// The process-wide record, created on first use with init_etw_status.
EtwStatusLock& etw_status_record();
// Locks it; the guard tells whether an earlier holder failed inside.
EtwStatusLock::Guard lock_etw_status();
// A copy under the lock; the initial values when the lock is poisoned.
state::EtwStatus snapshot_etw_status();
state::EtwStatus snapshot_etw_status(EtwStatusLock& record);
// Emits "etw-status" with the record's JSON.
common::Result<void> emit_etw_status(state::UiEventSink& ui, const state::EtwStatus& status);

// The size of the IP-to-domain map of `maps`, as the status task reads it.
std::function<std::optional<std::size_t>()> ip_domain_map_size(std::shared_ptr<const core::DomainMaps> maps);

struct EtwStatusTaskInputs {
  std::shared_ptr<state::UiEventSink> ui;  // none: nothing is emitted
  bootstrap::TaskTiming timing;            // clock and sleep (the system's when unset)
  // The map's current size (ip_domain_map_size); none or unset: 0.
  std::function<std::optional<std::size_t>()> map_size;
  EtwStatusLock* record = nullptr;  // the process-wide one when null
  // Never fired in the application (the task runs as long as the runtime).
  common::CancellationToken stop;
};

// Ticks every second, the first at once, until `stop` fires.
bootstrap::Task<void> run_etw_status_task(EtwStatusTaskInputs inputs);

}  // namespace quarnel::bridge
