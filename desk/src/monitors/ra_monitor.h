// The router-advertisement monitor: notices a rogue IPv6 router on the
// network the machine is attached to.
//
// An attacker on the link can announce itself as a default router or hand
// out its own DNS servers (the RDNSS option) through router advertisements.
// The monitor keeps, per network, a baseline of the routers and DNS servers
// it saw when it first met the network (monitors/ra_baselines.h) and
// compares two views with it on the thread "ra-monitor", one pass every
// 10 s:
// - the operating system's (every third pass, the first included): the IPv6
//   default routes' next hops, the neighbour table for their MAC addresses
//   (os/route_tables.h) and the adapters' IPv6 DNS servers (os/adapters.h);
// - the packets' (every pass, only while the in-process engine runs): the
//   advertisements the engine captured into its store (bridge/engine/engine_cells.h),
//   plus a flood test over their arrival times (21 or more in the last
//   minute).
// What differs becomes a finding ("new_router", "new_rdnss", "new_prefix",
// "multiple_routers", "flood"). A finding not seen in the last ten minutes
// raises an alert: a "router-health" entry in the recent-events ring. A new
// DNS server also asks the engine to put the system's DNS pin back on the
// local resolver, at most once a minute, when its redirect is armed.
//
// The monitor's state sits behind one mutex. The operating-system and
// network-identity queries run before it is taken, so a hanging query never
// stalls a status request; the baseline file is read once per process and
// rewritten whenever a baseline is seeded, extended or removed.
//
// A baseline is seeded with the routers and DNS servers of the first pass
// that sees a router. Prefixes are learned for kRaPrefixLearningMs after
// seeding from advertisements whose source is one of the baseline's routers
// (at most kRaMaxBaselinePrefixes), and saved with it; a prefix that appears
// later, or comes from any other router, is a finding. Without that window a
// legitimate router's own prefixes would raise "new_prefix" every ten
// minutes for ever.
//
// Tables from the system are bounded: at most kRaMaxRouters routers,
// kRaMaxDnsServers DNS servers and kRaMaxNeighbours neighbour entries are
// kept from one pass, and at most kRaMaxBaselines networks are baselined.
//
// Advertisements are outside bytes anyone on the link can send, each with
// up to a hundred DNS servers and prefixes: a pass records at most
// kRaMaxFindingsPerPass findings (the rest are only counted), the
// suppression map keeps at most kRaMaxSuppressionKeys keys (the longest
// unseen go first), and alerts are folded per kind and advertising router
// (monitors/ring_writer.h): within the ten-minute window a router writes a
// few alerts of a kind and all together a few dozen, and what is held back
// is written as one "<n> more from <router>" alert per kind and router
// when the window ends. A flood thus never pushes the user's other events
// out of the ring, and every finding is still counted there.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge/engine/engine_cells.h"
#include "common/cancel.h"
#include "common/clock.h"
#include "common/task.h"
#include "core/router_advert.h"
#include "monitors/monitor_threads.h"
#include "monitors/ra_baselines.h"
#include "monitors/ring_writer.h"
#include "os/adapters.h"
#include "os/network_list.h"
#include "os/route_tables.h"
#include "state/shell_state.h"

namespace quarnel::monitors {

inline constexpr std::uint64_t kRaPassPauseMs = 10'000;
inline constexpr std::uint64_t kRaFloodWindowMs = 60'000;
inline constexpr std::uint32_t kRaFloodThreshold = 21;
inline constexpr std::uint64_t kRaSuppressionMs = 600'000;
inline constexpr std::size_t kRaPacketFindingsKept = 12;
inline constexpr std::uint64_t kRaRepinIntervalMs = 60'000;
inline constexpr std::uint32_t kRaFirstAdapterBuffer = 16'384;
inline constexpr std::uint64_t kRaPrefixLearningMs = 900'000;  // 15 minutes
inline constexpr std::size_t kRaMaxBaselinePrefixes = 32;
inline constexpr std::size_t kRaMaxRouters = 32;
inline constexpr std::size_t kRaMaxDnsServers = 32;
inline constexpr std::size_t kRaMaxNeighbours = 4096;
inline constexpr std::size_t kRaMaxBaselines = 128;
inline constexpr std::size_t kRaMaxFindingsPerPass = 256;
inline constexpr std::size_t kRaMaxSuppressionKeys = 4096;
inline constexpr AlertFoldLimits kRaAlertFoldLimits{kRaSuppressionMs, 4, 32, 16};

struct RaFinding {
  std::string kind;
  std::string detail;
  std::string source;  // "packet" or "poll"
  std::uint64_t at_ms = 0;

  bool operator==(const RaFinding&) const = default;
};

struct RaMultipleRouters {
  std::size_t advertising = 0;
  std::size_t trusted = 0;
};
struct RaFlood {
  std::uint32_t count = 0;
};
using RaAnomaly = std::variant<core::RaNewRouter, core::RaNewRdnss, core::RaNewPrefix, RaMultipleRouters, RaFlood>;

RaFinding build_ra_finding(const RaAnomaly& anomaly, std::string_view source, std::uint64_t now_ms);
std::string format_mac_address(const core::MacAddress& mac);

struct RaRouter {
  config::IpAddress address;
  std::optional<core::MacAddress> mac;
};

struct RaOsSnapshot {
  std::vector<RaRouter> routers;
  std::vector<config::IpAddress> dns;
  bool dns_pinned = false;
};

// The operating system's view (the IPv6 neighbour table's link-layer
// addresses, the default routes' next hops and the adapters' DNS servers),
// each part empty when its call fails.
RaOsSnapshot read_ra_os_snapshot(os::RouteTables& routes, os::AdapterTable& adapters);

struct RaRouterRow {
  std::string addr;
  std::optional<std::string> mac;
  bool known = false;
  bool operator==(const RaRouterRow&) const = default;
};
struct RaDnsRow {
  std::string addr;
  bool known = false;
  bool operator==(const RaDnsRow&) const = default;
};

struct RaMonitorStatus {
  bool available = false;
  std::optional<std::string> network;
  bool network_trusted = false;
  bool baselined = false;
  std::optional<std::uint64_t> baseline_seeded_ms;
  std::vector<RaRouterRow> routers;
  std::vector<RaDnsRow> advertised_dns;
  std::vector<RaFinding> findings;
  bool dns_pinned = false;
  bool packet_tap_active = false;
  std::uint64_t packet_ras_seen = 0;
  std::optional<std::uint64_t> last_poll_ms;
  std::uint32_t repin_count = 0;
};

// The commands' answer: compact JSON, keys in the record's order.
std::string ra_monitor_status_json(const RaMonitorStatus& status);

struct RaMonitorDeps {
  std::shared_ptr<state::SharedShellState> shell;  // the recent-events ring
  std::shared_ptr<const common::Clock> clock;      // default: the system clock
  std::shared_ptr<os::RouteTables> routes;         // default: the system's
  std::shared_ptr<os::AdapterTable> adapters;      // default: the system's
  std::shared_ptr<os::NetworkList> networks;       // default: the system's
  // The desktop state's engine cells (bridge::EngineParts::cells), which
  // outlive the monitor; default: empty ones of its own, as without an engine.
  bridge::EngineCells* cells = nullptr;
  // Where ra_baselines.json lives; none: nothing is read or written. Unset:
  // the data directory's file.
  std::function<std::optional<std::filesystem::path>()> baselines_path;
  // Starts a task on the process's asynchronous runtime (the re-pin);
  // unset, a new DNS server only alerts.
  std::function<void(common::Task<void>)> spawn;
};

class RaMonitor : public std::enable_shared_from_this<RaMonitor> {
 public:
  explicit RaMonitor(RaMonitorDeps deps);

  // One pass; with `os_pass` it also reads the operating system.
  void poll_once(bool os_pass);
  RaMonitorStatus status();
  // Forgets the current network's baseline (every network's with `all`),
  // saves the file, clears the suppression and the packet findings, then
  // runs an operating-system pass (which seeds afresh) and answers the status.
  RaMonitorStatus rebaseline(bool all);
  // The identity as the monitor's network list reports it now.
  NetworkIdentity network_identity();

  // Successful re-pins since start.
  std::uint32_t repin_count() const { return repin_count_.load(std::memory_order_relaxed); }
  // Keys in the suppression map (its bound is kRaMaxSuppressionKeys).
  std::size_t suppression_keys();

  // The thread's loop: a pass, then 10 s (or the token), until cancelled.
  void run(const common::CancellationToken& stop);

 private:
  struct State {
    std::optional<std::uint64_t> baseline_seeded_ms;
    std::optional<std::uint64_t> last_poll_ms;
    std::vector<RaRouterRow> routers;
    std::vector<RaDnsRow> advertised_dns;
    std::vector<RaFinding> findings;
    std::optional<std::string> network;
    std::uint64_t packet_ras_seen = 0;
    bool available = false;
    bool network_trusted = false;
    bool baselined = false;
    bool dns_pinned = false;
    bool packet_tap_active = false;
    std::deque<RaFinding> packet_findings;
    RaBaselineMap baselines;
    std::map<std::string, std::uint64_t, std::less<>> suppression;
    std::uint64_t last_repin_attempt_ms = 0;
    bool baselines_loaded = false;
    AlertFolder folder{kRaAlertFoldLimits};
  };
  struct PassAlert {
    RaFinding finding;
    std::string fold_key;  // kind and the router (or view) it came from
  };
  struct Pass {
    std::uint64_t now = 0;
    std::vector<PassAlert> alerts;
    std::size_t recorded = 0;
    bool repin = false;
  };

  std::uint64_t now_ms() const;
  void load_baselines(State& s);
  void save_baselines(const State& s);
  void record(State& s, const RaAnomaly& anomaly, std::string_view source, std::string_view origin, Pass& pass);
  // The alerts of a pass that reach the ring, the counts of an ended fold
  // window first.
  std::vector<std::pair<std::string, std::string>> fold_alerts(State& s, const Pass& pass);
  void packet_view(State& s, const std::optional<std::string>& key, Pass& pass);
  void os_view(State& s, const std::optional<std::string>& key, const NetworkIdentity& identity,
               const RaOsSnapshot& snapshot, Pass& pass);
  void push_alert(std::string_view kind, std::string_view detail);
  void respond_new_rdnss(std::uint64_t now);

  RaMonitorDeps deps_;
  bridge::EngineCells own_cells_;  // when no cells were given
  std::mutex mu_;
  State state_;
  std::atomic<std::uint32_t> repin_count_{0};
};

// Starts the thread "ra-monitor" on `threads` over a monitor made from
// `deps` and returns it (the set-up keeps it in the desktop state, where the
// commands reach it); the thread ends when `threads` stop.
std::shared_ptr<RaMonitor> spawn_ra_monitor(RaMonitorDeps deps, MonitorThreads& threads);

}  // namespace quarnel::monitors
