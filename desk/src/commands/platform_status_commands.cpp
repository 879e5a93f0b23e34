#include "commands/platform_status_commands.h"

#include "state/status_records.h"

namespace quarnel::commands {

CommandAnswer handle_get_coexistence_status(CommandHost& host, const Invocation&) {
  return state::status_json_text(state::serialize_coexistence_status, host.coexistence_status());
}

CommandAnswer handle_get_zephran_bridge_status(CommandHost& host, const Invocation&) {
  return state::status_json_text(state::serialize_bridge_poller_status, host.zephran_bridge_status());
}

CommandAnswer handle_get_listening_sockets(CommandHost& host, const Invocation&) {
  return monitors::listening_sockets_json(monitors::list_listening_sockets(host.host_sockets()));
}

}  // namespace quarnel::commands
