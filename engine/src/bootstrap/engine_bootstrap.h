// The engine start-up: builds the in-process firewall engine and starts
// everything that keeps it running.
//
// `run_engine_bootstrap` runs its steps in a fixed order (configuration,
// crash recovery of the DNS pin, the post-quantum self-test, the signed rule
// store, elevation, the WFP enforcer thread, the DNS resolver chain, threat
// intelligence, the DNS server, the flow core and the application profiles,
// the maintenance tasks, the ETW DNS listener, the packet pump, the DNS
// redirect decision, key rotation) and never fails as a whole: a step that
// cannot be carried out is logged and the engine goes on in a reduced mode.
// Every task and thread it starts holds the caller's cancellation token,
// except the first threat-feed load (which always runs once) and the ETW
// listener (which ends with its session).
//
// The engine keeps the join handles of its own threads and counts its tasks,
// so that `stop_engine` can cancel, wait for all of them, and restore the
// system's DNS settings; nothing else waits on them.
//
// Components a caller may provide instead (the desktop hands in the state it
// keeps across engine runs; tests hand in runners, clocks and tables) are
// reached through `EngineBootstrapDeps`; one left unset is the engine's own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Its inline coroutine overloads return Tasks by value.
#include <boost/asio/awaitable.hpp>

#include "bootstrap/engine_core.h"
#include "bootstrap/ioc_feed_tasks.h"
#include "bootstrap/periodic.h"
#include "bootstrap/redirect_decision.h"
#include "common/broadcast.h"
#include "common/cancel.h"
#include "common/channel.h"
#include "config/engine_config.h"
#include "config/startup_feeds.h"
#include "core/router_advert.h"
#include "crypto/key_rotation.h"
#include "dns/blocklist.h"
#include "dns/dns_diagnostics.h"
#include "dns/server.h"
#include "interception/wfp_filters.h"
#include "os/conn_table.h"
#include "os/process.h"
#include "platform/vpn_detect.h"

namespace quarnel::interception {
struct CaptureState;
}

namespace quarnel::bootstrap {

inline constexpr std::string_view kSelftestLogTarget = "quarnel_engine::crypto::selftest";
inline constexpr std::size_t kKeyRotationChannelCapacity = 128;

// The threads and tasks of one engine run.
class EngineRun {
 public:
  void add_thread(std::jthread thread);
  // Run at the stop, after the threads are joined and before the wait for
  // the tasks: ends threads that belong to objects the handles keep alive
  // (the upstreams' transfer threads), which would otherwise outlive the stop.
  void on_stop(std::function<void()> close);
  void task_started();
  void task_ended();
  std::size_t tasks_running() const;
  std::size_t threads_running() const;

  // Asks every thread to stop and joins it, runs the stop actions, then waits up to `deadline`
  // for the tasks; true when nothing is left running.
  bool join_all(std::chrono::milliseconds deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::jthread> threads_;
  std::vector<std::function<void()>> on_stop_;
  std::size_t tasks_ = 0;
};

struct EngineHandles {
  std::shared_ptr<EngineCore> core;
  std::shared_ptr<dns::BlocklistResolver> blocklist;
  std::shared_ptr<std::atomic<bool>> initialised;
  common::CancellationToken cancel;
  std::shared_ptr<std::atomic<bool>> dns_proxy_ok;
  std::shared_ptr<std::atomic<std::uint8_t>> dns_filtering_suppressed;
  std::shared_ptr<DnsRedirectSlot> dns_redirect;  // present when the guard tasks were started
  std::optional<common::BroadcastReceiver<crypto::KeyRotationEvent>> key_rotation_events;
  std::shared_ptr<EngineRun> run;
  // The capture mode, counters and armed connections of this engine's packet
  // capture (interception/capture_state.h): what its status replies report
  // and where its connection-close commands arm resets.
  std::shared_ptr<interception::CaptureState> capture;
  // The router advertisements this engine's packet pump recorded (at most
  // 128 kept, 512 arrival times): the desktop's router-advertisement
  // monitor reads and drains it.
  std::shared_ptr<core::RaObservationStore> ra_store;
  // The query log, provider counts and serving cache of this engine's DNS
  // server (dns/dns_diagnostics.h).
  std::shared_ptr<dns::DnsDiagnostics> dns_diagnostics;
  // The port the DNS server serves on 127.0.0.1 (meaningful while
  // `dns_proxy_ok` holds).
  std::uint16_t dns_proxy_port = 0;
};

// What the start-up takes from components built elsewhere.
struct EngineBootstrapDeps {
  // Unset: load_engine_config.
  std::function<config::Config()> load_config;
  // The undo of a pin left by a crashed run. Unset: recover_dns_after_crash
  // with the PowerShell runner below.
  std::function<void()> recover_dns_after_crash;
  // The runner of the network cmdlets. Unset: platform::default_powershell_runner
  // (on Linux the simulated interface-DNS state).
  std::shared_ptr<os::ProcessRunner> powershell;
  // Unset: whether the process runs with the effective user id 0.
  std::function<bool()> is_process_elevated;
  // The self-test, the pin and the guard tasks. Unset: the real self-test,
  // the elevation above, the decline marker, the pin through the runner above
  // and the deferred pin, roam watcher and DNS watchdog as engine tasks.
  std::shared_ptr<DnsRedirectActions> redirect;
  // Unset: detect_vpn_dns_adapter on the system's adapters.
  std::function<std::optional<platform::VpnDnsAdapter>()> detect_vpn;
  // The cooperative registry for a VPN adapter, or none. Unset:
  // engage_cooperative_dns.
  std::function<Task<std::shared_ptr<dns::DnsResolver>>(platform::VpnDnsAdapter, std::shared_ptr<dns::ResponseCache>)>
      engage_cooperative_dns;
  // The threat-intelligence registry over the built-in and custom feeds.
  // Unset: the engine's registry (make_ioc_registry_refresher).
  std::function<std::shared_ptr<IocFeedRefresher>(std::vector<config::StartupCustomFeed>)> new_ioc_registry;
  // The switches, allow-list and WFP sync state of this engine: the desktop
  // hands in the object its settings go to. Unset: one of the engine's own.
  std::shared_ptr<core::EnforcerState> enforcer;
  // Who added which WFP filter: the desktop keeps one across its engine runs,
  // so a drop by a filter an earlier run left is still attributed. Unset: the
  // enforcer's own.
  std::shared_ptr<interception::WfpFilterRegistry> wfp_filters;
  // The address and process domain maps the engine's ETW listener fills: the
  // desktop hands in the ones its own observer fills while no engine runs, so
  // what either learnt names connections in both. Unset: the engine's own.
  std::shared_ptr<core::DomainMaps> domain_maps;
  // Where the engine's DNS server logs its queries, counts its providers'
  // answers and registers its cache: the desktop hands in its own, so the
  // log outlives the engine run. Unset: the engine's own.
  std::shared_ptr<dns::DnsDiagnostics> dns_diagnostics;
  // Unset: the system's connection tables.
  std::shared_ptr<os::ConnectionTables> tables;
  // Options of the DNS server's listeners (tests learn the bound ports).
  dns::DnsServerOptions dns_server;
  // Clock and sleeps of the periodic tasks.
  TaskTiming timing;
};

Task<EngineHandles> run_engine_bootstrap(std::shared_ptr<core::EngineRuleList> rules,
                                         common::Sender<core::FlowEvent> monitor_tx, common::CancellationToken cancel,
                                         std::vector<crypto::TrackedKey> known_keys, EngineBootstrapDeps deps);
// Default deps: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<EngineHandles> run_engine_bootstrap(std::shared_ptr<core::EngineRuleList> rules,
                                                common::Sender<core::FlowEvent> monitor_tx,
                                                common::CancellationToken cancel,
                                                std::vector<crypto::TrackedKey> known_keys) {
  return run_engine_bootstrap(std::move(rules), std::move(monitor_tx), std::move(cancel), std::move(known_keys),
                              EngineBootstrapDeps{});
}

// Cancels the engine's token, joins its threads, waits up to `deadline` for
// its tasks and releases the DNS pin (restoring the system's settings). Must
// not run on the engine's runtime threads, which the tasks need to end.
// Once nothing is left running, the core lets go of its end of the monitor
// channel, so the desktop's bridge sees the channel close and winds down
// (the core itself may live on in the desktop's rule handles). True when
// nothing of the engine is left running.
bool stop_engine(EngineHandles& handles, std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace quarnel::bootstrap
