// The ETW status record and the task that announces the growth of the
// IP-to-domain map.
//
// In the observe data source the desktop learns the machine's DNS answers
// from DNS-client events (the ETW observer, bridge/observation/etw_observer.h, writes
// them into the process-wide IP-to-domain map). The user interface follows
// how that is going through one process-wide EtwStatus record and the event
// "etw-status": the observer writes `active` and `last_error`; the status
// task, once a second, writes the map's size as `dns_events_total` and, when
// it has grown since the previous tick, the tick's time as `last_event_ms`,
// and announces the record. A map that shrinks (it drops old entries or
// empties itself at its bound) lowers the count silently; announcements
// resume when it grows past the previous tick's count.
//
// The task learns of the map through a set-once cell that the observe
// starter fills; until then it counts 0. Its clock and its sleep are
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

// The desktop's address and process domain maps, one per desktop: its ETW
// observer fills them while no engine runs, and every engine it starts is
// handed them (EngineBootstrapDeps::domain_maps), so names learnt by either
// serve both and one clear empties them all.
std::shared_ptr<core::DomainMaps> desktop_domain_maps();

// The set-once cell of the IP-to-domain map the status task measures.
// True when this call filled it.
bool publish_ip_domain_map(const core::IpDomainMap& map);
const core::IpDomainMap* published_ip_domain_map();

struct EtwStatusTaskInputs {
  std::shared_ptr<state::UiEventSink> ui;  // none: nothing is emitted
  bootstrap::TaskTiming timing;            // clock and sleep (the system's when unset)
  // The map's current size; none while no map is published. Unset: the
  // published cell's map.
  std::function<std::optional<std::size_t>()> map_size;
  EtwStatusLock* record = nullptr;  // the process-wide one when null
  // Never fired in the application (the task runs as long as the runtime).
  common::CancellationToken stop;
};

// Ticks every second, the first at once, until `stop` fires.
bootstrap::Task<void> run_etw_status_task(EtwStatusTaskInputs inputs);

}  // namespace quarnel::bridge
