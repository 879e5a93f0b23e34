// The lite DNS proxy of the secure-dns source.
//
// With no packet engine at all, the desktop can still keep the machine's DNS
// private: it serves DNS on the loopback addresses with the engine's own DNS
// server, resolves through the encrypted upstreams the operator chose (DNS
// over TLS, HTTPS or QUIC), logs every resolution, and points the primary
// adapter's DNS at itself until the application exits.
//
// The pieces are the DNS subsystem's (server, upstream providers, registry,
// response cache, adapter redirect with its crash sentinel); this file wires
// them: the start sequence, the resolver that can be swapped while queries
// run (`LiteHotSwapResolver`, which also writes the query log), the exit
// hook that restores the adapter, and the hot swap behind the settings
// commit. The process has one `LiteDnsProxy`, whose cells live until the
// process ends; tests make their own.
//
// Stopping: the exit hook fires the proxy's shutdown token (the server's
// listeners close), undoes the redirect, and closes the upstreams from the
// event-loop thread, so their transfer threads are joined while the process
// is still whole and no query can start a new transfer afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/cancel.h"
#include "common/clock.h"
#include "common/result.h"
#include "common/poison_lock.h"
#include "dns/dns_diagnostics.h"
#include "dns/doh_provider.h"
#include "dns/doq_provider.h"
#include "dns/dot_provider.h"
#include "dns/resolver.h"
#include "dns/response_cache.h"
#include "dns/server.h"
#include "dns/upstream_registry.h"
#include "os/process.h"
#include "platform/dns_redirect.h"
#include "state/dns_proxy_status.h"
#include "state/engine_settings.h"
#include "state/settings_store.h"

namespace quarnel::bridge {

inline constexpr std::uint16_t kLiteDnsPort = 53;

// "127.0.0.1:<port> is already bound — ..." (the status text when the IPv4
// port probe fails).
std::string lite_port_taken_text(std::uint16_t port);

// How the upstreams are made; each factory defaults to the DNS subsystem's
// constructor with the options below.
struct LiteUpstreamOptions {
  dns::DotOptions dot;
  dns::DohOptions doh;
  dns::DoqOptions doq;
  using Factory = std::function<dns::Task<common::Result<std::shared_ptr<dns::UpstreamProvider>>>(
      std::string server, std::shared_ptr<dns::ResponseCache> cache)>;
  Factory make_dot;
  Factory make_doh;
  Factory make_doq;
  // Where the registry counts its providers' answers; null: nowhere.
  std::shared_ptr<dns::ProviderStatsMap> stats;
};

// The upstreams of the settings' transport over `cache`, built to the end on
// a temporary single-threaded runtime. A DoH or DoQ server that cannot be
// built is skipped with a warning; "system" and any other transport give a
// registry without upstreams, which fails every query.
std::shared_ptr<dns::UpstreamRegistry> build_lite_upstreams(const state::EngineSettings& settings,
                                                            std::shared_ptr<dns::ResponseCache> cache,
                                                            const LiteUpstreamOptions& options = {});

// The proxy's resolver: the inner resolver behind a mutex, taken out for
// each query (so a swap never waits on a running query), and one query-log
// entry per finished resolution.
class LiteHotSwapResolver final : public dns::DnsResolver {
 public:
  LiteHotSwapResolver(std::shared_ptr<dns::DnsResolver> inner, std::shared_ptr<const common::Clock> clock);

  dns::Task<common::Result<dns::Message>> resolve(dns::Message query) override;
  // Installs `inner`; returns the one it replaced.
  std::shared_ptr<dns::DnsResolver> replace(std::shared_ptr<dns::DnsResolver> inner);
  std::shared_ptr<dns::DnsResolver> current();
  // Marks the inner-resolver lock as left by a failed holder (tests).
  void poison_for_test() { inner_.poison(); }

 private:
  common::PoisonMutex<std::shared_ptr<dns::DnsResolver>> inner_;
  std::shared_ptr<const common::Clock> clock_;
};

// The query-log entry of one finished resolution (also for tests).
state::LiteQueryLogEntry lite_query_log_entry(const dns::Message& query, const common::Result<dns::Message>& answer,
                                              std::uint64_t ts_ms, std::uint32_t latency_ms);

// What a start runs with; the defaults are the product's.
struct LiteProxyEnvironment {
  std::uint16_t port = kLiteDnsPort;
  // The shared asynchronous runtime the proxy task runs on (required).
  boost::asio::any_io_executor runtime;
  // Runs the adapter commands; null: platform::default_powershell_runner().
  std::shared_ptr<os::ProcessRunner> runner;
  LiteUpstreamOptions upstreams;
  dns::DnsServerOptions server;
  // Whether [::1]:port can be bound; null: a UDP bind that is closed at once.
  std::function<bool(std::uint16_t port)> v6_bindable;
  // The IPv6 loopback self-test; null: bootstrap::probe_v6_loopback_listener.
  std::function<common::Result<bool>(std::uint16_t port)> v6_self_test;
  // The adapter redirect; null: platform::redirect_system_dns_to_loopback.
  std::function<common::Result<platform::DnsRedirectGuard>(std::shared_ptr<os::ProcessRunner>, bool dual_stack)>
      redirect;
  // Where the server's own exit lines go besides standard error (the log tail).
  std::function<void(std::string_view level, std::string_view target, std::string message)> log_tail_push;
  std::shared_ptr<const common::Clock> clock;  // null: the system clock
  // Where the proxy logs its queries, counts its upstreams' answers and
  // registers its cache: the desktop state's (EngineParts::dns_diagnostics),
  // which every engine it starts writes and its DNS commands read, so the
  // query log outlives any one of them. Null: one of the proxy's own.
  std::shared_ptr<dns::DnsDiagnostics> diagnostics;
};

class LiteDnsProxy {
 public:
  LiteDnsProxy() = default;
  LiteDnsProxy(const LiteDnsProxy&) = delete;
  LiteDnsProxy& operator=(const LiteDnsProxy&) = delete;
  ~LiteDnsProxy();

  // The start sequence; all outcomes are in the status cell and the log.
  void start(const state::EngineSettings& settings, LiteProxyEnvironment env);
  // The settings commit's hook: while the proxy runs, new upstreams from
  // `settings` replace the inner resolver and the status names them; false
  // (nothing done) when it does not run.
  bool hot_swap(const state::EngineSettings& settings, const state::LiteDnsProviderStatus& status);
  // The run-event handler: acts on the exit request only, once.
  void on_app_event(bool exit_requested);

  // The resolver is set and the shutdown token exists and has not fired.
  bool running();
  std::shared_ptr<LiteHotSwapResolver> resolver();
  // Whether the redirect cell holds a record.
  bool redirect_held();
  // Whether a start made the proxy's shared response cache in this process.
  bool cache_created();

 private:
  // The set-once cells and the environment.
  struct Cells {
    std::shared_ptr<dns::ResponseCache> cache;
    std::shared_ptr<LiteHotSwapResolver> resolver;
    std::optional<common::CancellationToken> shutdown;
    std::shared_ptr<LiteProxyEnvironment> env;
    // Every registry built that is still alive (a swapped-out one lives on
    // while its last queries finish); each is closed at exit.
    std::vector<std::weak_ptr<dns::UpstreamRegistry>> registries;
  };
  common::PoisonMutex<Cells> cells_;
  common::PoisonMutex<std::optional<platform::DnsRedirectGuard>> redirect_;
};

// The process's proxy (never destroyed: its upstream threads are ended by
// the exit hook, not by static destruction).
LiteDnsProxy& lite_dns_proxy();

void start_secure_dns_proxy(const state::EngineSettings& settings, LiteProxyEnvironment env);
bool hot_swap_lite_dns(const state::EngineSettings& settings, const state::LiteDnsProviderStatus& status);
// Registered with the application's run loop; `exit_requested` is true for
// the exit-request event.
void lite_proxy_exit_hook(bool exit_requested);

}  // namespace quarnel::bridge
