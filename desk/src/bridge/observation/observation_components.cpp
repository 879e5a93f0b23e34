#include "bridge/observation/observation_components.h"

#include "bridge/observation/conntrack_poller.h"
#include "bridge/dns/dns_cache_poller.h"

namespace quarnel::bridge {

void add_observation_components(SourceComponents& parts, std::shared_ptr<state::SharedShellState> shell) {
  parts.dns_cache_poller = [](const SourceContext& context, const std::shared_ptr<SourceShellState>&) {
    DnsCachePollerInputs inputs;
    inputs.ui = context.ui;
    inputs.runner = default_displaydns_runner();
    run_dns_cache_poller(std::move(inputs));
  };
  parts.conntrack_poller = [shell](const SourceContext& context, const std::shared_ptr<SourceShellState>&,
                                   bool with_domain_lookup) {
    ConntrackPollerInputs inputs;
    inputs.ui = context.ui;
    inputs.tables =
        std::make_shared<os::ProcConnectionTables>("/proc", os::SocketSource::Netlink, os::TcpByteCounts::On);
    inputs.shell = shell;
    inputs.prompt_mode = context.parts->prompt_mode.get();
    if (with_domain_lookup) {
      inputs.lookup = [maps = context.parts->domain_maps](
                          const config::IpAddress& address) -> std::optional<std::string> {
        const auto domain = maps->ip.lookup_fresh_domain(address, std::nullopt);
        if (!domain) return std::nullopt;
        return *domain;
      };
    }
    spawn_conntrack_poller(std::move(inputs));
  };
}

}  // namespace quarnel::bridge
