// `EngineState`: the desktop's one shared state.
//
// It holds `ShellState` behind its one mutex (state/shell_state.h), the two
// cells of the retention archive, the set-once slots of the three forward
// channels, of the application handle, the RA monitor, the local API and the
// canary registry, the in-process engine's run slot, the forwarding
// switches, the process table, reverse resolver, code trust and signature
// cache the commands use, and the engine parts every engine it starts is
// handed (bridge/engine/engine_parts.h): its switches, domain maps, DNS
// diagnostics, detector overrides, indicator registry, generated rules,
// automatic responder, settings snapshot, prompt mode and source flags are
// this state's alone, so two states in one process never share them.
//
// What stays process-wide, and why:
// - The ETW host and its status record (bridge/observation/etw_status.h):
//   one trace session per process, which every state's observer reads; the
//   record describes that session.
// - The DNS-proxy status record, and the engine pipe's protocol word and
//   service-DNS flag (state/dns_proxy_status.h): they describe the machine's
//   DNS redirection (the system resolver points at one proxy, whose pin is
//   itself process-wide, platform::redirected_interface_index) and the one
//   engine service of the machine.
// - The blocking pool of the indicator matcher's digests and the
//   code-signature checker with its digest cache (process/code_signature.h):
//   a fixed set of threads for the process, and facts about files on the
//   machine that hold nothing of an operator's choices.
// - The process-name cache, the GeoIP readers, the log tail and the engine
//   trace: caches of machine facts, read-only databases and the process's
//   own log.
// - The PQC self-test report: a check of this program's own code, run once.
// - The coexistence status cell (monitors/coexistence.h) and the partner
//   bridge's status cell (monitors/zephran_bridge.h): which other firewalls
//   run on the machine, and whether the local API of the one this firewall
//   cooperates with still answers.
// - The lock that runs sync commands one at a time (commands/dispatcher.cpp)
//   and the flow-resolution queue's lock (state/desktop_stores.cpp): they
//   guard the store files, which every state reads and writes alike.
// - The store paths, taken from the environment on every call: the data
//   directory and the owner it must have (state/data_dir.h, os/paths.h) and
//   the per-user folders; two states in one process share one set of files.
// Each holds no operator choice that one state could leak into another.
//
// Every thread the desktop starts and every command holds a reference
// to the same object, and it serves each of them through the interface they
// were written against: the data sources (bridge::SourceShellState), the
// control pipe (control::ControlPipeState), the command handlers
// (commands::CommandHost) and, as the sink of user-interface events
// (state::UiEventSink), everything that emits.
//
// Each call takes the lock for one step and releases it before any store,
// engine or event work; a reply is never written with the lock held. A lock
// left poisoned makes readers answer an error and writers skip their update;
// the command handlers take a poisoned lock over (their view is the
// operator's, who must be able to repair the state).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bootstrap/engine_bootstrap.h"
#include "bridge/engine/engine_parts.h"
#include "bridge/sources/source_context.h"
#include "commands/command_host.h"
#include "commands/file_signature.h"
#include "common/channel.h"
#include "common/once_cell.h"
#include "control/control_pipe_server.h"
#include "monitors/retention_archive.h"
#include "monitors/retention_writer.h"
#include "os/code_trust.h"
#include "os/process_tree.h"
#include "os/reverse_dns.h"
#include "state/shell_state.h"
#include "wire/packet_event.h"

namespace quarnel::interception {
class RstArmedFlows;
}

namespace quarnel::shell {

// How the commands reach forwarding destinations: the system resolver with
// a time limit (commands/bounded_lookup.h), every outside name alike.
monitors::ForwardNet commands_forward_net();

class AppHandle;

// The retention archive's cells (monitors/retention_archive.h).
using RetentionCaps = monitors::RetentionCaps;
using RetentionStatus = monitors::RetentionStatus;

// The forward channels carry one shared wire record per event.
using FlowSender = common::Sender<wire::SharedPacketEvent>;

// The in-process engine of this run, from its start-up to its stop. The
// exit path stops it; a stop that arrives while the start-up is still
// running waits (bounded) for it to finish first.
class EngineRunSlot {
 public:
  // The start-up has begun / finished with these handles (none: it failed).
  void starting();
  void started(std::optional<bootstrap::EngineHandles> handles);
  // Stops the engine when one was started (waiting up to `start_wait` for a
  // start-up in progress); true when nothing of it is left running.
  bool stop(std::chrono::milliseconds start_wait, std::chrono::milliseconds deadline);
  // The bridge task ended (the engine's channel closed).
  void bridge_ended();
  bool wait_bridge_ended(std::chrono::milliseconds timeout);
  // Waits up to `timeout` for a start-up in progress to finish; true when an
  // engine runs then.
  bool wait_started(std::chrono::milliseconds timeout);
  bool has_engine();
  // The capture counters of the engine started last: the running engine's,
  // or, once it stopped, what it counted (all 0 before any start).
  interception::CaptureMetrics::Snapshot capture_metrics() const;
  // The latest conservation sample of the engine started last, kept past
  // its stop like the counters; none before its first sample.
  std::optional<core::ConservationSnapshot> conservation() const;
  // The capture mode byte the pump of the engine started last chose (0
  // before any start, or while its pump has not chosen yet).
  std::uint8_t capture_mode() const;
  // The running engine's set of connections armed for a reset (the
  // connection-close commands arm IPv6 connections there); none while no
  // in-process engine runs.
  std::shared_ptr<interception::RstArmedFlows> running_reset_set();
  // The running engine's DNS filtering state byte; none while none runs.
  std::optional<std::uint8_t> dns_filtering_state();
  // The running engine's core (its switches and domain maps, which are the
  // state's engine parts) and its DNS diagnostics; none while none runs.
  std::shared_ptr<bootstrap::EngineCore> running_core();
  std::shared_ptr<dns::DnsDiagnostics> running_dns_diagnostics();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool starting_ = false;
  bool bridge_running_ = false;
  bool stopped_ = false;
  std::optional<bootstrap::EngineHandles> handles_;
  std::shared_ptr<const interception::CaptureState> capture_;  // kept past the stop
  std::shared_ptr<const core::ConservationCell> conservation_;  // kept past the stop
  std::shared_ptr<interception::CaptureState> running_capture_;  // while the engine runs
};

class EngineState final : public bridge::SourceShellState,
                          public control::ControlPipeState,
                          public state::UiEventSink,
                          public commands::CommandHost {
 public:
  explicit EngineState(state::ShellState initial);

  // ---- the shared record ----
  const std::shared_ptr<state::SharedShellState>& shell() const { return shell_; }
  // The cells, also shared with the retention writer's thread.
  const std::shared_ptr<monitors::RetentionCapsCell>& retention_caps_cell() const { return retention_caps_; }
  const std::shared_ptr<monitors::RetentionStatusCell>& retention_status_cell() const { return retention_status_; }
  // The retention writer, once the set-up started it.
  common::OnceCell<std::shared_ptr<monitors::RetentionWriter>>& retention_writer() { return retention_writer_; }
  common::OnceCell<FlowSender>& retention_sender() { return retention_tx_; }
  common::OnceCell<FlowSender>& siem_sender() { return siem_tx_; }
  common::OnceCell<FlowSender>& webhooks_sender() { return webhooks_tx_; }
  // The application handle; set once by the set-up. Events go nowhere before.
  common::OnceCell<std::shared_ptr<AppHandle>>& app_handle() { return app_; }
  EngineRunSlot& engine_run() { return engine_run_; }
  // The engine parts of this state; every engine it starts runs with them.
  const std::shared_ptr<const bridge::EngineParts>& engine_parts() const { return parts_; }
  // The SIEM and webhook switches and counters of this state: its data
  // sources, its forwarders and its forwarding commands share them.
  const std::shared_ptr<state::ForwardingSwitches>& forwarding() const { return forwarding_; }
  // The router-advertisement monitor, once the set-up started it.
  common::OnceCell<std::shared_ptr<monitors::RaMonitor>>& ra_monitor_slot() { return ra_monitor_; }
  // The local API and the canary registry, once the desktop created them;
  // the commands and the exit path reach them through this state.
  common::OnceCell<std::shared_ptr<monitors::LocalApi>>& local_api_slot() { return local_api_; }
  common::OnceCell<std::shared_ptr<monitors::CanaryRegistry>>& canary_registry_slot() { return canaries_; }

  // Appends a text to the pending alerts (skipped on a poisoned lock).
  void push_pending_alert(std::string text);

  // ---- bridge::SourceShellState ----
  bool set_data_source(std::string_view name) override;
  common::Result<state::EngineSettings> snapshot_engine_settings() override;
  common::Result<std::vector<state::AppUserRule>> snapshot_user_rules() override;

  // ---- control::ControlPipeState ----
  common::Result<state::EngineStatus> engine_status() override;
  common::Result<std::vector<state::AppUserRule>> user_rules() override;
  common::Result<state::EngineStats> engine_stats() override;
  common::Result<state::IntelStats> intel_stats() override;
  control::EngineSnapshot engine_snapshot() override;

  // ---- state::UiEventSink ----
  common::Result<void> emit(std::string_view event, std::string_view payload) override;

  // ---- commands::CommandHost ----
  void visit_shell(const std::function<void(commands::ShellView&)>& fn) override;
  state::UiEventSink& ui() override { return *this; }
  const common::Clock& clock() override { return *clock_; }
  std::optional<std::string> commit_user_rules(std::span<const state::AppUserRule> rules) override;
  std::optional<std::string> commit_shell_settings(const state::EngineSettings& settings,
                                                   const std::optional<std::string>& active_profile_id) override;
  void set_engine_user_blocklist(const std::vector<std::string>& domains) override;
  void set_engine_allowlist(const std::vector<std::string>& domains) override;
  std::optional<commands::RuleHitCounts> engine_rule_hits() override;
  std::optional<commands::EngineCategoryStats> engine_category_stats() override;
  std::optional<commands::EngineCategoryStats> rebuild_engine_category(std::string_view id, bool enabled) override;
  std::optional<commands::EngineCategoryStats> refresh_engine_categories(
      const std::vector<state::PersistedCategoryToggle>& switches, std::uint64_t now_ms) override;
  std::optional<std::uint32_t> engine_blocklist_entry_count() override;
  std::optional<commands::BlocklistRefreshOutcome> refresh_engine_blocklist(
      const std::vector<std::string>& sources) override;
  state::LoadedRuleStore load_rule_store() override;
  std::uint64_t clear_name_caches() override;
  const crypto::PqcSelfTestReport& pqc_self_test() override;
  std::optional<std::filesystem::path> data_dir() override;
  std::optional<bridge::GeoInfo> geo_lookup(std::string_view ip) override;
  bool geo_city_loaded() override;
  common::Result<std::filesystem::path> app_data_dir() override;
  detection::DetectorOverrideTable& detection_override_table() override;
  bridge::AutoResponder& auto_responder() override;
  os::ProcessTree& process_tree() override;
  std::optional<std::string> cached_process_name(std::uint32_t pid) override;
  os::ReverseResolver& reverse_resolver() override;
  os::CodeTrust& code_trust() override;
  commands::SignatureCache& signature_cache() override;
  std::string device_id() override;
  crypto::DeviceIdentityStatus device_identity(const std::filesystem::path& dir, std::string_view node_id,
                                               common::ByteView verifying_key, std::uint64_t now_secs) override;
  bool switch_lockdown(bool on) override;
  commands::LockdownSnapshot lockdown() override;
  std::optional<std::string> save_app_profiles(std::span<const state::AppProfileDto> profiles) override;
  std::optional<std::string> write_capture_markers(bool terminate_on_block, bool capture_all_ip, bool capture_loopback,
                                                   bool write_files) override;
  std::optional<std::string> write_deep_inspection_marker(bool enabled, bool write_files) override;
  bool data_source_live() override;
  os::FileDialogBackend& file_dialog() override;
  bool app_ready() override { return app_.is_set(); }
  void spawn(std::function<void()> task) override;
  monitors::HostSockets host_sockets() override;
  state::SharedShellState& ring_state() override { return *shell_; }
  std::shared_ptr<monitors::CanaryRegistry> canary_registry() override;
  std::shared_ptr<monitors::LocalApi> local_api() override;
  state::CoexistenceStatus coexistence_status() override;
  state::ZephranBridgeStatus zephran_bridge_status() override;
  core::WfpEnforcerStatus wfp_enforcer_status() override;
  state::EtwStatus etw_status() override;
  commands::WinDivertProbe& windivert_probe() override { return *windivert_probe_; }
  commands::WinDivertRuntime windivert_runtime() override;
  std::shared_ptr<os::NetworkList> network_list() override;
  os::WlanClient& wlan() override;
  std::shared_ptr<monitors::RaMonitor> ra_monitor() override;
  monitors::RetentionCapsCell& retention_caps() override { return *retention_caps_; }
  monitors::RetentionStatusCell& retention_status() override { return *retention_status_; }
  std::expected<std::shared_ptr<monitors::RetentionArchive>, std::string> retention_archive() override;
  std::optional<std::vector<state::LogTailEntry>> log_tail_entries() override;
  commands::DiagnosticFacts diagnostic_facts() override;
  std::optional<commands::CrashReportListing> crash_reports() override;
  std::atomic<bool>& prompt_mode_switch() override;
  bool engine_service_attached() override;
  std::optional<commands::EngineFlowCore> engine_flow_core() override;
  std::shared_ptr<dns::BlocklistResolver> engine_dns_blocklist() override;
  std::optional<std::uint8_t> engine_dns_filtering_state() override;
  bool lite_dns_cache_created() override;
  std::shared_ptr<dns::DnsDiagnostics> dns_diagnostics() override;
  commands::PublicEndpoints resolve_public_endpoint(std::string_view host, std::uint16_t port) override;
  std::optional<intelligence::IocRegistry> ioc_registry() override;
  std::uint32_t ioc_auto_block_count() override;
  state::ForwardingSwitches& forwarding_switches() override { return *forwarding_; }
  const monitors::ForwardNet& forward_net() override { return forward_net_; }
  // The application itself (engine_state_app.cpp): windows, autostart,
  // program facts, relaunch, explanations and updates.
  std::shared_ptr<commands::HostWindow> window(std::string_view label) override;
  std::vector<std::shared_ptr<commands::HostWindow>> webview_windows() override;
  std::shared_ptr<commands::HostAutostart> autostart() override;
  common::Result<std::filesystem::path> executable_path() override;
  common::Result<std::filesystem::path> resource_dir() override;
  os::ProcessLauncher& launcher() override;
  void request_exit(int code) override;
  commands::ExplainService explain_service() override { return explain_service_; }
  std::expected<std::unique_ptr<commands::UpdateChannel>, std::string> update_channel(
      std::string_view channel) override;
  std::optional<std::string> pinned_release_certificate() override;
  // Where explanations are asked for (tests point it at a loopback server).
  void set_explain_service(commands::ExplainService service) { explain_service_ = std::move(service); }

 private:
  std::shared_ptr<state::SharedShellState> shell_;
  std::shared_ptr<monitors::RetentionCapsCell> retention_caps_ = std::make_shared<monitors::RetentionCapsCell>();
  std::shared_ptr<monitors::RetentionStatusCell> retention_status_ =
      std::make_shared<monitors::RetentionStatusCell>();
  common::OnceCell<std::shared_ptr<monitors::RetentionWriter>> retention_writer_;
  // Opened by a command when no writer runs.
  std::mutex archive_mu_;
  std::shared_ptr<monitors::RetentionArchive> archive_;
  common::OnceCell<FlowSender> retention_tx_;
  common::OnceCell<FlowSender> siem_tx_;
  common::OnceCell<FlowSender> webhooks_tx_;
  common::OnceCell<std::shared_ptr<AppHandle>> app_;
  EngineRunSlot engine_run_;
  const std::shared_ptr<const bridge::EngineParts> parts_ = bridge::make_engine_parts();
  const std::shared_ptr<state::ForwardingSwitches> forwarding_ = std::make_shared<state::ForwardingSwitches>();
  common::OnceCell<std::shared_ptr<monitors::RaMonitor>> ra_monitor_;
  common::OnceCell<std::shared_ptr<monitors::LocalApi>> local_api_;
  common::OnceCell<std::shared_ptr<monitors::CanaryRegistry>> canaries_;
  // The system's process table, reverse look-ups (their bound on look-ups
  // in flight is this state's), code-signing checks and the signatures
  // already checked, as the commands ask for them.
  os::ProcProcessTree process_tree_;
  os::TimedReverseResolver reverse_resolver_;
  os::SystemCodeTrust code_trust_;
  commands::SignatureCache signature_cache_;
  std::shared_ptr<const common::Clock> clock_;
  // The divert library and `sc query` probe: one per process, so its few
  // seconds of caching hold across the page's polls.
  std::unique_ptr<commands::WinDivertProbe> windivert_probe_;
  // The forwarding guard with the system resolver bounded in time: the
  // commands that resolve an outside name run on the dispatcher's thread.
  const monitors::ForwardNet forward_net_ = commands_forward_net();
  commands::ExplainService explain_service_{};
};

}  // namespace quarnel::shell
