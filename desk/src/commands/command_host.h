// What the command handlers reach of the running application.
//
// The handlers never touch the window toolkit, the engine or the stores'
// owners directly: they go through this interface, which the desktop shell
// implements over its shared state and engine bridge, and which tests
// implement over plain records. Every call that changes something outside
// the shared state (engine installs, store writes, events) is made without
// the shared state's lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/geo/geoip.h"
#include "commands/windivert_status.h"
#include "common/bytes.h"
#include "common/clock.h"
#include "common/result.h"
#include "core/enforcer_state.h"
#include "crypto/identity.h"
#include "crypto/selftest.h"
#include "detection/detector_override.h"
#include "intelligence/ioc_registry.h"
#include "monitors/canary_ports.h"
#include "monitors/connection_closer.h"
#include "monitors/local_api.h"
#include "monitors/forward_endpoint.h"
#include "monitors/retention_archive.h"
#include "monitors/tcp_probe.h"
#include "os/code_trust.h"
#include "os/file_dialog.h"
#include "os/process.h"
#include "os/process_tree.h"
#include "os/network_list.h"
#include "os/wlan.h"
#include "state/app_user_rule.h"
#include "state/desktop_stores.h"
#include "state/engine_settings.h"
#include "state/flow_log_entry.h"
#include "state/rule_store.h"
#include "state/shell_state.h"
#include "state/status_records.h"
#include "state/ui_events.h"

namespace quarnel::bridge {
class AutoResponder;
}

namespace quarnel::os {
class ReverseResolver;
}

namespace quarnel::monitors {
class RaMonitor;
}

namespace quarnel::core {
class PacketFilter;
}
namespace quarnel::dns {
class BlocklistResolver;
struct DnsDiagnostics;
}

namespace quarnel::commands {

class SignatureCache;

using RuleHitCounts = std::map<std::string, std::uint64_t>;

// The fields of the shared state the commands read and change; valid only
// inside CommandHost::with_shell.
struct ShellView {
  std::vector<state::AppUserRule>& rules;  // ascending priority, stable
  std::uint32_t& rules_count;
  RuleHitCounts& rule_hit_counts;
  state::EngineSettings& settings;
  std::optional<std::string>& active_profile_id;
  std::vector<std::string>& user_blocklist;
  std::vector<std::string>& dns_allowlist;
  // The remote blocklist's switch, sources and last refresh figures.
  bool& blocklist_enabled;
  std::string& blocklist_primary_url;
  std::vector<std::string>& blocklist_extra_urls;
  std::uint64_t& blocklist_last_refresh_ms;
  std::uint32_t& blocklist_entry_count;
  // The seven built-in blocklist categories, in list order.
  std::vector<state::BlocklistCategory>& blocklist_categories;
  // Liveness of the engine connection (its rules_count is the one above) and
  // the engine's counters, as the data sources and the bridge keep them.
  state::EngineStatus& status;
  state::EngineStats& stats;
  // The data source's last failure.
  std::optional<std::string>& last_error;
  // The start-up warnings not yet handed to the user interface.
  std::vector<std::string>& pending_alerts;
  std::vector<state::AppProfileDto>& app_profiles;
  // Blocked bypass attempts since start: the total and per process name.
  std::uint64_t& bypass_attempts_total;
  state::BypassCountMap& bypass_attempts_by_exe;
  // The recent-flows ring, oldest first, newest at the back.
  std::deque<state::FlowLogEntry>& recent_events;
  // The operator's detection overrides by rule id, the detector actions
  // ("alert" or "block"; absent: observe) and the auto-response switches.
  std::map<std::string, state::DetectionOverride>& detection_overrides;
  std::map<std::string, std::string>& detector_actions;
  bool& auto_response_enforcement;
  bool& auto_response_kill_switch;
  // What the last completed threat-feed refresh loaded, and one row per feed
  // source it counted.
  state::IntelStats& intel;
  std::vector<state::ThreatFeedPreset>& threat_feeds;
  // SIEM destinations (memory only) and webhook destinations by id, with
  // the forwarders' delivery figures.
  state::SiemConfigMap& siem_configs;
  state::SiemStatsMap& siem_stats;
  state::WebhookMap& webhooks;
  state::WebhookStatsMap& webhook_stats;
};

// Lockdown as the generated rules see it.
struct LockdownSnapshot {
  bool enabled = false;
  std::uint32_t rule_count = 0;  // the rules lockdown adds now
  std::uint64_t since_ms = 0;    // Unix ms of the switch-on; 0 while off
  bool operator==(const LockdownSnapshot&) const = default;
};

// One category as the in-process engine's DNS resolver counts it.
struct EngineCategoryStat {
  std::string id;
  std::uint64_t domain_count = 0;
  std::optional<std::uint64_t> last_refresh_ms;  // none: never downloaded
  bool enabled = false;
  bool operator==(const EngineCategoryStat&) const = default;
};
using EngineCategoryStats = std::vector<EngineCategoryStat>;

// What a refresh of the engine's remote blocklist came to.
struct BlocklistRefreshOutcome {
  // The install's refusal (a union of zero names), with its causes; none
  // when it installed, or when every download failed and nothing was tried.
  std::optional<std::string> install_error;
  std::uint32_t entry_count = 0;  // the live count afterwards
  bool operator==(const BlocklistRefreshOutcome&) const = default;
};

// The facts of the diagnostics record that belong to other parts of the
// process: the kernel UDP session, the engine service's announced protocol
// and the one-time elevation test.
struct DiagnosticFacts {
  bool etw_udp_live = false;
  std::uint64_t etw_udp_events_total = 0;
  std::uint32_t data_pipe_proto_engine = 0;  // 0 until the service's hello
  bool elevated = false;
};

// The crash-report folder and the names of the reports in it, in directory
// order.
struct CrashReportListing {
  std::filesystem::path dir;
  std::vector<std::string> names;
};

// The in-process engine's flow core and the lock that serialises whole
// operations on it (commands only ever try it).
struct EngineFlowCore {
  std::shared_ptr<std::mutex> lock;
  std::shared_ptr<core::PacketFilter> filter;
};

// The public addresses of host:port in the resolver's order, or the refusal
// (an internal or reserved destination, a failed or timed-out lookup) as text.
using PublicEndpoints = std::expected<std::vector<monitors::SocketAddress>, std::string>;

// A window of the desktop (with its web view) as the application-shell
// commands act on it. Each call may come from any thread.
class HostWindow {
 public:
  virtual ~HostWindow() = default;
  virtual common::Result<void> show() = 0;
  virtual common::Result<void> unminimize() = 0;
  virtual common::Result<void> set_focus() = 0;
  // The web view's zoom factor (1.0: as the page is laid out).
  virtual common::Result<void> set_zoom(double factor) = 0;
};

// The launch-at-login component (its registered start carries
// "--minimized").
class HostAutostart {
 public:
  virtual ~HostAutostart() = default;
  virtual common::Result<void> enable() = 0;
  virtual common::Result<void> disable() = 0;
  virtual common::Result<bool> is_enabled() = 0;
};

// One release the update channel offers: its facts, its package (fetched,
// reported chunk by chunk and checked against the channel's signing key
// before it is handed out) and the installation of those verified bytes.
class OfferedUpdate {
 public:
  virtual ~OfferedUpdate() = default;
  virtual std::string version() const = 0;
  virtual std::optional<std::string> notes() const = 0;
  // "2025-03-01 9:05:00.0 +00:00:00"; none when the manifest gave no date.
  virtual std::optional<std::string> date_text() const = 0;
  using ChunkFn = std::function<void(std::size_t chunk_bytes, std::uint64_t announced_total)>;
  virtual std::expected<std::string, std::string> download(const ChunkFn& on_chunk) = 0;
  virtual std::expected<void, std::string> install(std::string_view package) = 0;
};

// The updater of one channel.
class UpdateChannel {
 public:
  virtual ~UpdateChannel() = default;
  // The release offered, null when nothing newer is; or the failure's text.
  virtual std::expected<std::unique_ptr<OfferedUpdate>, std::string> check() = 0;
};

// Where flow explanations are asked for: the messages API's base address
// (scheme, host and port; the path is the command's), the roots its
// certificate is checked against (empty: the system's) and the time limit
// of one request.
struct ExplainService {
  std::string base_url = "https://api.anthropic.com";
  std::string ca_pem;
  std::chrono::milliseconds timeout{20'000};
};

class CommandHost {
 public:
  virtual ~CommandHost() = default;

  // Runs `fn` with the shared state's one lock held; a lock left poisoned
  // by a failed holder is taken over. `fn` must not call back into the host.
  virtual void visit_shell(const std::function<void(ShellView&)>& fn) = 0;

  virtual state::UiEventSink& ui() = 0;
  virtual const common::Clock& clock() = 0;

  // The rule-store write-through (engine install, rules.toml, sidecar);
  // failures are logged by it. None when the rules were saved, else why
  // rules.toml does not hold them (the engine runs them all the same).
  virtual std::optional<std::string> commit_user_rules(std::span<const state::AppUserRule> rules) = 0;
  // The settings commit, which ends with "settings-changed"; the settings
  // are live either way. None when settings.json holds them, else why not.
  virtual std::optional<std::string> commit_shell_settings(const state::EngineSettings& settings,
                                                           const std::optional<std::string>& active_profile_id) = 0;

  // Replace the in-process engine's user-blocklist or allowlist domain set
  // as a whole; nothing happens when no engine runs in this process.
  virtual void set_engine_user_blocklist(const std::vector<std::string>& domains) = 0;
  virtual void set_engine_allowlist(const std::vector<std::string>& domains) = 0;

  // The running engine's own per-rule hit counters, waited for; none when no
  // in-process engine has been started.
  virtual std::optional<RuleHitCounts> engine_rule_hits() = 0;

  // The engine resolver's category figures; none when no in-process engine
  // runs (as for every engine call below).
  virtual std::optional<EngineCategoryStats> engine_category_stats() = 0;
  // Sets one category's switch in the engine and rebuilds its union set.
  virtual std::optional<EngineCategoryStats> rebuild_engine_category(std::string_view id, bool enabled) = 0;
  // Downloads the lists of the switched-on categories (one category after
  // another), installs each new set stamped `now_ms`, applies every switch
  // and rebuilds the union; blocks until done, so it is called from tasks.
  virtual std::optional<EngineCategoryStats> refresh_engine_categories(
      const std::vector<state::PersistedCategoryToggle>& switches, std::uint64_t now_ms) = 0;

  // The number of names on the engine's remote blocklist.
  virtual std::optional<std::uint32_t> engine_blocklist_entry_count() = 0;
  // Downloads every source at once (each connection only to an address that
  // passed the public-address screen, no redirects, http and https only),
  // joins the texts in source order and installs the union; blocks until
  // done, so it is called from tasks.
  virtual std::optional<BlocklistRefreshOutcome> refresh_engine_blocklist(const std::vector<std::string>& sources) = 0;

  // ---- engine status and control ----

  // The rule store as it stands on disk: rules.toml with its signature
  // check, merged with its sidecar, and the alert for the operator, if any.
  virtual state::LoadedRuleStore load_rule_store() = 0;
  // Empties the DNS-client listener's two name maps (address to domain,
  // process to domain); the number of address entries there were.
  virtual std::uint64_t clear_name_caches() = 0;
  // The post-quantum self-test's report: run on the first call of the
  // process (concurrent first calls run it once), kept afterwards.
  virtual const crypto::PqcSelfTestReport& pqc_self_test() = 0;
  // The data directory, created when missing; none when it is unavailable.
  virtual std::optional<std::filesystem::path> data_dir() = 0;
  // This machine's device id (64 lower-case hex digits).
  virtual std::string device_id() = 0;
  // Loads the device identity kept in `dir`, issuing one when none is stored
  // or the stored one cannot be used; the serial or the failure.
  virtual crypto::DeviceIdentityStatus device_identity(const std::filesystem::path& dir, std::string_view node_id,
                                                       common::ByteView verifying_key, std::uint64_t now_secs) = 0;

  // ---- lockdown ----

  // Switches lockdown: nothing when `on` is the current state; otherwise the
  // engine's rule set is rebuilt and "lockdown-changed" is emitted. True when
  // the state changed.
  virtual bool switch_lockdown(bool on) = 0;
  virtual LockdownSnapshot lockdown() = 0;

  // ---- application profiles, settings side effects ----

  // Hands the profiles to the in-process engine (when it runs and is free)
  // and writes profiles.json; none when the file holds them, else why it
  // does not (logged too).
  virtual std::optional<std::string> save_app_profiles(std::span<const state::AppProfileDto> profiles) = 0;
  // The process-wide capture and deep-inspection switches (live at once)
  // and, with `write_files`, their marker files in the data directory (left
  // as they are without it); none when the markers are as asked or left
  // alone, else why they are not.
  virtual std::optional<std::string> write_capture_markers(bool terminate_on_block, bool capture_all_ip,
                                                           bool capture_loopback, bool write_files) = 0;
  virtual std::optional<std::string> write_deep_inspection_marker(bool enabled, bool write_files) = 0;
  // Whether a data source is live (its enforcement can act).
  virtual bool data_source_live() = 0;

  // The file dialog of this process (modal; blocks until it closes).
  virtual os::FileDialogBackend& file_dialog() = 0;

  // False until the desktop set-up has recorded the application handle;
  // stores are not written before that.
  virtual bool app_ready() = 0;

  // ---- GeoIP ----

  // The place of an address from the databases this process opened at
  // start-up, else from the built-in table; none for anything else.
  virtual std::optional<bridge::GeoInfo> geo_lookup(std::string_view ip) = 0;
  // Whether a city database was opened at start-up.
  virtual bool geo_city_loaded() = 0;
  // The desktop framework's application data directory (where the start-up
  // looks for the GeoIP databases), not created; the framework's error text
  // when it cannot give one.
  virtual common::Result<std::filesystem::path> app_data_dir() = 0;

  // ---- detections and automatic response ----

  // The table the running detectors read the operator's overrides from.
  virtual detection::DetectorOverrideTable& detection_override_table() = 0;
  // The process's automatic responder (its policy, counters and rules).
  virtual bridge::AutoResponder& auto_responder() = 0;

  // ---- process inspection ----

  // This machine's processes.
  virtual os::ProcessTree& process_tree() = 0;
  // The process-name cache's stored image path of a pid, if any.
  virtual std::optional<std::string> cached_process_name(std::uint32_t pid) = 0;
  // Reverse look-ups, with their time limit.
  virtual os::ReverseResolver& reverse_resolver() = 0;

  // ---- file signatures ----

  // The system's code-trust provider.
  virtual os::CodeTrust& code_trust() = 0;
  // The signature command's answers, one cache for the whole process.
  virtual SignatureCache& signature_cache() = 0;

  // Runs an asynchronous command's task on the background runtime.
  virtual void spawn(std::function<void()> task) = 0;

  // ---- host monitors ----

  // What closing and listing act through: this machine's socket tables and
  // closer, this process's identity and the running engine's reset set.
  virtual monitors::HostSockets host_sockets() = 0;
  // The shared record whose recent-events ring takes the closed connections.
  virtual state::SharedShellState& ring_state() = 0;
  // The process's canary registry; null until the set-up has created it.
  virtual std::shared_ptr<monitors::CanaryRegistry> canary_registry() = 0;
  // The coexistence poller's and the bridge poller's records (their defaults
  // before the first run or with a lock a failed holder left).
  virtual state::CoexistenceStatus coexistence_status() = 0;
  virtual state::ZephranBridgeStatus zephran_bridge_status() = 0;
  // The WFP enforcer's record; its initial values before any enforcer ran or
  // when its lock was left poisoned.
  virtual core::WfpEnforcerStatus wfp_enforcer_status() = 0;
  // The ETW observers' record (its initial values before it exists or when
  // its lock was left poisoned), the kernel UDP fields included.
  virtual state::EtwStatus etw_status() = 0;

  // ---- local API ----

  // The process's local API (mcp.json, the endpoint and its status) over the
  // shared state; null until the set-up has created it.
  virtual std::shared_ptr<monitors::LocalApi> local_api() = 0;
  // ---- platform probes ----

  // The divert library and driver-service probe of this process (its slow
  // answers kept for a few seconds), and what the status reads without
  // probing: elevation, capture counters, conservation sample, narration.
  virtual WinDivertProbe& windivert_probe() = 0;
  virtual WinDivertRuntime windivert_runtime() = 0;
  // The system's network list and wireless client (simulated on Linux).
  virtual std::shared_ptr<os::NetworkList> network_list() = 0;
  virtual os::WlanClient& wlan() = 0;
  // The router-advertisement monitor once the set-up has started it; null
  // before, or in a run without it.
  virtual std::shared_ptr<monitors::RaMonitor> ra_monitor() = 0;

  // ---- retention archive ----

  // The archive's two cells, each behind its own lock (never both held).
  virtual monitors::RetentionCapsCell& retention_caps() = 0;
  virtual monitors::RetentionStatusCell& retention_status() = 0;
  // The archive of the flows directory: the retention writer's own (one
  // manifest list shared with it), or, when no writer runs, one opened now.
  // The error text when the application data directory is unknown or the
  // directory cannot be opened.
  virtual std::expected<std::shared_ptr<monitors::RetentionArchive>, std::string> retention_archive() = 0;

  // ---- log tail, diagnostics, prompt mode, DNS diagnostics, threat intelligence ----

  // The log tail's entries, oldest first; none before the set-up created it
  // or while a failed holder left its lock poisoned.
  virtual std::optional<std::vector<state::LogTailEntry>> log_tail_entries() = 0;
  virtual DiagnosticFacts diagnostic_facts() = 0;
  // None when the folder cannot be made or is refused.
  virtual std::optional<CrashReportListing> crash_reports() = 0;
  // The process-wide prompt-mode switch the connection prompts follow.
  virtual std::atomic<bool>& prompt_mode_switch() = 0;
  // This process started its client of the engine service (never cleared).
  virtual bool engine_service_attached() = 0;
  // None while no in-process engine runs.
  virtual std::optional<EngineFlowCore> engine_flow_core() = 0;
  virtual std::shared_ptr<dns::BlocklistResolver> engine_dns_blocklist() = 0;
  // The in-process engine's DNS filtering state byte (1 a VPN owns DNS, 2 the
  // operator declined the pin); none before an engine published it.
  virtual std::optional<std::uint8_t> engine_dns_filtering_state() = 0;
  // Whether the lite DNS proxy made its shared response cache in this process.
  virtual bool lite_dns_cache_created() = 0;
  // The query log, provider counts and serving cache that this desktop's DNS
  // servers (its lite proxy, the engines it starts) write.
  virtual std::shared_ptr<dns::DnsDiagnostics> dns_diagnostics() = 0;
  // Screens and resolves a destination the operator typed (the DNS probes).
  virtual PublicEndpoints resolve_public_endpoint(std::string_view host, std::uint16_t port) = 0;
  // The live indicator registry; none until the in-process engine filled it.
  virtual std::optional<intelligence::IocRegistry> ioc_registry() = 0;
  // Addresses in the IOC auto-block set (0 with its lock left poisoned).
  virtual std::uint32_t ioc_auto_block_count() = 0;

  // ---- SIEM and webhook forwarding ----

  // The process-wide switches the forwarders and data sources read.
  virtual state::ForwardingSwitches& forwarding_switches() = 0;
  // How the test commands reach the network: the forwarders' own resolver,
  // address screen and time limits.
  virtual const monitors::ForwardNet& forward_net() = 0;

  // ---- the application itself ----

  // A window by label; null when there is none (the headless host).
  virtual std::shared_ptr<HostWindow> window(std::string_view label) = 0;
  // Every window with a web view, in creation order.
  virtual std::vector<std::shared_ptr<HostWindow>> webview_windows() = 0;
  // Null when the component is not part of this run.
  virtual std::shared_ptr<HostAutostart> autostart() = 0;
  // The running program's file and this process's id.
  virtual common::Result<std::filesystem::path> executable_path() = 0;
  // The program's resource directory as the framework resolves it.
  virtual common::Result<std::filesystem::path> resource_dir() = 0;
  // Starts programs that run on their own (never waited for).
  virtual os::ProcessLauncher& launcher() = 0;
  // Asks the event loop to end the application with `code`.
  virtual void request_exit(int code) = 0;

  // ---- explanations and updates ----

  virtual ExplainService explain_service() = 0;
  // The updater for a channel ("beta" in any letter case, else stable), or
  // the text of why it cannot be built.
  virtual std::expected<std::unique_ptr<UpdateChannel>, std::string> update_channel(std::string_view channel) = 0;
  // The release signing certificate's pinned SHA-1 thumbprint from the
  // built-in configuration; none when no pin is configured.
  virtual std::optional<std::string> pinned_release_certificate() = 0;

  // Convenience: runs `fn` under the lock and passes its result out.
  template <typename Fn>
  auto with_shell(Fn&& fn) -> decltype(fn(std::declval<ShellView&>())) {
    using R = decltype(fn(std::declval<ShellView&>()));
    if constexpr (std::is_void_v<R>) {
      visit_shell([&](ShellView& v) { fn(v); });
    } else {
      std::optional<R> out;
      visit_shell([&](ShellView& v) { out.emplace(fn(v)); });
      return std::move(*out);
    }
  }
};

}  // namespace quarnel::commands
