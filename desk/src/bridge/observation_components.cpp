#include "bridge/observation_components.h"

#include "bridge/dns_cache_poller.h"

namespace quarnel::bridge {

void add_observation_components(SourceComponents& parts, std::shared_ptr<state::SharedShellState> shell) {
  (void)shell;
  parts.dns_cache_poller = [](const SourceContext& context, const std::shared_ptr<SourceShellState>&) {
    DnsCachePollerInputs inputs;
    inputs.ui = context.ui;
    inputs.runner = default_displaydns_runner();
    run_dns_cache_poller(std::move(inputs));
  };
}

}  // namespace quarnel::bridge
