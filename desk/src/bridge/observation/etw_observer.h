// The ETW DNS observer of the observe data source.
//
// Without the engine, the desktop still learns which names the machine
// resolves: this thread ("etw-observer") loads the DNS-event library
// zephran-core, lets it run its real-time session on the DNS-client
// provider, and has every event recorded into the desktop's IP-to-domain
// and process-to-domain maps (the library calls the engine's
// on_etw_dns_event on this thread, which names those maps as its target). The connection-table poller of the same
// source names its destinations from those maps.
//
// The observer keeps `active` and `last_error` of the ETW status record
// (bridge/observation/etw_status.h) and announces each change with "etw-status": active
// once the library is loaded and the old session cleared; inactive, with the
// message, when the library cannot be loaded or the trace fails. There is no
// retry: a new observer comes only with a new start of the data source.
//
// The library is taken from the program's own directory only (see
// interception/etw_dns_listener.h): never by bare name through the loader's
// search path, where a planted library would run inside an elevated
// process. The messages name the path that was tried.
#pragma once

#include <memory>
#include <string_view>

#include "bridge/observation/etw_status.h"
#include "state/ui_events.h"

namespace quarnel::bridge {

inline constexpr std::string_view kEtwObserverLogTarget = "etw-observer";

// The thread body; returns when the trace has ended or could not be set up.
// `ui` may be null (nothing is emitted); `record` is the process-wide status
// record in the application, `maps` the desktop state's domain maps.
void run_etw_observer(const std::shared_ptr<state::UiEventSink>& ui, EtwStatusLock& record, core::DomainMaps& maps);

}  // namespace quarnel::bridge
