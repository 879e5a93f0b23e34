#include "commands/platform_status_commands.h"

#include "common/written_record.h"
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
  // The engine's own record, its members in their order.
  using S = core::WfpEnforcerStatus;
  static constexpr auto fields = common::field_list(
      common::record_field("active", &S::active), common::record_field("app_count", &S::app_count),
      common::record_field("blocked_paths", &S::blocked_paths), common::record_field("filter_count", &S::filter_count),
      common::record_field("capabilities", &S::capabilities), common::record_field("last_error", &S::last_error));
  static const auto spec = common::written_record_spec<S>("WfpEnforcerStatus", fields);
  return common::written_json(spec, host.wfp_enforcer_status());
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
