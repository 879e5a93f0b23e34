// A command host over plain records: the shared state's fields, the events,
// rule commits, settings commits and engine set replacements it was handed,
// recorded in order for the tests to compare.
#pragma once

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/detection/auto_responder.h"
#include "bridge/engine/profile_handover.h"
#include "bridge/sources/data_source.h"
#include "core/enforcer_state.h"
#include "state/rule_store.h"
#include "state/settings_store.h"
#include "commands/command_host.h"
#include "commands/dispatcher.h"
#include "bridge/observation/etw_status.h"
#include "commands/file_signature.h"
#include "common/testing/scoped_env.h"
#include "dns/blocklist.h"
#include "dns/dns_diagnostics.h"
#include "monitors/coexistence.h"
#include "monitors/forward_endpoint.h"
#include "monitors/zephran_bridge.h"
#include "monitors/ra_monitor.h"
#include "os/conn_table.h"
#include "os/process_tree.h"
#include "os/reverse_dns.h"
#include "os/network_list.h"
#include "os/process.h"
#include "os/registry.h"
#include "os/wlan.h"
#include "os/socket_closer.h"

namespace quarnel::commands::testing {

// Points the data directory and the per-user secret key at folders of the
// test's own under `root`.
inline void use_scratch_stores(common::testing::ScopedEnv& env, const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "pd");
  std::filesystem::create_directories(root / "la");
  env.set("ProgramData", (root / "pd").string());
  env.set("LOCALAPPDATA", (root / "la").string());
}

struct FakeShell {
  std::vector<state::AppUserRule> rules;
  std::uint32_t rules_count = 0;
  RuleHitCounts rule_hit_counts;
  state::EngineSettings settings;
  std::optional<std::string> active_profile_id;
  std::vector<std::string> user_blocklist;
  std::vector<std::string> dns_allowlist;
  bool blocklist_enabled = true;
  std::string blocklist_primary_url;
  std::vector<std::string> blocklist_extra_urls;
  std::uint64_t blocklist_last_refresh_ms = 0;
  std::uint32_t blocklist_entry_count = 0;
  std::vector<state::BlocklistCategory> blocklist_categories;
  state::EngineStatus status;
  state::EngineStats stats;
  std::optional<std::string> last_error;
  std::vector<std::string> pending_alerts;
  std::vector<state::AppProfileDto> app_profiles;
  std::uint64_t bypass_attempts_total = 0;
  state::BypassCountMap bypass_attempts_by_exe;
  std::deque<state::FlowLogEntry> recent_events;
  std::map<std::string, state::DetectionOverride> detection_overrides;
  std::map<std::string, std::string> detector_actions;
  bool auto_response_enforcement = false;
  bool auto_response_kill_switch = false;
  state::IntelStats intel;
  std::vector<state::ThreatFeedPreset> threat_feeds;
  state::SiemConfigMap siem_configs;
  state::SiemStatsMap siem_stats;
  state::WebhookMap webhooks;
  state::WebhookStatsMap webhook_stats;
};

// A file dialog that answers from a script, one answer per call (a cancel
// once the script runs out), and records every request.
class ScriptedFileDialog final : public os::FileDialogBackend {
 public:
  os::FileDialogAnswer show(const os::FileDialogRequest& request) override {
    requests.push_back(request);
    if (script.empty()) return os::FileDialogCancelled{};
    auto answer = std::move(script.front());
    script.erase(script.begin());
    return answer;
  }
  std::vector<os::FileDialogAnswer> script;
  std::vector<os::FileDialogRequest> requests;
};

// The two calls of the marker writers, in order.
// What the real profile, marker and settings writes of a FakeHost with
// disk stores act on besides the disk.
struct FakeDiskStores {
  FakeDiskStores() {
    // The process's log level is the test program's, not the settings'.
    settings_hooks.log_tail_level = [] { return std::uint8_t{0}; };
    settings_hooks.set_log_tail_level = [](std::uint8_t) {};
  }
  bridge::GeneratedRuleState rules;
  core::EnforcerState switches;
  state::SettingsCommitHooks settings_hooks;
};

struct MarkerWrite {
  std::string marker;  // "capture" or "deep-inspection"
  std::vector<bool> values;
  bool files = true;  // the marker files were to follow (else the switches alone)
  bool operator==(const MarkerWrite&) const = default;
};

// The engine resolver's categories as the fake keeps them: figures per id,
// and what a download of each id delivers (a name count; none: it fails).
struct FakeEngineCategories {
  EngineCategoryStats stats;
  std::map<std::string, std::optional<std::uint64_t>> downloads;
  std::vector<std::string> downloaded;  // ids, in the order fetched
};

struct RecordedEvent {
  std::string name;
  std::string payload;
  bool operator==(const RecordedEvent&) const = default;
};

class RecordingSink final : public state::UiEventSink {
 public:
  common::Result<void> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::string(payload)});
    return {};
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

// A window that records the calls it gets ("show", "unminimize", "focus",
// "zoom 1.5"), failing those named in `failing`.
class FakeWindow final : public HostWindow {
 public:
  common::Result<void> show() override { return step("show"); }
  common::Result<void> unminimize() override { return step("unminimize"); }
  common::Result<void> set_focus() override { return step("focus"); }
  common::Result<void> set_zoom(double factor) override { return step("zoom " + fmt::format("{}", factor)); }
  std::vector<std::string> calls;
  std::vector<std::string> failing;

 private:
  common::Result<void> step(std::string what) {
    const bool fails = std::find(failing.begin(), failing.end(), what.substr(0, what.find(' '))) != failing.end();
    calls.push_back(std::move(what));
    if (fails) return common::fail("the window refused " + calls.back());
    return {};
  }
};

// Launch at login as a registration flag, with scripted failures.
class FakeAutostart final : public HostAutostart {
 public:
  common::Result<void> enable() override {
    calls.push_back("enable");
    if (enable_error) return common::fail(*enable_error);
    registered = true;
    return {};
  }
  common::Result<void> disable() override {
    calls.push_back("disable");
    if (disable_error) return common::fail(*disable_error);
    registered = false;
    return {};
  }
  common::Result<bool> is_enabled() override {
    calls.push_back("is_enabled");
    if (query_error) return common::fail(*query_error);
    return registered;
  }
  bool registered = false;
  std::optional<std::string> enable_error, disable_error, query_error;
  std::vector<std::string> calls;
};

class FakeHost final : public CommandHost {
 public:
  // Tasks run on their own thread unless `inline_tasks`. The constructor and
  // the destructor are compiled once, in fake_host.cpp: the destructor is
  // the class's first virtual function defined out of line, so the vtable,
  // every override below and the members' set-up and tear-down are compiled
  // there and not again in each unit of tests.
  explicit FakeHost(bool inline_tasks = false);
  ~FakeHost() override;

  void visit_shell(const std::function<void(ShellView&)>& fn) override {
    std::lock_guard lock(mu_);
    in_shell_ = true;
    struct Leave {
      bool& flag;
      ~Leave() { flag = false; }
    } leave{in_shell_};
    ShellView view{shell.rules,    shell.rules_count,    shell.rule_hit_counts, shell.settings, shell.active_profile_id,
                   shell.user_blocklist, shell.dns_allowlist,
                   shell.blocklist_enabled, shell.blocklist_primary_url, shell.blocklist_extra_urls,
                   shell.blocklist_last_refresh_ms, shell.blocklist_entry_count, shell.blocklist_categories,
                   shell.status, shell.stats, shell.last_error, shell.pending_alerts, shell.app_profiles,
                   shell.bypass_attempts_total, shell.bypass_attempts_by_exe, shell.recent_events,
                   shell.detection_overrides, shell.detector_actions, shell.auto_response_enforcement,
                   shell.auto_response_kill_switch, shell.intel, shell.threat_feeds,
                   shell.siem_configs, shell.siem_stats, shell.webhooks, shell.webhook_stats};
    fn(view);
  }
  state::UiEventSink& ui() override { return sink; }
  const common::Clock& clock() override { return clock_; }
  std::optional<std::string> commit_user_rules(std::span<const state::AppUserRule> rules) override {
    rule_commits.emplace_back(rules.begin(), rules.end());
    if (disk_stores) return state::commit_user_rules({}, rules);  // no engine: the files alone
    return rule_save_failure;
  }
  std::optional<std::string> commit_shell_settings(const state::EngineSettings& settings,
                                                   const std::optional<std::string>& active_profile_id) override {
    settings_commits.emplace_back(settings, active_profile_id);
    if (disk_stores) return state::commit_shell_settings(disk_stores->settings_hooks, settings, active_profile_id, clock_);
    return settings_save_failure;
  }
  void set_engine_user_blocklist(const std::vector<std::string>& domains) override {
    engine_blocklists.push_back(domains);
  }
  void set_engine_allowlist(const std::vector<std::string>& domains) override { engine_allowlists.push_back(domains); }
  std::optional<RuleHitCounts> engine_rule_hits() override { return engine_hits; }
  std::optional<EngineCategoryStats> engine_category_stats() override {
    if (!engine_categories) return std::nullopt;
    return engine_categories->stats;
  }
  std::optional<EngineCategoryStats> rebuild_engine_category(std::string_view id, bool enabled) override {
    if (!engine_categories) return std::nullopt;
    stat_of(id).enabled = enabled;
    return engine_categories->stats;
  }
  std::optional<EngineCategoryStats> refresh_engine_categories(
      const std::vector<state::PersistedCategoryToggle>& switches, std::uint64_t now_ms) override {
    refresh_times.push_back(now_ms);
    if (!engine_categories) return std::nullopt;
    for (const auto& s : switches) {
      auto& stat = stat_of(s.id);
      stat.enabled = s.enabled;
      if (!s.enabled) continue;
      engine_categories->downloaded.push_back(s.id);
      auto delivered = engine_categories->downloads.find(s.id);
      if (delivered == engine_categories->downloads.end() || !delivered->second) continue;
      stat.domain_count = *delivered->second;
      stat.last_refresh_ms = now_ms;
    }
    return engine_categories->stats;
  }
  std::optional<std::uint32_t> engine_blocklist_entry_count() override { return engine_blocklist_count; }
  std::optional<BlocklistRefreshOutcome> refresh_engine_blocklist(const std::vector<std::string>& sources) override {
    refreshed_sources.push_back(sources);
    return engine_refresh;
  }
  state::LoadedRuleStore load_rule_store() override {
    ++rule_store_loads;
    return stored_rules;
  }
  std::uint64_t clear_name_caches() override { return std::exchange(name_cache_entries, 0); }
  const crypto::PqcSelfTestReport& pqc_self_test() override {
    ++self_test_reads;
    return self_test;
  }
  std::optional<std::filesystem::path> data_dir() override { return data_directory; }
  std::string device_id() override { return device; }
  crypto::DeviceIdentityStatus device_identity(const std::filesystem::path& dir, std::string_view node_id,
                                               common::ByteView verifying_key, std::uint64_t now_secs) override {
    identity_requests.push_back({dir, std::string(node_id), verifying_key.size(), now_secs});
    return identity;
  }
  // Lockdown as the rule assembly keeps it: four rules while on (three when
  // the program's path is unknown), the switch-on time, the event.
  bool switch_lockdown(bool on) override {
    if (lockdown_state.enabled == on) return false;
    const auto at = static_cast<std::uint64_t>(clock_.wall_ms());
    lockdown_state = {on, on ? lockdown_rule_count_on : 0u, on ? at : std::uint64_t{0}};
    ++engine_rule_pushes;
    (void)sink.emit("lockdown-changed", "{\"at_ms\":" + std::to_string(at) + ",\"enabled\":" +
                                            (on ? "true" : "false") +
                                            ",\"rule_count\":" + std::to_string(lockdown_state.rule_count) + "}");
    return true;
  }
  LockdownSnapshot lockdown() override { return lockdown_state; }
  std::optional<std::string> save_app_profiles(std::span<const state::AppProfileDto> profiles) override {
    profile_saves.emplace_back(profiles.begin(), profiles.end());
    if (disk_stores) return bridge::save_app_profiles(profiles, disk_stores->rules);
    return profile_save_failure;
  }
  std::optional<std::string> write_capture_markers(bool terminate_on_block, bool capture_all_ip, bool capture_loopback,
                                                   bool write_files) override {
    marker_writes.push_back({"capture", {terminate_on_block, capture_all_ip, capture_loopback}, write_files});
    if (disk_stores)
      return bridge::write_capture_markers(disk_stores->switches, terminate_on_block, capture_all_ip, capture_loopback,
                                           write_files);
    return write_files ? marker_save_failure : std::nullopt;
  }
  std::optional<std::string> write_deep_inspection_marker(bool enabled, bool write_files) override {
    marker_writes.push_back({"deep-inspection", {enabled}, write_files});
    if (disk_stores) return bridge::write_deep_inspection_marker(disk_stores->switches, enabled, write_files);
    return write_files ? marker_save_failure : std::nullopt;
  }
  bool data_source_live() override { return source_live; }
  os::FileDialogBackend& file_dialog() override { return dialog; }
  bool app_ready() override { return ready; }
  std::optional<bridge::GeoInfo> geo_lookup(std::string_view ip) override {
    return bridge::geoip_lookup_with(geo_readers, ip);
  }
  bool geo_city_loaded() override { return geo_readers.city != nullptr; }
  common::Result<std::filesystem::path> app_data_dir() override {
    if (!app_data_directory) return common::fail("no roaming application data folder");
    return *app_data_directory;
  }
  detection::DetectorOverrideTable& detection_override_table() override { return override_table; }
  // Counts the times the responder was reached with the shared state held
  // (the two locks must never be held together).
  bridge::AutoResponder& auto_responder() override {
    if (in_shell_) ++responder_reached_under_shell;
    return responder;
  }
  os::ProcessTree& process_tree() override { return *processes; }
  std::optional<std::string> cached_process_name(std::uint32_t pid) override {
    auto found = process_names.find(pid);
    if (found == process_names.end()) return std::nullopt;
    return found->second;
  }
  os::ReverseResolver& reverse_resolver() override { return *resolver; }
  os::CodeTrust& code_trust() override { return trust; }
  SignatureCache& signature_cache() override { return signatures; }
  void spawn(std::function<void()> task) override {
    ++spawned;
    if (inline_tasks_) {
      task();
    } else {
      tasks_.emplace_back(std::move(task));
    }
  }

  monitors::HostSockets host_sockets() override {
    return {&tables, &closer, self, reset_set, [this](std::uint32_t pid) { return cached_process_name(pid); }};
  }
  state::SharedShellState& ring_state() override { return *ring; }
  std::shared_ptr<monitors::CanaryRegistry> canary_registry() override { return canaries; }
  std::shared_ptr<monitors::LocalApi> local_api() override { return local_api_service; }
  state::CoexistenceStatus coexistence_status() override { return coexistence; }
  state::ZephranBridgeStatus zephran_bridge_status() override { return zephran_bridge; }
  core::WfpEnforcerStatus wfp_enforcer_status() override { return wfp_enforcer; }
  state::EtwStatus etw_status() override { return etw; }
  WinDivertProbe& windivert_probe() override { return divert_probe; }
  WinDivertRuntime windivert_runtime() override { return divert_runtime; }
  std::shared_ptr<os::NetworkList> network_list() override { return networks; }
  os::WlanClient& wlan() override { return wlan_client; }
  std::shared_ptr<monitors::RaMonitor> ra_monitor() override { return ra; }
  monitors::RetentionCapsCell& retention_caps() override { return caps_cell; }
  monitors::RetentionStatusCell& retention_status() override { return status_cell; }
  // The real archive over `flows_directory` (opened once); the error when
  // none is set.
  std::expected<std::shared_ptr<monitors::RetentionArchive>, std::string> retention_archive() override {
    if (archive) return archive;
    if (!flows_directory) return std::unexpected(std::string("no application data directory"));
    auto opened = monitors::RetentionArchive::open(*flows_directory);
    if (!opened) return std::unexpected(opened.error().message);
    archive = *opened;
    return archive;
  }

  std::optional<std::vector<state::LogTailEntry>> log_tail_entries() override { return log_tail; }
  DiagnosticFacts diagnostic_facts() override { return diagnostics; }
  // The reports of `crash_directory` as the shell lists them.
  std::optional<CrashReportListing> crash_reports() override {
    if (!crash_directory) return std::nullopt;
    CrashReportListing listing{*crash_directory, {}};
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(*crash_directory, ec)) {
      const std::string name = e.path().filename().string();
      if (name.size() > 5 && name.starts_with("crash-") && name.ends_with(".txt")) listing.names.push_back(name);
    }
    return listing;
  }
  std::atomic<bool>& prompt_mode_switch() override { return prompt_switch; }
  bool engine_service_attached() override { return service_attached; }
  std::optional<EngineFlowCore> engine_flow_core() override { return flow_core; }
  std::shared_ptr<dns::BlocklistResolver> engine_dns_blocklist() override { return dns_blocklist; }
  std::optional<std::uint8_t> engine_dns_filtering_state() override { return dns_filtering_state; }
  bool lite_dns_cache_created() override { return lite_cache; }
  std::shared_ptr<dns::DnsDiagnostics> dns_diagnostics() override { return dns_records; }
  PublicEndpoints resolve_public_endpoint(std::string_view host, std::uint16_t port) override {
    ++endpoint_lookups;
    if (public_endpoints) return public_endpoints(host, port);
    if (endpoint_net) return monitors::resolve_public_endpoint(host, port, *endpoint_net);
    return std::unexpected(std::string("no resolver in this test"));
  }
  std::optional<intelligence::IocRegistry> ioc_registry() override { return ioc; }
  std::uint32_t ioc_auto_block_count() override { return auto_blocked; }
  state::ForwardingSwitches& forwarding_switches() override { return switches; }
  const monitors::ForwardNet& forward_net() override { return net; }

  std::shared_ptr<HostWindow> window(std::string_view label) override {
    auto found = windows.find(std::string(label));
    if (found == windows.end()) return nullptr;
    return found->second;
  }
  std::vector<std::shared_ptr<HostWindow>> webview_windows() override {
    std::vector<std::shared_ptr<HostWindow>> out;
    for (const auto& [label, w] : windows) out.push_back(w);
    return out;
  }
  std::shared_ptr<HostAutostart> autostart() override { return autostart_component; }
  common::Result<std::filesystem::path> executable_path() override { return executable; }
  common::Result<std::filesystem::path> resource_dir() override { return resources; }
  os::ProcessLauncher& launcher() override { return started; }
  void request_exit(int code) override { exit_requests.push_back(code); }
  ExplainService explain_service() override { return explain; }
  std::expected<std::unique_ptr<UpdateChannel>, std::string> update_channel(std::string_view channel) override {
    channels_asked.emplace_back(channel);
    if (!update_channels) return std::unexpected(std::string("no update channel in this test"));
    return update_channels(channel);
  }
  std::optional<std::string> pinned_release_certificate() override { return release_pin; }

  common::ManualClock& manual_clock() { return clock_; }

  // Shorthand for the headless entry.
  CommandAnswer call(std::string_view name, std::string_view payload = "{}") {
    return dispatch_and_wait(*this, name, payload);
  }

  FakeShell shell;
  RecordingSink sink;
  std::vector<std::vector<state::AppUserRule>> rule_commits;
  // What commit_user_rules answers: none, the rules were saved.
  std::optional<std::string> rule_save_failure;
  std::vector<std::pair<state::EngineSettings, std::optional<std::string>>> settings_commits;
  // What commit_shell_settings answers: none, the settings were saved.
  std::optional<std::string> settings_save_failure;
  // What save_app_profiles and each marker write answer: none, saved.
  std::optional<std::string> profile_save_failure;
  std::optional<std::string> marker_save_failure;
  // Set: rules.toml, settings.json, profiles.json and the daemon markers are
  // written for real into the data directory (no engine; the log level is
  // left alone), and the seams above are not used.
  std::unique_ptr<FakeDiskStores> disk_stores;
  std::vector<std::vector<std::string>> engine_blocklists;
  std::vector<std::vector<std::string>> engine_allowlists;
  std::optional<RuleHitCounts> engine_hits;
  std::optional<FakeEngineCategories> engine_categories;
  std::vector<std::uint64_t> refresh_times;
  std::optional<std::uint32_t> engine_blocklist_count;
  std::optional<BlocklistRefreshOutcome> engine_refresh;
  std::vector<std::vector<std::string>> refreshed_sources;
  bool ready = true;
  int spawned = 0;

  state::LoadedRuleStore stored_rules;
  int rule_store_loads = 0;
  std::uint64_t name_cache_entries = 0;
  crypto::PqcSelfTestReport self_test;
  int self_test_reads = 0;
  std::optional<std::filesystem::path> data_directory;
  std::string device = std::string(64, 'a');
  struct IdentityRequest {
    std::filesystem::path dir;
    std::string node_id;
    std::size_t verifying_key_bytes = 0;
    std::uint64_t now_secs = 0;
    bool operator==(const IdentityRequest&) const = default;
  };
  std::vector<IdentityRequest> identity_requests;
  crypto::DeviceIdentityStatus identity;
  LockdownSnapshot lockdown_state;
  std::uint32_t lockdown_rule_count_on = 4;
  int engine_rule_pushes = 0;
  std::vector<std::vector<state::AppProfileDto>> profile_saves;
  std::vector<MarkerWrite> marker_writes;
  bool source_live = false;
  ScriptedFileDialog dialog;
  // The databases "opened at start-up" and the application data directory.
  bridge::GeoReaders geo_readers;
  std::optional<std::filesystem::path> app_data_directory;
  // The detectors' override table; the responder over a live rule list of
  // its own (the engine's, as the responder sees it), on a manual clock.
  detection::DetectorOverrideTable override_table;
  std::shared_ptr<common::ManualClock> responder_clock = std::make_shared<common::ManualClock>(1'700'000'000'000'000'000);
  bridge::GeneratedRuleState generated_rules;
  std::shared_ptr<core::EngineRuleList> live_rules = std::make_shared<core::EngineRuleList>(core::RuleList{});
  int responder_reached_under_shell = 0;
  bridge::AutoResponder responder{generated_rules, responder_clock, [] { return std::vector<config::IpAddress>{}; }};
  // The process tree (scripted unless a test swaps in the real one) and the
  // reverse resolver (scripted unless a test swaps in a timed one).
  std::shared_ptr<os::ProcessTree> processes = std::make_shared<os::FakeProcessTree>();
  std::shared_ptr<os::ReverseResolver> resolver = std::make_shared<os::FakeReverseResolver>();
  os::SimulatedCodeTrust trust;
  SignatureCache signatures;
  // The host monitors: scripted socket tables and closer (the reset set is
  // none until a test gives one), the process-name cache by pid, the ring's
  // record, the canary registry (none until a test creates one) and the two
  // pollers' records.
  os::FakeConnectionTables tables;
  os::FakeSocketCloser closer;
  monitors::SelfIdentity self{4242, {}};
  std::shared_ptr<interception::RstArmedFlows> reset_set;
  std::map<std::uint32_t, std::string> process_names;
  std::shared_ptr<state::SharedShellState> ring = std::make_shared<state::SharedShellState>();
  std::shared_ptr<monitors::CanaryRegistry> canaries;
  // The local API (none until a test creates one, over its own folder).
  std::shared_ptr<monitors::LocalApi> local_api_service;
  state::CoexistenceStatus coexistence = monitors::default_coexistence_status();
  state::ZephranBridgeStatus zephran_bridge = monitors::initial_zephran_bridge_status();
  core::WfpEnforcerStatus wfp_enforcer;
  state::EtwStatus etw = bridge::init_etw_status();
  monitors::RetentionCapsCell caps_cell;
  monitors::RetentionStatusCell status_cell;
  std::optional<std::filesystem::path> flows_directory;
  std::shared_ptr<monitors::RetentionArchive> archive;
  // The platform probes: `sc` answers from the scripted runner, the
  // registry from a map, the divert library is where `divert_dll` says and
  // loads when `divert_loads` (each probe counted); the status's other
  // inputs, the network list, the WLAN client and the router-advertisement
  // monitor (none until a test makes one).
  std::shared_ptr<os::FakeProcessRunner> sc_runner = std::make_shared<os::FakeProcessRunner>();
  std::shared_ptr<os::MapRegistry> registry = std::make_shared<os::MapRegistry>();
  std::filesystem::path divert_dll;
  bool divert_loads = false;
  int library_probes = 0;
  WinDivertProbe divert_probe{WinDivertProbeDeps{
      sc_runner, registry, [this] { return divert_dll; },
      [this] {
        ++library_probes;
        return divert_loads;
      },
      std::shared_ptr<const common::Clock>(std::shared_ptr<void>(), &clock_)}};
  WinDivertRuntime divert_runtime;
  std::shared_ptr<os::SimulatedNetworkList> networks = std::make_shared<os::SimulatedNetworkList>();
  os::SimulatedWlanClient wlan_client;
  std::shared_ptr<monitors::RaMonitor> ra;
  // The log tail (none: not created, or poisoned), the diagnostics' facts,
  // the crash-report folder (none: unavailable).
  std::optional<std::vector<state::LogTailEntry>> log_tail = std::vector<state::LogTailEntry>{};
  DiagnosticFacts diagnostics;
  std::optional<std::filesystem::path> crash_directory;
  // Prompt mode and the engines: the process switch, the service client, the
  // in-process flow core and DNS resolver (none: no in-process engine).
  std::atomic<bool> prompt_switch{false};
  bool service_attached = false;
  std::optional<EngineFlowCore> flow_core;
  std::shared_ptr<dns::BlocklistResolver> dns_blocklist;
  std::shared_ptr<dns::DnsDiagnostics> dns_records = std::make_shared<dns::DnsDiagnostics>();
  std::optional<std::uint8_t> dns_filtering_state;
  bool lite_cache = false;
  // What the probes resolve through: a scripted answer, else the forwarding
  // guard over a test network (names mapped to loopback listeners), else a
  // refusal.
  std::function<PublicEndpoints(std::string_view, std::uint16_t)> public_endpoints;
  std::optional<monitors::ForwardNet> endpoint_net;
  int endpoint_lookups = 0;
  std::optional<intelligence::IocRegistry> ioc;
  std::uint32_t auto_blocked = 0;
  // The application itself: windows by label (a web view each), the
  // autostart component (none unless a test adds one), the program's file
  // and resources, the programs started and the exit requests.
  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::shared_ptr<FakeAutostart> autostart_component;
  common::Result<std::filesystem::path> executable = std::filesystem::path("/opt/quarnel/quarnel-desk");
  common::Result<std::filesystem::path> resources = common::fail("no resource directory in this test");
  os::RecordingLauncher started;
  std::vector<int> exit_requests;
  // Explanations and updates: the service, the channels by name (none: the
  // channel cannot be built) and the release certificate pin.
  ExplainService explain{"https://127.0.0.1:9", "", std::chrono::milliseconds(2'000)};
  std::function<std::expected<std::unique_ptr<UpdateChannel>, std::string>(std::string_view)> update_channels;
  std::vector<std::string> channels_asked;
  std::optional<std::string> release_pin;
  // The forwarding switches of this host alone, and the network the test
  // commands use (tests map names to loopback receivers).
  state::ForwardingSwitches switches;
  monitors::ForwardNet net;

 private:
  EngineCategoryStat& stat_of(std::string_view id) {
    auto& stats = engine_categories->stats;
    for (auto& s : stats)
      if (s.id == id) return s;
    stats.push_back({std::string(id), 0, std::nullopt, false});
    return stats.back();
  }

  bool inline_tasks_;
  std::mutex mu_;
  bool in_shell_ = false;
  common::ManualClock clock_{1'700'000'000'123'000'000};
  std::vector<std::thread> tasks_;
};

// A blocking rule with an id and a priority, enough for the commands that list, order and count rules.
inline state::AppUserRule rule(std::string id, std::uint32_t priority) {
  state::AppUserRule r;
  r.id = std::move(id);
  r.rule_type = "Block";
  r.priority = priority;
  r.dst_ip = "203.0.113.7";
  return r;
}

}  // namespace quarnel::commands::testing

// Readable answers in test failures (found through the answer's namespace).
namespace std {
inline void PrintTo(const expected<string, string>& answer, ostream* os) {
  if (answer) {
    *os << "answer " << *answer;
  } else {
    *os << "error \"" << answer.error() << '"';
  }
}
}  // namespace std
