#include "shell/engine_state.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/detection/auto_responder.h"
#include "bridge/sources/data_source.h"
#include "bridge/engine/engine_trace.h"
#include "bridge/observation/etw_host.h"
#include "bridge/observation/etw_status.h"
#include "bridge/intelligence/intel_bridge.h"
#include "bridge/dns/lite_dns_proxy.h"
#include "bridge/process/process_name_cache.h"
#include "bridge/engine/profile_handover.h"
#include "bridge/rules/rule_assembly.h"
#include "bridge/engine/settings_bridge.h"
#include "commands/bounded_lookup.h"
#include "commands/engine_dns_ops.h"
#include "commands/file_signature.h"
#include "core/domain_maps.h"
#include "dns/blocklist.h"
#include "dns/blocklist_categories.h"
#include "dns/domain_set.h"
#include "core/conservation_cell.h"
#include "interception/capture_state.h"
#include "interception/windivert_loader.h"
#include "interception/windivert_settings.h"
#include "monitors/coexistence.h"
#include "monitors/ra_monitor.h"
#include "monitors/zephran_bridge.h"
#include "os/reverse_dns.h"
#include "os/elevation.h"
#include "os/registry.h"
#include "intelligence/feed_fetch.h"
#include "monitors/forward_endpoint.h"
#include "shell/crash_reporter.h"
#include "shell/app_host.h"
#include "shell/log_tail.h"
#include "state/app_rule_json.h"
#include "state/data_dir.h"
#include "state/device_identity.h"
#include "state/dns_proxy_status.h"
#include "state/rule_store.h"
#include "state/settings_store.h"

namespace quarnel::shell {
namespace {

constexpr std::string_view kPoisoned = "ShellState lock poisoned";

const bridge::EngineRuleHandles* engine_handles(const bridge::EngineParts& parts) {
  return parts.rules->engine_handles.get();
}

std::shared_ptr<dns::BlocklistResolver> engine_blocklist(const bridge::EngineParts& parts) {
  const auto* handles = engine_handles(parts);
  return handles ? handles->dns_blocklist : nullptr;
}

}  // namespace

// ---- engine run slot ---------------------------------------------------------------

void EngineRunSlot::starting() {
  std::lock_guard lock(mu_);
  starting_ = true;
  bridge_running_ = true;
}

void EngineRunSlot::started(std::optional<bootstrap::EngineHandles> handles) {
  {
    std::lock_guard lock(mu_);
    if (handles && handles->capture) capture_ = handles->capture;
    if (handles && handles->core) conservation_ = handles->core->conservation;
    running_capture_ = handles ? handles->capture : nullptr;
    handles_ = std::move(handles);
    starting_ = false;
  }
  cv_.notify_all();
}

bool EngineRunSlot::stop(std::chrono::milliseconds start_wait, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, start_wait, [&] { return !starting_; });
  if (!handles_ || stopped_) return !starting_;
  stopped_ = true;
  bootstrap::EngineHandles handles = std::move(*handles_);
  handles_.reset();
  running_capture_.reset();
  lock.unlock();
  return bootstrap::stop_engine(handles, deadline);
}

interception::CaptureMetrics::Snapshot EngineRunSlot::capture_metrics() const {
  std::lock_guard lock(mu_);
  return capture_ ? capture_->metrics.snapshot() : interception::CaptureMetrics::Snapshot{};
}

std::optional<core::ConservationSnapshot> EngineRunSlot::conservation() const {
  std::lock_guard lock(mu_);
  return conservation_ ? conservation_->snapshot() : std::nullopt;
}

std::uint8_t EngineRunSlot::capture_mode() const {
  std::lock_guard lock(mu_);
  return capture_ ? capture_->mode.load(std::memory_order_relaxed) : 0;
}

std::shared_ptr<interception::RstArmedFlows> EngineRunSlot::running_reset_set() {
  std::lock_guard lock(mu_);
  if (!running_capture_) return nullptr;
  return std::shared_ptr<interception::RstArmedFlows>(running_capture_, &running_capture_->armed);
}

void EngineRunSlot::bridge_ended() {
  {
    std::lock_guard lock(mu_);
    bridge_running_ = false;
  }
  cv_.notify_all();
}

bool EngineRunSlot::wait_bridge_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return !bridge_running_; });
}

bool EngineRunSlot::wait_started(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return !starting_; }) && handles_.has_value();
}

std::optional<std::uint8_t> EngineRunSlot::dns_filtering_state() {
  std::lock_guard lock(mu_);
  if (!handles_ || !handles_->dns_filtering_suppressed) return std::nullopt;
  return handles_->dns_filtering_suppressed->load();
}

std::shared_ptr<bootstrap::EngineCore> EngineRunSlot::running_core() {
  std::lock_guard lock(mu_);
  return handles_ ? handles_->core : nullptr;
}

std::shared_ptr<dns::DnsDiagnostics> EngineRunSlot::running_dns_diagnostics() {
  std::lock_guard lock(mu_);
  return handles_ ? handles_->dns_diagnostics : nullptr;
}

bool EngineRunSlot::has_engine() {
  std::lock_guard lock(mu_);
  return handles_.has_value() || starting_;
}

// ---- state ---------------------------------------------------------------------------

EngineState::EngineState(state::ShellState initial)
    : shell_(std::make_shared<state::SharedShellState>(std::move(initial))), clock_(common::system_clock()) {
  commands::WinDivertProbeDeps probe;
  probe.runner = std::make_shared<os::PosixProcessRunner>();
  probe.registry = os::system_registry();
  probe.locate_dll = [] { return interception::locate_windivert_dll(""); };
  probe.dll_loadable = [switches = parts_->enforcer] {
    return interception::windivert_available(switches->deep_inspection_permitted.load());
  };
  probe.clock = clock_;
  windivert_probe_ = std::make_unique<commands::WinDivertProbe>(std::move(probe));
}

void EngineState::push_pending_alert(std::string text) {
  auto s = shell_->lock();
  if (s.poisoned()) return;
  s->pending_alerts.push_back(std::move(text));
}

bool EngineState::set_data_source(std::string_view name) {
  const auto constant = state::data_source_name(name);
  auto s = shell_->lock();
  if (s.poisoned() || !constant) return false;
  s->status.data_source = *constant;
  return true;
}

common::Result<state::EngineSettings> EngineState::snapshot_engine_settings() {
  auto s = shell_->lock();
  if (s.poisoned()) return common::fail(std::string(kPoisoned));
  return s->settings;
}

common::Result<std::vector<state::AppUserRule>> EngineState::snapshot_user_rules() {
  auto s = shell_->lock();
  if (s.poisoned()) return common::fail(std::string(kPoisoned));
  return s->rules;
}

common::Result<state::EngineStatus> EngineState::engine_status() {
  auto s = shell_->lock();
  if (s.poisoned()) return common::fail(std::string(kPoisoned));
  return s->status;
}

common::Result<std::vector<state::AppUserRule>> EngineState::user_rules() { return snapshot_user_rules(); }

common::Result<state::EngineStats> EngineState::engine_stats() {
  auto s = shell_->lock();
  if (s.poisoned()) return common::fail(std::string(kPoisoned));
  return s->stats;
}

common::Result<state::IntelStats> EngineState::intel_stats() {
  auto s = shell_->lock();
  if (s.poisoned()) return common::fail(std::string(kPoisoned));
  return s->intel;
}

control::EngineSnapshot EngineState::engine_snapshot() {
  control::EngineSnapshot snapshot;
  snapshot.metrics = engine_run_.capture_metrics();
  snapshot.conservation = engine_run_.conservation();
  snapshot.pipe_client_started = parts_->daemon_attached->load();
  snapshot.wfp_narration_state = parts_->enforcer->wfp_narration_state.load(std::memory_order_relaxed);
  return snapshot;
}

common::Result<void> EngineState::emit(std::string_view event, std::string_view payload) {
  const auto* app = app_.get();
  if (app == nullptr || !*app) return common::fail("the application has not been set up yet");
  return (*app)->emit(event, payload);
}

void EngineState::visit_shell(const std::function<void(commands::ShellView&)>& fn) {
  auto s = shell_->lock();
  if (s.poisoned()) shell_->clear_poison();  // the operator's commands take the state over
  commands::ShellView view{s->rules,
                           s->status.rules_count,
                           s->rule_hit_counts,
                           s->settings,
                           s->active_profile_id,
                           s->user_blocklist,
                           s->dns_allowlist,
                           s->blocklist_enabled,
                           s->blocklist_primary_url,
                           s->blocklist_extra_urls,
                           s->blocklist_last_refresh_ms,
                           s->blocklist_entry_count,
                           s->blocklist_categories,
                           s->status,
                           s->stats,
                           s->last_error,
                           s->pending_alerts,
                           s->app_profiles,
                           s->bypass_attempts_total,
                           s->bypass_attempts_by_exe,
                           s->recent_events,
                           s->detection_overrides,
                           s->detector_actions,
                           s->auto_response_enforcement,
                           s->auto_response_kill_switch,
                           s->intel,
                           s->threat_feeds,
                           s->siem_configs,
                           s->siem_stats,
                           s->webhooks,
                           s->webhook_stats};
  fn(view);
}

std::optional<std::string> EngineState::commit_user_rules(std::span<const state::AppUserRule> rules) {
  return state::commit_user_rules(bridge::engine_rule_hooks(*parts_->rules), rules);
}

std::optional<std::string> EngineState::commit_shell_settings(const state::EngineSettings& settings,
                                                              const std::optional<std::string>& active_profile_id) {
  state::SettingsCommitHooks hooks;
  hooks.push_settings_to_engine = [this](const state::EngineSettings& s) {
    bridge::push_settings_to_engine(s, *parts_->enforcer, *parts_->rules);
  };
  hooks.replace_engine_log_filter = [](std::string_view level) { return bridge::replace_engine_trace_filter(level); };
  hooks.log_tail_level = [] { return log_tail().min_level(); };
  hooks.set_log_tail_level = [](std::uint8_t level) { log_tail().set_min_level(level); };
  hooks.hot_swap_lite_dns = [](const state::EngineSettings& s, const state::LiteDnsProviderStatus& status) {
    return bridge::hot_swap_lite_dns(s, status);
  };
  hooks.emit = [this](std::string_view event, const std::string& payload) { (void)emit(event, payload); };
  return state::commit_shell_settings(hooks, settings, active_profile_id, *clock_);
}

void EngineState::set_engine_user_blocklist(const std::vector<std::string>& domains) {
  if (auto bl = engine_blocklist(*parts_)) dns::replace_domain_set(*bl->user_list, domains);
}

void EngineState::set_engine_allowlist(const std::vector<std::string>& domains) {
  if (auto bl = engine_blocklist(*parts_)) dns::replace_domain_set(*bl->allow_list, domains);
}

std::optional<commands::RuleHitCounts> EngineState::engine_rule_hits() {
  const auto* handles = engine_handles(*parts_);
  if (!handles || !handles->flow_core) return std::nullopt;
  commands::RuleHitCounts out;
  for (auto& [id, count] : handles->flow_core->hit_counts()) out.emplace(std::move(id), count);
  return out;
}

std::optional<commands::EngineCategoryStats> EngineState::engine_category_stats() {
  auto bl = engine_blocklist(*parts_);
  if (!bl) return std::nullopt;
  return commands::to_engine_category_stats(dns::snapshot_category_stats(*bl));
}

std::optional<commands::EngineCategoryStats> EngineState::rebuild_engine_category(std::string_view id, bool enabled) {
  auto bl = engine_blocklist(*parts_);
  if (!bl) return std::nullopt;
  return commands::to_engine_category_stats(dns::rebuild_category_blocklist(*bl, id, enabled));
}

std::optional<commands::EngineCategoryStats> EngineState::refresh_engine_categories(
    const std::vector<state::PersistedCategoryToggle>& switches, std::uint64_t now_ms) {
  auto bl = engine_blocklist(*parts_);
  if (!bl) return std::nullopt;
  return commands::refresh_engine_category_lists(bl, switches, now_ms);
}

std::optional<std::uint32_t> EngineState::engine_blocklist_entry_count() {
  auto bl = engine_blocklist(*parts_);
  if (!bl) return std::nullopt;
  return commands::remote_blocklist_entry_count(*bl);
}

std::optional<commands::BlocklistRefreshOutcome> EngineState::refresh_engine_blocklist(
    const std::vector<std::string>& sources) {
  auto bl = engine_blocklist(*parts_);
  if (!bl) return std::nullopt;
  return commands::refresh_remote_blocklist(*bl, sources);
}

state::LoadedRuleStore EngineState::load_rule_store() { return state::load_rule_store(); }

std::uint64_t EngineState::clear_name_caches() {
  // Counted, then emptied: an answer the listener writes in between is
  // dropped with the rest and not counted, which a cache may do.
  // This state's maps are also every engine's it started.
  const auto& maps = parts_->domain_maps;
  const std::uint64_t count = maps->ip.size();
  maps->clear();
  return count;
}

const crypto::PqcSelfTestReport& EngineState::pqc_self_test() {
  // One run per process, on the first status request; a static's
  // initialisation runs once even when first requests race.
  static const crypto::PqcSelfTestReport report = crypto::run_pqc_selftest();
  return report;
}

std::optional<bridge::GeoInfo> EngineState::geo_lookup(std::string_view ip) { return bridge::geoip_lookup(ip); }

bool EngineState::geo_city_loaded() { return bridge::geoip_city_loaded(); }

common::Result<std::filesystem::path> EngineState::app_data_dir() {
  const auto* app = app_.get();
  if (app == nullptr || !*app) return common::fail("the application has not been set up yet");
  auto dir = (*app)->app_data_dir();
  if (!dir) return common::fail("the user's roaming application data folder is unknown");
  return *dir;
}

detection::DetectorOverrideTable& EngineState::detection_override_table() { return *parts_->detector_overrides; }

bridge::AutoResponder& EngineState::auto_responder() { return *parts_->responder; }

os::ProcessTree& EngineState::process_tree() { return process_tree_; }

std::optional<std::string> EngineState::cached_process_name(std::uint32_t pid) {
  return bridge::lookup_process_name(pid);
}

os::ReverseResolver& EngineState::reverse_resolver() { return reverse_resolver_; }

os::CodeTrust& EngineState::code_trust() { return code_trust_; }

commands::SignatureCache& EngineState::signature_cache() { return signature_cache_; }

std::optional<std::filesystem::path> EngineState::data_dir() {
  auto dir = state::ensure_data_dir();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

std::string EngineState::device_id() { return state::compute_device_id(); }

crypto::DeviceIdentityStatus EngineState::device_identity(const std::filesystem::path& dir, std::string_view node_id,
                                                          common::ByteView verifying_key, std::uint64_t now_secs) {
  return crypto::device_identity_status(crypto::load_or_issue_device_identity(dir, node_id, verifying_key, now_secs));
}

bool EngineState::switch_lockdown(bool on) { return bridge::switch_lockdown(on, *this, *parts_->rules); }

commands::LockdownSnapshot EngineState::lockdown() {
  auto& generated = *parts_->rules;
  commands::LockdownSnapshot out;
  out.enabled = generated.lockdown.active.load(std::memory_order_acquire);
  out.rule_count = static_cast<std::uint32_t>(bridge::build_lockdown_rules(generated).size());
  out.since_ms = generated.lockdown.since_ms.load(std::memory_order_acquire);
  return out;
}

std::optional<std::string> EngineState::save_app_profiles(std::span<const state::AppProfileDto> profiles) {
  return bridge::save_app_profiles(profiles, *parts_->rules);
}

std::optional<std::string> EngineState::write_capture_markers(bool terminate_on_block, bool capture_all_ip,
                                                              bool capture_loopback, bool write_files) {
  return bridge::write_capture_markers(*parts_->enforcer, terminate_on_block, capture_all_ip, capture_loopback,
                                       write_files);
}

std::optional<std::string> EngineState::write_deep_inspection_marker(bool enabled, bool write_files) {
  return bridge::write_deep_inspection_marker(*parts_->enforcer, enabled, write_files);
}

bool EngineState::data_source_live() { return parts_->source_connected->load(); }

os::FileDialogBackend& EngineState::file_dialog() { return os::file_dialog_backend(); }

void EngineState::spawn(std::function<void()> task) { bridge::spawn_detached("command-task", std::move(task)); }

std::expected<std::shared_ptr<monitors::RetentionArchive>, std::string> EngineState::retention_archive() {
  if (const auto* writer = retention_writer_.get()) return (*writer)->archive();
  const auto* app = app_.get();
  const auto app_data = app ? (*app)->app_data_dir() : std::nullopt;
  if (!app_data) return std::unexpected(std::string("the application data directory is unknown"));
  std::lock_guard lock(archive_mu_);
  if (!archive_) {
    auto opened = monitors::RetentionArchive::open(*app_data / "flows");
    if (!opened) return std::unexpected(opened.error().message);
    archive_ = std::move(*opened);
  }
  return archive_;
}

}  // namespace quarnel::shell

namespace quarnel::shell {

monitors::HostSockets EngineState::host_sockets() {
  return monitors::system_host_sockets(engine_run_.running_reset_set());
}

std::shared_ptr<monitors::CanaryRegistry> EngineState::canary_registry() {
  const auto* registry = canaries_.get();
  return registry ? *registry : nullptr;
}

std::shared_ptr<monitors::LocalApi> EngineState::local_api() {
  const auto* api = local_api_.get();
  return api ? *api : nullptr;
}

state::CoexistenceStatus EngineState::coexistence_status() { return monitors::snapshot_coexistence_status(); }

state::ZephranBridgeStatus EngineState::zephran_bridge_status() { return monitors::snapshot_zephran_bridge_status(); }

state::EtwStatus EngineState::etw_status() { return bridge::snapshot_etw_status(); }

// Every in-process engine of this state reports into its one enforcer record.
core::WfpEnforcerStatus EngineState::wfp_enforcer_status() { return parts_->enforcer->status_snapshot(); }

commands::WinDivertRuntime EngineState::windivert_runtime() {
  commands::WinDivertRuntime runtime;
  runtime.process_is_admin = os::is_elevated();
  const auto engine = engine_snapshot();
  runtime.metrics = engine.metrics;
  runtime.conservation = engine.conservation;
  if (!engine.pipe_client_started) runtime.narration = engine.wfp_narration_state;
  runtime.deep_inspection = parts_->enforcer->deep_inspection_permitted.load();
  return runtime;
}

std::shared_ptr<os::NetworkList> EngineState::network_list() { return os::system_network_list(); }

os::WlanClient& EngineState::wlan() { return *os::system_wlan_client(); }

std::shared_ptr<monitors::RaMonitor> EngineState::ra_monitor() {
  const auto* monitor = ra_monitor_.get();
  return monitor ? *monitor : nullptr;
}

// ---- log tail, diagnostics, prompt mode, DNS diagnostics, threat intelligence ----

std::optional<std::vector<state::LogTailEntry>> EngineState::log_tail_entries() {
  auto snapshot = log_tail().snapshot();
  if (snapshot.poisoned) return std::nullopt;
  return std::move(snapshot.entries);
}

commands::DiagnosticFacts EngineState::diagnostic_facts() {
  return {bridge::etw_host_live(), bridge::udp_events_total(), state::engine_pipe_proto().load(), os::is_elevated()};
}

std::optional<commands::CrashReportListing> EngineState::crash_reports() {
  auto dir = crash_report_dir();
  if (!dir) return std::nullopt;
  auto names = list_crash_reports(*dir);
  return commands::CrashReportListing{std::move(*dir), std::move(names)};
}

std::atomic<bool>& EngineState::prompt_mode_switch() { return *parts_->prompt_mode; }

bool EngineState::engine_service_attached() { return parts_->daemon_attached->load(); }

std::optional<commands::EngineFlowCore> EngineState::engine_flow_core() {
  const auto* handles = engine_handles(*parts_);
  if (!handles || !handles->flow_core) return std::nullopt;
  return commands::EngineFlowCore{handles->flow_core_lock, handles->flow_core};
}

std::shared_ptr<dns::BlocklistResolver> EngineState::engine_dns_blocklist() { return engine_blocklist(*parts_); }

std::optional<std::uint8_t> EngineState::engine_dns_filtering_state() { return engine_run_.dns_filtering_state(); }

bool EngineState::lite_dns_cache_created() { return bridge::lite_dns_proxy().cache_created(); }

std::shared_ptr<dns::DnsDiagnostics> EngineState::dns_diagnostics() { return parts_->dns_diagnostics; }

monitors::ForwardNet commands_forward_net() {
  monitors::ForwardNet net;
  net.resolve = commands::with_lookup_time_limit(intelligence::system_feed_resolver);
  return net;
}

commands::PublicEndpoints EngineState::resolve_public_endpoint(std::string_view host, std::uint16_t port) {
  return monitors::resolve_public_endpoint(host, port, forward_net_);
}

std::optional<intelligence::IocRegistry> EngineState::ioc_registry() {
  const auto* registry = parts_->indicators->get();
  if (!registry) return std::nullopt;
  return *registry;
}

std::uint32_t EngineState::ioc_auto_block_count() {
  auto set = bridge::lock_ioc_auto_blocks(*parts_->rules);
  return state::saturate_u32(set->size());
}

}  // namespace quarnel::shell
