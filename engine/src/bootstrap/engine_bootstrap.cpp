#include "bootstrap/engine_bootstrap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "bootstrap/conservation_sampler.h"
#include "bootstrap/dns_presets.h"
#include "bootstrap/dns_pin_tasks.h"
#include "bootstrap/dns_watchdog.h"
#include "bootstrap/ioc_registry_refresher.h"
#include "bootstrap/maintenance.h"
#include "common/log.h"
#include "common/thread.h"
#include "config/capture_filter.h"
#include "crypto/policy_store.h"
#include "crypto/selftest.h"
#include "dns/blocklist_source.h"
#include "dns/domain_set.h"
#include "dns/doh_provider.h"
#include "dns/doq_provider.h"
#include "dns/dot_provider.h"
#include "dns/response_cache.h"
#include "dns/swappable.h"
#include "dns/upstream_registry.h"
#include "interception/capture_mode.h"
#include "interception/capture_state.h"
#include "interception/etw_dns_listener.h"
#include "interception/packet_enrichment.h"
#include "interception/packet_pump.h"
#include "interception/process_name_hook.h"
#include "interception/wfp_enforcer.h"
#include "persist/profile_store.h"
#include "os/paths.h"
#include "persist/rules_store.h"
#include "platform/dns_redirect.h"
#include "platform/interface_dns.h"

namespace quarnel::bootstrap {

namespace asio = boost::asio;

// --- the engine's threads and tasks ------------------------------------------

void EngineRun::add_thread(std::jthread thread) {
  std::lock_guard lock(mu_);
  threads_.push_back(std::move(thread));
}

void EngineRun::on_stop(std::function<void()> close) {
  std::lock_guard lock(mu_);
  on_stop_.push_back(std::move(close));
}

void EngineRun::task_started() {
  std::lock_guard lock(mu_);
  ++tasks_;
}

void EngineRun::task_ended() {
  {
    std::lock_guard lock(mu_);
    --tasks_;
  }
  cv_.notify_all();
}

std::size_t EngineRun::tasks_running() const {
  std::lock_guard lock(mu_);
  return tasks_;
}

std::size_t EngineRun::threads_running() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

bool EngineRun::join_all(std::chrono::milliseconds deadline) {
  std::vector<std::jthread> threads;
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
    closers.swap(on_stop_);
  }
  // Threads that wait on something other than the engine's token (the ETW
  // listener in its trace loop) end on their stop request; ask all before
  // joining any, so they wind down together.
  for (auto& t : threads) t.request_stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  for (auto& close : closers) close();
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, deadline, [&] { return tasks_ == 0; });
}

namespace {

// Starts a task of the engine on `executor`; the run counts it until it ends.
void spawn_engine_task(const asio::any_io_executor& executor, const std::shared_ptr<EngineRun>& run, Task<void> task,
                       std::string_view what) {
  run->task_started();
  asio::co_spawn(executor, std::move(task), [run, what](std::exception_ptr fault) {
    if (fault) {
      try {
        std::rethrow_exception(fault);
      } catch (const std::exception& e) {
        LOG_ERROR(kBootstrapLogTarget, "engine task {} failed: {}", what, e.what());
      } catch (...) {
        LOG_ERROR(kBootstrapLogTarget, "engine task {} failed", what);
      }
    }
    run->task_ended();
  });
}

// The engine's own DNS redirect component: the real self-test, elevation and
// decline marker, the pin through the PowerShell runner (on Linux the
// simulated interface-DNS state), and the three guard tasks spawned as
// engine tasks sharing the slot.
class SystemRedirectActions final : public DnsRedirectActions {
 public:
  struct Context {
    asio::any_io_executor executor;
    std::shared_ptr<EngineRun> run;
    common::CancellationToken cancel;
    std::function<bool()> elevated;
    std::shared_ptr<os::ProcessRunner> powershell;
    std::shared_ptr<dns::HotSwapResolver> hot_swap;
    // The self-tests skip the zones this engine's lists would answer.
    std::shared_ptr<const dns::BlocklistResolver> blocklist;
    std::shared_ptr<dns::DnsResolver> public_resolver;
    std::shared_ptr<dns::ResponseCache> cache;
    std::shared_ptr<std::atomic<bool>> dns_proxy_ok;
    std::uint16_t proxy_port = 53;
    bool disable_redirect_when_vpn = true;
    bool cooperative_enabled = false;
    std::function<std::optional<platform::VpnDnsAdapter>()> detect_vpn;
    TaskTiming timing;
  };
  explicit SystemRedirectActions(Context context) : ctx_(std::move(context)) {}
  bool is_process_elevated() override { return ctx_.elevated(); }
  bool dns_pin_declined_marker_present() override { return platform::dns_pin_declined_marker_present(); }
  Task<DnsListenerSelfTestResult> self_test(std::uint16_t port, std::uint32_t attempts) override {
    co_return co_await dns_listener_self_test(port, attempts, self_test_options());
  }
  common::Result<platform::DnsRedirectGuard> redirect_system_dns_to_loopback(bool dual_stack) override {
    return platform::redirect_system_dns_to_loopback(ctx_.powershell, dual_stack);
  }
  void start_guard_tasks(std::shared_ptr<DnsRedirectSlot> slot,
                         std::shared_ptr<std::atomic<std::uint8_t>> suppressed) override {
    auto inactive = std::make_shared<std::atomic<bool>>(false);
    DnsGuardTaskOptions options;
    options.powershell = ctx_.powershell;
    options.timing = ctx_.timing;
    options.detect_vpn = ctx_.detect_vpn;
    options.self_test = [options = self_test_options()](std::uint16_t port, std::uint32_t attempts) {
      return dns_listener_self_test(port, attempts, options);
    };
    spawn_engine_task(ctx_.executor, ctx_.run,
                      run_deferred_dns_pin(ctx_.cancel, suppressed, ctx_.hot_swap, inactive, slot, ctx_.proxy_port,
                                           ctx_.disable_redirect_when_vpn, options),
                      "deferred DNS pin");
    spawn_engine_task(ctx_.executor, ctx_.run, run_dns_roam_watcher(ctx_.cancel, inactive, slot, options),
                      "DNS roam watcher");
    DnsWatchdogOptions watchdog;
    watchdog.tasks = options;
    spawn_engine_task(ctx_.executor, ctx_.run,
                      run_dns_watchdog(ctx_.public_resolver, ctx_.cancel, ctx_.hot_swap, ctx_.cache, slot, inactive,
                                       ctx_.dns_proxy_ok, ctx_.proxy_port, ctx_.cooperative_enabled, watchdog),
                      "DNS watchdog");
  }

 private:
  ListenerSelfTestOptions self_test_options() const {
    ListenerSelfTestOptions options;
    options.blocklist = ctx_.blocklist;
    return options;
  }

  Context ctx_;
};

bool effective_uid_is_root() { return ::geteuid() == 0; }

void log_selftest(const crypto::PqcSelfTestReport& report) {
  if (report.all_passed) {
    LOG_INFO(kSelftestLogTarget, "PQC self-test PASSED — all primitives operational elapsed_us={} primitives={} provider={:?}",
             report.elapsed_us, report.passed_count, report.provider);
    return;
  }
  for (const auto& o : report.outcomes)
    if (!o.passed)
      LOG_ERROR(kSelftestLogTarget, "PQC self-test FAILED — primitive misbehaved test={:?} detail={:?}", o.name,
                o.detail);
  LOG_ERROR(kSelftestLogTarget, "PQC self-test report: {}",
            fmt::format("{}/{} PQC primitives passed in {}us", report.passed_count,
                        report.passed_count + report.failed_count, report.elapsed_us));
}

// Step 4: the signed rule store.
void load_rule_store(const std::filesystem::path& rules_path, core::EngineRuleList& rules) {
  std::vector<config::UserRule> loaded = persist::read_rules_toml(rules_path);
  switch (crypto::verify_signed_file(rules_path)) {
    case crypto::VerifyOutcome::Valid:
      LOG_INFO(kBootstrapLogTarget, "rule store integrity: {}", "verified");
      break;
    case crypto::VerifyOutcome::Missing:
      LOG_INFO(kBootstrapLogTarget, "rule store integrity: {}", "unsigned");
      break;
    case crypto::VerifyOutcome::IoError:
      LOG_INFO(kBootstrapLogTarget, "rule store integrity: {}", "unavailable");
      break;
    case crypto::VerifyOutcome::Invalid:
      LOG_ERROR(kBootstrapLogTarget,
                "rule store ML-DSA-65 signature INVALID — refusing to load possibly-tampered rules; starting with an "
                "empty ruleset path={:?}",
                rules_path.string());
      loaded.clear();
      break;
  }
  if (!loaded.empty()) rules.store(std::move(loaded));
}

struct ResolverChain {
  std::shared_ptr<dns::ResponseCache> cache;
  std::optional<platform::VpnDnsAdapter> vpn;
  bool cooperative = false;
  std::shared_ptr<dns::UpstreamRegistry> public_registry;
  std::shared_ptr<dns::HotSwapResolver> hot_swap;
  std::shared_ptr<dns::BlocklistResolver> blocklist;
};

// Step 8: the answer cache, VPN and cooperation, the upstreams, the chain and
// the block lists.
Task<ResolverChain> assemble_resolver_chain(const config::Config& cfg, const common::CancellationToken& cancel,
                                            const std::shared_ptr<EngineRun>& run, EngineBootstrapDeps& deps) {
  const auto executor = co_await asio::this_coro::executor;
  ResolverChain chain;
  chain.cache = std::make_shared<dns::ResponseCache>(deps.timing.clock ? deps.timing.clock : common::system_clock());
  deps.dns_diagnostics->cache.set(chain.cache);
  spawn_engine_task(executor, run, run_expiry_pruner(cfg.engine.dns_cache_prune_secs, cancel, chain.cache, deps.timing),
                    "run_expiry_pruner");

  chain.vpn = deps.detect_vpn ? deps.detect_vpn() : platform::detect_vpn_dns_adapter();
  std::shared_ptr<dns::DnsResolver> cooperative;
  if (chain.vpn && cfg.vpn.cooperative_dns_when_vpn_active) {
    // Two statements, not a conditional expression: g++ 12 runs both arms
    // of one that holds co_await (see scripts/check-coroutines).
    if (deps.engage_cooperative_dns)
      cooperative = co_await deps.engage_cooperative_dns(*chain.vpn, chain.cache);
    else
      cooperative = co_await engage_cooperative_dns(*chain.vpn, chain.cache);
  }
  chain.cooperative = cooperative != nullptr;

  const DnsProviderLists lists = dns_provider_lists(cfg.dns);
  std::vector<std::shared_ptr<dns::UpstreamProvider>> providers;
  for (const auto& host : lists.dot) providers.push_back(co_await dns::new_dot_provider(host, chain.cache));
  for (const auto& host : lists.doq) {
    auto p = co_await dns::new_doq_provider(host, chain.cache);
    if (p)
      providers.push_back(std::move(*p));
    else
      LOG_WARN(kBootstrapLogTarget, "DoQ provider for {} unavailable: {}", host, p.error().full_text());
  }
  for (const auto& url : lists.doh) {
    auto p = co_await dns::new_doh_provider(url, chain.cache);
    if (p)
      providers.push_back(std::move(*p));
    else
      LOG_WARN(kBootstrapLogTarget, "DoH provider for {} unavailable: {}", url, p.error().full_text());
  }
  chain.public_registry = std::make_shared<dns::UpstreamRegistry>(
      std::move(providers), chain.cache, nullptr,
      std::shared_ptr<dns::ProviderStatsMap>(deps.dns_diagnostics, &deps.dns_diagnostics->provider_stats));
  run->on_stop([registry = chain.public_registry] { registry->close(); });
  chain.hot_swap = cooperative ? std::make_shared<dns::HotSwapResolver>(cooperative, dns::DnsMode::VpnTunnelCooperative)
                               : std::make_shared<dns::HotSwapResolver>(chain.public_registry, dns::DnsMode::PublicEncrypted);
  // Every resolver this run started or was handed ends with it: the VPN's
  // resolver (which may be held elsewhere too) and whichever one a swap
  // during the run left in place.
  if (cooperative) run->on_stop([cooperative] { cooperative->close(); });
  run->on_stop([hot_swap = chain.hot_swap] { hot_swap->close(); });

  std::shared_ptr<dns::BlocklistHttpClient> client;
  // List sources are operator-given URLs: connect only to public addresses,
  // whatever their names resolve to.
  dns::BlocklistHttpClient::Options blocklist_http;
  blocklist_http.allow_peer = dns::is_public_peer;
  if (auto c = dns::BlocklistHttpClient::create(std::move(blocklist_http)); c)
    client = std::move(*c);
  else
    LOG_WARN(dns::kBlocklistLogTarget,
             "BlocklistResolver HTTP client init failed ({}); remote blocklist refresh disabled, local blocklist still "
             "active",
             c.error().full_text());
  chain.blocklist = std::make_shared<dns::BlocklistResolver>(chain.hot_swap, client);

  if (!cfg.dns.blocklist_url.empty()) {
    const auto dir = cfg.rules_path.parent_path();
    if (!dir.empty()) {
      const auto cache_path = dir / "blocklist-cache.txt";
      chain.blocklist->set_cache_path(cache_path);
      // An absent, unreadable or blank cache is skipped without a line.
      if (auto restored = dns::restore_blocklist_cache(*chain.blocklist, cache_path); restored && *restored > 0) {
        LOG_INFO(dns::kBlocklistLogTarget, "Blocklist loaded: {} entries", *restored);
        LOG_INFO(dns::kBlocklistLogTarget, "Blocklist cache restored: {} entries (pre-refresh)",
                 dns::blocklist_entry_count(*chain.blocklist->remote_list));
      }
    }
    spawn_engine_task(executor, run,
                      dns::run_blocklist_refresh(cfg.dns.blocklist_url, cancel, chain.blocklist,
                                                 cfg.engine.blocklist_refresh_secs),
                      "run_blocklist_refresh");
  }
  co_return chain;
}

// A pin left by a crashed run is undone before anything touches DNS.
void undo_dns_pin_of_crashed_run(const EngineBootstrapDeps& deps, os::ProcessRunner& powershell) {
  if (deps.recover_dns_after_crash)
    deps.recover_dns_after_crash();
  else
    platform::recover_dns_after_crash(powershell);
}

bool check_elevation(const EngineBootstrapDeps& deps) {
  const bool elevated = deps.is_process_elevated();
  if (!elevated)
    LOG_WARN(kBootstrapLogTarget,
             "Quarnel is NOT running as Administrator. WinDivert enforcement and DNS proxy on port 53 require "
             "elevation. Falling back to monitoring-only mode.");
  return elevated;
}

void start_wfp_enforcer_thread(const std::shared_ptr<core::EngineRuleList>& rules,
                               const common::CancellationToken& cancel,
                               const common::Sender<core::FlowEvent>& monitor_tx,
                               const std::shared_ptr<core::EnforcerState>& enforcer,
                               const std::shared_ptr<interception::WfpFilterRegistry>& registry, EngineRun& run) {
  try {
    interception::WfpEnforcerOptions options;
    options.rules = rules;
    options.cancel = cancel;
    options.monitor = monitor_tx;
    options.state = enforcer.get();
    options.registry = registry.get();
    run.add_thread(common::spawn_named("wfp-app-enforcer", [options, enforcer, registry]() mutable {
      interception::run_wfp_app_enforcer(std::move(options));
    }));
  } catch (const std::exception& e) {
    LOG_WARN(kBootstrapLogTarget, "could not spawn WFP app enforcer thread: {}", e.what());
  }
}

void start_threat_intelligence(const config::Config& cfg, const EngineBootstrapDeps& deps,
                               const asio::any_io_executor& executor, const std::shared_ptr<EngineRun>& run,
                               const common::CancellationToken& cancel) {
  if (!cfg.threat_intel.enabled) {
    LOG_DEBUG(kBootstrapLogTarget, "Threat intelligence IOC feeds disabled (threat_intel.enabled = false)");
    return;
  }
  auto custom = config::startup_custom_feeds(cfg.threat_intel);
  std::shared_ptr<IocFeedRefresher> registry =
      deps.new_ioc_registry ? deps.new_ioc_registry(std::move(custom)) : make_ioc_registry_refresher(custom);
  run->on_stop([registry] { registry->close(); });
  spawn_engine_task(executor, run, load_initial_ioc_feeds(registry, cancel, deps.timing), "load_initial_ioc_feeds");
  spawn_engine_task(executor, run,
                    run_ioc_refresh(registry, cfg.threat_intel.refresh_interval_secs, cancel, deps.timing),
                    "run_ioc_refresh");
  LOG_INFO(kBootstrapLogTarget, "Threat intelligence IOC registry started feeds={} refresh_interval_secs={}",
           2 + cfg.threat_intel.custom_feeds.size(), cfg.threat_intel.refresh_interval_secs);
}

// The DNS server, after a test of its port. The test's socket goes to the
// server, which takes it as its first 127.0.0.1 UDP socket: closing it
// instead would leave the port to whoever binds first, and keeping it open
// while the server binds its own would make the server fail. Returns the
// flag that says whether the server is up, and sets `bound_port` to the port
// it serves on (the one the system chose when the configuration says 0).
std::shared_ptr<std::atomic<bool>> start_dns_server_on_tested_port(const config::Config& cfg,
                                                                   const EngineBootstrapDeps& deps,
                                                                   const ResolverChain& chain,
                                                                   const asio::any_io_executor& executor,
                                                                   const std::shared_ptr<EngineRun>& run,
                                                                   const common::CancellationToken& cancel,
                                                                   std::uint16_t& bound_port) {
  auto dns_proxy_ok = std::make_shared<std::atomic<bool>>(false);
  bound_port = 0;
  auto probe = dns::reserve_udp_port(cfg.dns.proxy_port);
  if (!probe) {
    LOG_WARN(kBootstrapLogTarget,
             "DNS proxy cannot bind — port already in use ({}). DNS-level domain blocking is disabled. Change [dns] "
             "proxy_port in config.toml to resolve the conflict. port={}",
             probe.error().short_text(), cfg.dns.proxy_port);
    return dns_proxy_ok;
  }
  dns_proxy_ok->store(true);
  bound_port = cfg.dns.proxy_port;
  sockaddr_in bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(probe->get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0 && bound.sin_family == AF_INET)
    bound_port = ntohs(bound.sin_port);
  dns::DnsServerOptions server_options = deps.dns_server;
  server_options.reserved_udp_v4 = std::make_shared<common::UniqueFd>(std::move(*probe));
  server_options.handler.query_log =
      std::shared_ptr<dns::DnsQueryLog>(deps.dns_diagnostics, &deps.dns_diagnostics->query_log);
  // A name this engine's lists answer is logged as blocked, whichever path
  // (inline or resolved, UDP or TCP) answered it.
  if (!server_options.handler.is_blocklisted)
    server_options.handler.is_blocklisted = [blocklist = chain.blocklist](std::string_view domain) {
      return blocklist->decide(domain) == dns::BlocklistResolver::Decision::Blocked;
    };
  spawn_engine_task(executor, run,
                    dns::start_dns_server(chain.blocklist, cancel, dns_proxy_ok, cfg.dns.proxy_port,
                                          std::move(server_options)),
                    "start_dns_server");
  return dns_proxy_ok;
}

void load_application_profiles(const config::Config& cfg, EngineCore& core) {
  const auto dir = cfg.rules_path.parent_path();
  const auto path = dir.empty() ? persist::default_profiles_json_path() : dir / "profiles.json";
  auto profiles = persist::load_app_profiles(path);
  if (!profiles.empty()) persist::publish_app_profiles(core.filter, std::move(profiles));
}

void start_maintenance_tasks(const config::Config& cfg, const EngineBootstrapDeps& deps,
                             const std::shared_ptr<EngineCore>& core,
                             const std::shared_ptr<const interception::CaptureState>& capture,
                             const asio::any_io_executor& executor, const std::shared_ptr<EngineRun>& run,
                             const common::CancellationToken& cancel) {
  spawn_engine_task(executor, run, run_filter_shard_pruner(cfg.engine.prune_interval_secs, cancel, core, deps.timing),
                    "run_filter_shard_pruner");
  spawn_engine_task(executor, run, run_flow_update_publisher(cancel, core, deps.timing), "run_flow_update_publisher");
  // The sampler compares while this engine's own pump diverts.
  auto mode = [capture] { return interception::capture_mode(*capture); };
  spawn_engine_task(executor, run,
                    run_conservation_sampler(cancel, core, ConservationSources{mode, deps.tables, deps.timing}),
                    "run_conservation_sampler");
}

// True when the listener runs; the pump then takes the engine's process
// domain map through its enrichment too.
bool start_etw_dns_listener_thread(const std::shared_ptr<core::DomainMaps>& maps, EngineRun& run) {
  auto helper = interception::etw_load_helper(interception::locate_etw_helper_dll());
  if (!helper) {
    LOG_WARN(kBootstrapLogTarget,
             "ETW DNS listener unavailable ({}). Domain-based rules use process path matching only.",
             helper.error().full_text());
    return false;
  }
  (void)interception::etw_stop_old_session(helper->library());
  auto thread = interception::start_etw_dns_listener(std::move(*helper), maps);
  if (!thread) {
    LOG_WARN(kBootstrapLogTarget,
             "ETW DNS listener unavailable ({}). Domain-based rules use process path matching only.",
             thread.error().full_text());
    return false;
  }
  // The engine's stop ends the session this listener started (its ETW
  // session would otherwise outlive the engine, and on a clean exit leave
  // the consumer's socket behind) and joins the thread.
  run.add_thread(std::move(*thread));
  LOG_INFO(kBootstrapLogTarget, "ETW DNS listener started");
  return true;
}

// The capture switches in effect (config.toml widened by the user's toggle,
// which is said) and the filter they give.
std::pair<config::CaptureSwitches, std::string> capture_in_effect(const config::Config& cfg,
                                                                   const core::EnforcerState& enforcer) {
  const auto switches = config::effective_capture_switches(cfg.interception, enforcer.capture_switches());
  if (config::capture_switches_widened(cfg.interception, switches))
    LOG_INFO(kBootstrapLogTarget,
             "capture/handling settings widened by the user's Settings toggle (config.toml OR flushed override) "
             "terminate_on_block={} capture_all_ip={} capture_loopback={}",
             switches.terminate_on_block, switches.capture_all_ip, switches.capture_loopback);
  return {switches, config::capture_filter_in_effect(cfg.interception, switches)};
}

// The packet pump, on a thread of its own (it blocks on its channels).
void start_packet_pump(const config::Config& cfg, const EngineBootstrapDeps& deps,
                       const std::shared_ptr<EngineCore>& core, const std::shared_ptr<const common::Clock>& clock,
                       bool etw_running, const common::CancellationToken& cancel,
                       const std::shared_ptr<interception::CaptureState>& capture,
                       const std::shared_ptr<core::RaObservationStore>& ra_store, EngineRun& run) {
  const auto [switches, filter] = capture_in_effect(cfg, *core->enforcer);
  auto pid_table = std::make_shared<interception::PidTupleTable>();
  interception::CaptureInputs inputs;
  inputs.windivert_dll = cfg.interception.windivert_dll;
  inputs.filter = filter;
  inputs.priority = cfg.interception.windivert_priority;
  inputs.monitor_mode = cfg.interception.windivert_monitor_mode;
  inputs.fail_closed = cfg.interception.windivert_fail_closed;
  inputs.terminate_on_block = switches.terminate_on_block;
  inputs.deep_inspection_permitted = core->enforcer->deep_inspection_permitted.load(std::memory_order_relaxed);
  inputs.conntrack_poll_ms = cfg.interception.conntrack_poll_ms;
  inputs.tables = deps.tables;
  inputs.pid_table = pid_table;
  inputs.cancel = cancel;
  inputs.process_path_fallback = interception::process_name_hook_fallback();
  inputs.capture = capture;
  auto engine_filter = std::shared_ptr<core::PacketFilter>(core, &core->filter);
  interception::PumpContext pump = interception::make_pump_context(engine_filter, cfg.pump, clock);
  pump.enrichment = interception::make_packet_enrichment(
      interception::system_enrichment_sources(ra_store, pid_table, core->domain_maps, etw_running));
  try {
    run.add_thread(common::spawn_named("packet-pump", [inputs = std::move(inputs), pump = std::move(pump)]() mutable {
      interception::run_packet_pump(std::move(inputs), pump);
    }));
  } catch (const std::exception& e) {
    LOG_WARN(kBootstrapLogTarget, "could not spawn the packet pump thread: {}", e.what());
  }
}

RedirectInputs redirect_inputs(const config::Config& cfg, bool proxy_up, const ResolverChain& chain) {
  RedirectInputs in;
  in.proxy_port = cfg.dns.proxy_port;
  in.manage_system_dns = cfg.dns.manage_system_dns;
  in.proxy_up = proxy_up;
  in.vpn_adapter_found = chain.vpn.has_value();
  in.disable_redirect_when_vpn = cfg.vpn.disable_system_dns_redirect_when_vpn_active;
  in.cooperative_registry = chain.cooperative;
  return in;
}

// The self-test, pin and guard tasks of the system: the pin through the
// PowerShell runner, the deferred pin, roam watcher and DNS watchdog as
// engine tasks.
std::shared_ptr<DnsRedirectActions> system_redirect_actions(
    const config::Config& cfg, const EngineBootstrapDeps& deps, const ResolverChain& chain,
    const std::shared_ptr<std::atomic<bool>>& dns_proxy_ok, const std::shared_ptr<os::ProcessRunner>& powershell,
    const asio::any_io_executor& executor, const std::shared_ptr<EngineRun>& run,
    const common::CancellationToken& cancel) {
  SystemRedirectActions::Context context;
  context.executor = executor;
  context.run = run;
  context.cancel = cancel;
  context.elevated = deps.is_process_elevated;
  context.powershell = powershell;
  context.hot_swap = chain.hot_swap;
  context.blocklist = chain.blocklist;
  context.public_resolver = chain.public_registry;
  context.cache = chain.cache;
  context.dns_proxy_ok = dns_proxy_ok;
  context.proxy_port = cfg.dns.proxy_port;
  context.disable_redirect_when_vpn = cfg.vpn.disable_system_dns_redirect_when_vpn_active;
  context.cooperative_enabled = cfg.vpn.cooperative_dns_when_vpn_active;
  context.detect_vpn = deps.detect_vpn;
  context.timing = deps.timing;
  return std::make_shared<SystemRedirectActions>(std::move(context));
}

// The scheduler tracks the signing key and the enrollment certificate (from
// `known_keys` when they are there, else as made now) and every labelled
// key; its events, when its thread runs.
std::optional<common::BroadcastReceiver<crypto::KeyRotationEvent>> start_key_rotation(
    const config::Config& cfg, const std::shared_ptr<const common::Clock>& clock,
    const std::vector<crypto::TrackedKey>& known_keys, const common::CancellationToken& cancel, EngineRun& run) {
  if (!cfg.key_rotation.enabled) {
    LOG_DEBUG(kBootstrapLogTarget, "Key rotation scheduler disabled (key_rotation.enabled = false)");
    return std::nullopt;
  }
  auto created = crypto::KeyRotationScheduler::create(cfg.key_rotation, clock);
  const auto now_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(clock->wall_ns() / 1'000'000'000, 0));
  for (crypto::KeyKind kind : {crypto::KeyKind::DsaSigningKey, crypto::KeyKind::EnrollmentCertificate}) {
    crypto::TrackedKey key{std::nullopt, now_secs, kind, false};
    for (const auto& k : known_keys)
      if (!k.label && k.kind == kind) {
        key = crypto::TrackedKey{std::nullopt, k.created_at, kind, k.warned};
        break;
      }
    crypto::rezed_key(*created.scheduler, key);
  }
  for (const auto& k : known_keys)
    if (k.label) crypto::rezed_key(*created.scheduler, k);
  try {
    run.add_thread(common::spawn_named("key-rotation", [scheduler = created.scheduler, cancel] {
      crypto::run_key_rotation_scheduler(scheduler, cancel);
    }));
    LOG_INFO(kBootstrapLogTarget, "Key rotation scheduler started dsa_lifetime_days={} cert_lifetime_days={}",
             created.scheduler->dsa_lifetime_secs() / 86'400, created.scheduler->cert_lifetime_secs() / 86'400);
    return std::move(created.events);
  } catch (const std::exception& e) {
    LOG_WARN(kBootstrapLogTarget, "could not spawn the key rotation thread: {}", e.what());
    return std::nullopt;
  }
}

void warn_transport_not_built(const config::Config& cfg) {
  if (cfg.transport.enabled)
    LOG_WARN(kBootstrapLogTarget,
             "transport.enabled = true in config but the QUIC PQC transport server is not compiled in (requires both "
             "--features pqc and --features transport). Skipped.");
}

}  // namespace

Task<EngineHandles> run_engine_bootstrap(std::shared_ptr<core::EngineRuleList> rules,
                                         common::Sender<core::FlowEvent> monitor_tx, common::CancellationToken cancel,
                                         std::vector<crypto::TrackedKey> known_keys, EngineBootstrapDeps deps) {
  const auto executor = co_await asio::this_coro::executor;
  auto run = std::make_shared<EngineRun>();
  if (!deps.is_process_elevated) deps.is_process_elevated = effective_uid_is_root;
  if (!deps.tables) deps.tables = std::make_shared<os::ProcConnectionTables>();
  if (!deps.dns_diagnostics) deps.dns_diagnostics = std::make_shared<dns::DnsDiagnostics>();
  const auto clock = deps.timing.clock ? deps.timing.clock : common::system_clock();

  const config::Config cfg = deps.load_config ? deps.load_config() : config::load_engine_config();
  const std::shared_ptr<os::ProcessRunner> powershell =
      deps.powershell ? deps.powershell : platform::default_powershell_runner();
  undo_dns_pin_of_crashed_run(deps, *powershell);
  log_selftest(crypto::run_pqc_selftest(*clock));
  load_rule_store(cfg.rules_path, *rules);

  auto enforcer = deps.enforcer ? deps.enforcer : std::make_shared<core::EnforcerState>();
  if (check_elevation(deps) && !cfg.interception.windivert_monitor_mode)
    start_wfp_enforcer_thread(rules, cancel, monitor_tx, enforcer, deps.wfp_filters, *run);

  auto initialised = std::make_shared<std::atomic<bool>>(false);
  ResolverChain chain = co_await assemble_resolver_chain(cfg, cancel, run, deps);
  start_threat_intelligence(cfg, deps, executor, run, cancel);
  std::uint16_t dns_port = 0;
  auto dns_proxy_ok = start_dns_server_on_tested_port(cfg, deps, chain, executor, run, cancel, dns_port);

  auto core = std::make_shared<EngineCore>(core::resolve_shard_count(cfg.engine.shard_count),
                                           cfg.engine.flow_timeout_secs, rules, std::move(monitor_tx), clock, enforcer,
                                           deps.domain_maps);
  load_application_profiles(cfg, *core);
  auto capture = std::make_shared<interception::CaptureState>();
  start_maintenance_tasks(cfg, deps, core, capture, executor, run, cancel);
  const bool etw_running = start_etw_dns_listener_thread(core->domain_maps, *run);
  // The pump records the router advertisements it sees here; the handles
  // keep it so the desktop's monitor can read them.
  auto ra_store = std::make_shared<core::RaObservationStore>();
  start_packet_pump(cfg, deps, core, clock, etw_running, cancel, capture, ra_store, *run);

  if (!deps.redirect)
    deps.redirect = system_redirect_actions(cfg, deps, chain, dns_proxy_ok, powershell, executor, run, cancel);
  RedirectOutcome redirect =
      co_await decide_dns_redirect(redirect_inputs(cfg, dns_proxy_ok->load(), chain), deps.redirect);

  auto key_events = start_key_rotation(cfg, clock, known_keys, cancel, *run);
  warn_transport_not_built(cfg);

  LOG_INFO(kBootstrapLogTarget, "Quarnel engine fully initialised");
  initialised->store(true);
  co_return EngineHandles{core,
                          chain.blocklist,
                          initialised,
                          cancel,
                          dns_proxy_ok,
                          redirect.suppressed,
                          redirect.slot,
                          std::move(key_events),
                          run,
                          std::move(capture),
                          std::move(ra_store),
                          deps.dns_diagnostics,
                          dns_port};
}

bool stop_engine(EngineHandles& handles, std::chrono::milliseconds deadline) {
  handles.cancel.cancel();
  const bool ended = handles.run ? handles.run->join_all(deadline) : true;
  if (handles.dns_redirect) release_dns_redirect(*handles.dns_redirect);
  // Only with every engine thread and task gone: they read the sender.
  if (ended && handles.core) handles.core->filter.monitor.reset();
  return ended;
}

}  // namespace quarnel::bootstrap
