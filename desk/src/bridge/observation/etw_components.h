// The ETW pieces of the data sources, as their entries of SourceComponents.
//
// start_etw_host and install_process_name_hook serve the in-process engine
// start (the connection-table poller of the other sources starts the host
// itself); etw_observer runs on the thread "etw-observer" the observe
// starter makes; etw_status_task is spawned on the application's shared
// asynchronous runtime, which the caller names by its executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "bridge/sources/source_context.h"

namespace quarnel::bridge {

// Fills those four entries of `parts`; the others are left as they are.
void add_etw_components(SourceComponents& parts, boost::asio::any_io_executor runtime);

}  // namespace quarnel::bridge
