#include "commands/platform_status_commands.h"

#include "common/json_writer.h"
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

CommandAnswer handle_get_wfp_enforcer_status(CommandHost& host, const Invocation&) {
  const core::WfpEnforcerStatus status = host.wfp_enforcer_status();
  common::JsonWriter out;
  const auto strings = [&](const std::vector<std::string>& items) {
    out.begin_array();
    for (const auto& item : items) out.string(item);
    out.end_array();
  };
  out.begin_object();
  out.key("active");
  out.boolean(status.active);
  out.key("app_count");
  out.unsigned_integer(status.app_count);
  out.key("blocked_paths");
  strings(status.blocked_paths);
  out.key("filter_count");
  out.unsigned_integer(status.filter_count);
  out.key("capabilities");
  strings(status.capabilities);
  out.key("last_error");
  if (status.last_error) {
    out.string(*status.last_error);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

CommandAnswer handle_get_etw_status(CommandHost& host, const Invocation&) {
  // The observers' record knows nothing of the kernel UDP session, which
  // runs on its own: its two fields come from that session's live flag and
  // counter, the same ones the diagnostics report.
  state::EtwStatus status = host.etw_status();
  const DiagnosticFacts facts = host.diagnostic_facts();
  status.udp_kernel_net_pending = !facts.etw_udp_live;
  status.udp_events_total = facts.etw_udp_events_total;
  return state::status_json_text(state::serialize_etw_status, status);
}

CommandAnswer handle_get_windivert_status(CommandHost& host, const Invocation&) {
  const WinDivertProbeReading probe = host.windivert_probe().read();
  return windivert_status_json(probe, host.windivert_runtime());
}

}  // namespace quarnel::commands
