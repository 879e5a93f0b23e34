// Which network the machine is on, and the router-advertisement monitor that
// watches it: the network identity (name, category, trust) as the network
// list reports it, the wireless network's name, and the monitor's status and
// re-seeding. None of them fails: an unavailable network list or WLAN client
// answers its defaults or null, and before the set-up has started the
// monitor its status is the monitor's initial record.
#pragma once

#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "os/wlan.h"

namespace quarnel::commands {

// The SSID of the first connected interface (in the client's order) whose
// current-connection query answers a name that is not empty once decoded
// (invalid UTF-8 replaced) and trimmed; its length is capped at 32 bytes.
// None on every failure.
std::optional<std::string> current_wifi_ssid(os::WlanClient& wlan);

CommandAnswer handle_get_network_identity(CommandHost& host, const Invocation& call);
CommandAnswer handle_current_network_name(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_ra_monitor_status(CommandHost& host, const Invocation& call);
CommandAnswer handle_rebaseline_ra_monitor(CommandHost& host, const Invocation& call);

}  // namespace quarnel::commands
