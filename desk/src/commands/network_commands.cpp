#include "commands/network_commands.h"

#include <algorithm>

#include "commands/command_json.h"
#include "common/utf8.h"
#include "monitors/ra_baselines.h"
#include "monitors/ra_monitor.h"

namespace quarnel::commands {

std::optional<std::string> current_wifi_ssid(os::WlanClient& wlan) {
  const auto interfaces = wlan.interfaces();
  if (!interfaces) return std::nullopt;
  for (const auto& interface : *interfaces) {
    if (interface.state != os::kWlanInterfaceConnected) continue;
    const auto ssid = wlan.current_ssid(interface);
    if (!ssid) continue;
    const std::size_t length = std::min<std::size_t>(ssid->length, os::kWlanSsidBytes);
    if (length == 0) continue;
    const std::string decoded = common::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(ssid->bytes.data()), length));
    const std::string_view name = common::trim_unicode_space(decoded);
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

CommandAnswer handle_get_network_identity(CommandHost& host, const Invocation&) {
  return monitors::network_identity_json(monitors::query_network_identity(*host.network_list()));
}

CommandAnswer handle_current_network_name(CommandHost& host, const Invocation&) {
  const auto name = current_wifi_ssid(host.wlan());
  return name ? json_string(*name) : std::string("null");
}

CommandAnswer handle_get_ra_monitor_status(CommandHost& host, const Invocation&) {
  const auto monitor = host.ra_monitor();
  return monitors::ra_monitor_status_json(monitor ? monitor->status() : monitors::RaMonitorStatus{});
}

// Only the current network's baseline is forgotten; the others stay.
CommandAnswer handle_rebaseline_ra_monitor(CommandHost& host, const Invocation&) {
  const auto monitor = host.ra_monitor();
  return monitors::ra_monitor_status_json(monitor ? monitor->rebaseline(false) : monitors::RaMonitorStatus{});
}

}  // namespace quarnel::commands
