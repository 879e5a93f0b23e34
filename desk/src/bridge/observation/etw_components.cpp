#include "bridge/observation/etw_components.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bridge/observation/etw_host.h"
#include "bridge/observation/etw_observer.h"
#include "bridge/observation/etw_status.h"
#include "bridge/process/process_name_cache.h"

namespace quarnel::bridge {

void add_etw_components(SourceComponents& parts, boost::asio::any_io_executor runtime) {
  parts.start_etw_host = [](const SourceContext&) { start_etw_host(); };
  parts.install_process_name_hook = install_process_name_hook;
  parts.etw_observer = [](const SourceContext& context, const std::shared_ptr<SourceShellState>&) {
    run_etw_observer(context.ui, etw_status_record(), *context.parts->domain_maps);
  };
  parts.etw_status_task = [runtime](const SourceContext& context, const std::shared_ptr<SourceShellState>&) {
    EtwStatusTaskInputs inputs;
    inputs.ui = context.ui;
    // The map the observer's events fill.
    inputs.map_size = ip_domain_map_size(context.parts->domain_maps);
    boost::asio::co_spawn(runtime, run_etw_status_task(std::move(inputs)), boost::asio::detached);
  };
}

}  // namespace quarnel::bridge
