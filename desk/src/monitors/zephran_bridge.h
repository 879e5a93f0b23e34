// The bridge poller of the cooperating firewall Zephran.
//
// While coexistence detection reports cooperative mode with a product whose
// local API answered, the thread "zephran-bridge" checks every 5 seconds
// whether that API still accepts a TCP connection (200 ms limit; nothing is
// sent). The outcome lives in a process-wide status cell and reaches the
// user interface as "zephran-bridge-status" when the connection state, the
// activity or the error text changes; a repeated failure with the same error
// only raises the failure counter. The cell is locked only to copy or
// update it, never during the connection attempt.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/clock.h"
#include "common/poison_lock.h"
#include "common/result.h"
#include "monitors/coexistence.h"
#include "monitors/tcp_probe.h"
#include "state/status_records.h"
#include "state/ui_events.h"

namespace quarnel::monitors {

inline constexpr std::string_view kZephranBridgeLogTarget = "zephran-bridge";
inline constexpr std::chrono::seconds kZephranBridgePeriod{5};
inline constexpr std::chrono::milliseconds kZephranProbeTimeout{200};

// The initial status: nothing checked, decision subscription pending.
state::ZephranBridgeStatus initial_zephran_bridge_status();

// The endpoint to check: in cooperative mode only, the first detected
// api_endpoint, its scheme ("http://", "https://", "ws://", "wss://") and
// any path removed, read as a numeric socket address.
std::optional<SocketAddress> bridge_endpoint(const state::CoexistenceStatus& coexistence);

class ZephranBridgeCell {
 public:
  ZephranBridgeCell() : status_(initial_zephran_bridge_status()) {}
  state::ZephranBridgeStatus snapshot();
  // Runs `change` on the stored status under the lock; returns a copy after.
  template <typename Fn>
  state::ZephranBridgeStatus update(Fn&& change) {
    auto s = status_.lock();
    change(*s);
    return *s;
  }

 private:
  common::PoisonMutex<state::ZephranBridgeStatus> status_;
};
ZephranBridgeCell& zephran_bridge_cell();
state::ZephranBridgeStatus snapshot_zephran_bridge_status();

void emit_zephran_bridge_status(state::UiEventSink& ui, const state::ZephranBridgeStatus& status);

struct ZephranBridgeDeps {
  std::function<state::CoexistenceStatus()> coexistence;  // empty: snapshot_coexistence_status
  std::function<common::Result<void>(const SocketAddress&)> connect;  // empty: probe_tcp with 200 ms
  std::shared_ptr<const common::Clock> clock;                        // null: the system clock
};

// One cycle (steps after the sleep).
void zephran_bridge_cycle(state::UiEventSink& ui, ZephranBridgeCell& cell, const ZephranBridgeDeps& deps);

// The body of "zephran-bridge": the start line, then a cycle after each
// `period`, until `stop` is cancelled.
void run_zephran_bridge_poller(state::UiEventSink& ui, ZephranBridgeCell& cell, const ZephranBridgeDeps& deps,
                               const common::CancellationToken& stop, std::chrono::milliseconds period);

}  // namespace quarnel::monitors
