#include "monitors/zephran_bridge.h"

#include <array>
#include <utility>

#include "common/log.h"
#include "common/utf8.h"

namespace quarnel::monitors {

state::ZephranBridgeStatus initial_zephran_bridge_status() {
  state::ZephranBridgeStatus status;
  status.decision_subscription_pending = true;
  return status;
}

std::optional<SocketAddress> bridge_endpoint(const state::CoexistenceStatus& coexistence) {
  if (coexistence.mode != state::CoexistenceMode::cooperative) return std::nullopt;
  for (const auto& entry : coexistence.detected) {
    if (!entry.api_endpoint) continue;
    std::string_view text = common::trim_unicode_space(*entry.api_endpoint);
    for (const std::string_view scheme : std::array<std::string_view, 4>{"http://", "https://", "ws://", "wss://"}) {
      if (text.starts_with(scheme)) {
        text.remove_prefix(scheme.size());
        break;
      }
    }
    text = text.substr(0, text.find('/'));
    return parse_socket_address(text);
  }
  return std::nullopt;
}

state::ZephranBridgeStatus ZephranBridgeCell::snapshot() {
  auto s = status_.lock();
  return *s;
}

ZephranBridgeCell& zephran_bridge_cell() {
  static ZephranBridgeCell cell;
  return cell;
}

state::ZephranBridgeStatus snapshot_zephran_bridge_status() { return zephran_bridge_cell().snapshot(); }

void emit_zephran_bridge_status(state::UiEventSink& ui, const state::ZephranBridgeStatus& status) {
  (void)ui.emit("zephran-bridge-status", state::status_json_text(state::serialize_bridge_poller_status, status));
}

void zephran_bridge_cycle(state::UiEventSink& ui, ZephranBridgeCell& cell, const ZephranBridgeDeps& deps) {
  const auto clock = deps.clock ? deps.clock : common::system_clock();
  const auto now_ms = [&] {
    const auto ms = clock->wall_ms();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : std::uint64_t{0};
  };
  const auto coexistence = deps.coexistence ? deps.coexistence() : snapshot_coexistence_status();
  const bool was_active = cell.snapshot().poller_active;

  const auto endpoint = bridge_endpoint(coexistence);
  if (!endpoint) {
    if (!was_active) return;
    const auto after = cell.update([&](state::ZephranBridgeStatus& s) {
      s.connected = false;
      s.poller_active = false;
      s.last_error.reset();
      s.consecutive_failures = 0;
      s.last_check_ms = now_ms();
    });
    emit_zephran_bridge_status(ui, after);
    return;
  }

  const auto reached = deps.connect ? deps.connect(*endpoint) : probe_tcp(*endpoint, kZephranProbeTimeout);
  const auto before = cell.snapshot();
  const auto after = cell.update([&](state::ZephranBridgeStatus& s) {
    s.poller_active = true;
    s.last_check_ms = now_ms();
    if (reached) {
      s.connected = true;
      s.last_error.reset();
      s.consecutive_failures = 0;
    } else {
      s.connected = false;
      s.last_error = "connect " + endpoint->text() + ": " + reached.error().message;
      if (s.consecutive_failures != UINT32_MAX) ++s.consecutive_failures;
    }
  });
  if (!was_active || before.connected != after.connected || before.poller_active != after.poller_active ||
      before.last_error != after.last_error) {
    LOG_INFO(kZephranBridgeLogTarget, "status \u2192 connected={}, consecutive_failures={}", after.connected,
             after.consecutive_failures);
    emit_zephran_bridge_status(ui, after);
  }
}

void run_zephran_bridge_poller(state::UiEventSink& ui, ZephranBridgeCell& cell, const ZephranBridgeDeps& deps,
                               const common::CancellationToken& stop, std::chrono::milliseconds period) {
  LOG_INFO(kZephranBridgeLogTarget, "poller starting (5s cadence, gates on Cooperative mode)");
  while (!stop.wait_for(period)) zephran_bridge_cycle(ui, cell, deps);
}

}  // namespace quarnel::monitors
