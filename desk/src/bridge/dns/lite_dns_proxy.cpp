#include "bridge/dns/lite_dns_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bootstrap/listener_self_test.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/unique_fd.h"
#include "platform/interface_dns.h"

namespace quarnel::bridge {
namespace {

namespace asio = boost::asio;
using state::kLiteDnsLogTarget;

// How long the start waits for the server's listeners before it goes on.
constexpr std::chrono::milliseconds kListenerWait{5000};

// ---- upstreams ------------------------------------------------------------------------

dns::Task<common::Result<std::shared_ptr<dns::UpstreamProvider>>> real_dot(std::string host,
                                                                          std::shared_ptr<dns::ResponseCache> cache,
                                                                          dns::DotOptions options) {
  std::shared_ptr<dns::UpstreamProvider> p = co_await dns::new_dot_provider(std::move(host), std::move(cache), options);
  co_return p;
}

dns::Task<common::Result<std::shared_ptr<dns::UpstreamProvider>>> real_doh(std::string url,
                                                                          std::shared_ptr<dns::ResponseCache> cache,
                                                                          dns::DohOptions options) {
  auto p = co_await dns::new_doh_provider(std::move(url), std::move(cache), std::move(options));
  if (!p) co_return std::unexpected(std::move(p.error()));
  std::shared_ptr<dns::UpstreamProvider> out = std::move(*p);
  co_return out;
}

dns::Task<common::Result<std::shared_ptr<dns::UpstreamProvider>>> real_doq(std::string host,
                                                                          std::shared_ptr<dns::ResponseCache> cache,
                                                                          dns::DoqOptions options) {
  auto p = co_await dns::new_doq_provider(std::move(host), std::move(cache), std::move(options));
  if (!p) co_return std::unexpected(std::move(p.error()));
  std::shared_ptr<dns::UpstreamProvider> out = std::move(*p);
  co_return out;
}

dns::Task<std::vector<std::shared_ptr<dns::UpstreamProvider>>> make_providers(
    std::string transport, std::vector<std::string> servers, std::shared_ptr<dns::ResponseCache> cache,
    LiteUpstreamOptions options) {
  std::vector<std::shared_ptr<dns::UpstreamProvider>> out;
  for (auto& server : servers) {
    if (transport == "dot") {
      common::Result<std::shared_ptr<dns::UpstreamProvider>> p;
      if (options.make_dot)
        p = co_await options.make_dot(server, cache);
      else
        p = co_await real_dot(server, cache, options.dot);
      // DoT upstreams are always built (an unresolved host only fails its queries).
      if (p) out.push_back(std::move(*p));
    } else if (transport == "doh") {
      common::Result<std::shared_ptr<dns::UpstreamProvider>> p;
      if (options.make_doh)
        p = co_await options.make_doh(server, cache);
      else
        p = co_await real_doh(server, cache, options.doh);
      if (p)
        out.push_back(std::move(*p));
      else
        LOG_WARN(kLiteDnsLogTarget, "DoH provider init failed for {}: {}", server, p.error().full_text());
    } else {
      common::Result<std::shared_ptr<dns::UpstreamProvider>> p;
      if (options.make_doq)
        p = co_await options.make_doq(server, cache);
      else
        p = co_await real_doq(server, cache, options.doq);
      if (p)
        out.push_back(std::move(*p));
      else
        LOG_WARN(kLiteDnsLogTarget, "DoQ provider init failed for {}: {}", server, p.error().full_text());
    }
  }
  co_return out;
}

// ---- the query log ----------------------------------------------------------------------

// The target of a CNAME record's data, checked label by label (the data may
// come from anywhere the inner resolver got it).
std::optional<std::string> cname_target(const dns::Bytes& rdata) {
  std::size_t at = 0;
  while (at < rdata.size()) {
    const std::size_t len = rdata[at];
    if (len == 0) {
      if (at + 1 != rdata.size() || at + 1 > dns::kMaxNameWireLength) return std::nullopt;
      return dns::Name::from_wire_trusted(std::string_view(reinterpret_cast<const char*>(rdata.data()), at + 1))
          .to_text();
    }
    if (len > dns::kMaxLabelLength) return std::nullopt;
    at += 1 + len;
  }
  return std::nullopt;
}

std::uint64_t since_epoch_ms(const common::Clock& clock) {
  const std::int64_t now = clock.wall_ms();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

// ---- the start ----------------------------------------------------------------------------

bool v6_udp_bindable(std::uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

class StatusReporter final : public dns::LiteProxyReporter {
 public:
  explicit StatusReporter(std::function<void(std::string_view, std::string_view, std::string)> tail)
      : tail_(std::move(tail)) {}
  void record_exit(std::string last_error) override {
    auto cell = state::lock_lite_dns_proxy_status();
    if (cell.poisoned()) return;
    cell->active = false;
    cell->last_error = std::move(last_error);
  }
  void log_tail_push(std::string_view level, std::string_view target, std::string message) override {
    if (tail_) tail_(level, target, std::move(message));
  }

 private:
  std::function<void(std::string_view, std::string_view, std::string)> tail_;
};

// The server's UDP listeners that are up, so that nothing is pointed at a
// listener that is not there yet.
class ListenerLatch {
 public:
  void listening(std::string_view transport, std::string_view ip) {
    if (transport != "udp") return;
    std::lock_guard lock(mu_);
    (ip == "::1" ? v6_ : v4_) = true;
    cv_.notify_all();
  }
  // Waits (bounded) for the IPv4 listener, and the IPv6 one when asked.
  void wait(bool with_v6, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return v4_ && (!with_v6 || v6_); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool v4_ = false;
  bool v6_ = false;
};

template <typename Step>
void with_status(Step&& step) {
  auto cell = state::lock_lite_dns_proxy_status();
  if (cell.poisoned()) return;
  step(*cell);
}

}  // namespace

std::string lite_port_taken_text(std::uint16_t port) {
  return fmt::format(
      "127.0.0.1:{} is already bound — another DNS proxy (Pi-hole, AdGuard Home, Zephran, or Windows DNS Server) "
      "holds the port. Stop it or pick a different process to run the secure-DNS proxy.",
      port);
}

std::shared_ptr<dns::UpstreamRegistry> build_lite_upstreams(const state::EngineSettings& settings,
                                                            std::shared_ptr<dns::ResponseCache> cache,
                                                            const LiteUpstreamOptions& options) {
  const std::string& transport = settings.dns_provider;
  std::vector<std::string> servers;
  if (transport == "dot")
    servers = settings.dns_dot_servers;
  else if (transport == "doh")
    servers = settings.dns_doh_servers;
  else if (transport == "doq")
    servers = settings.dns_doq_servers;

  std::vector<std::shared_ptr<dns::UpstreamProvider>> providers;
  if (!servers.empty()) {
    asio::io_context runtime(1);
    asio::co_spawn(runtime, make_providers(transport, std::move(servers), cache, options),
                   [&providers](std::exception_ptr e, std::vector<std::shared_ptr<dns::UpstreamProvider>> built) {
                     if (e) {
                       LOG_ERROR(kLiteDnsLogTarget, "building the upstreams failed");
                       return;
                     }
                     providers = std::move(built);
                   });
    runtime.run();
  }
  return std::make_shared<dns::UpstreamRegistry>(std::move(providers), std::move(cache), nullptr, options.stats);
}

// ---- LiteHotSwapResolver --------------------------------------------------------------

LiteHotSwapResolver::LiteHotSwapResolver(std::shared_ptr<dns::DnsResolver> inner,
                                         std::shared_ptr<const common::Clock> clock)
    : inner_(std::move(inner)), clock_(clock ? std::move(clock) : common::system_clock()) {}

state::LiteQueryLogEntry lite_query_log_entry(const dns::Message& query, const common::Result<dns::Message>& answer,
                                              std::uint64_t ts_ms, std::uint32_t latency_ms) {
  state::LiteQueryLogEntry entry;
  if (query.questions.empty()) {
    entry.domain = "<empty>";
    entry.query_type = "Unknown";
  } else {
    entry.domain = query.questions.front().name.to_text();
    entry.query_type = dns::record_type_name(query.questions.front().type);
  }
  entry.ts_ms = ts_ms;
  entry.latency_ms = latency_ms;
  if (!answer) {
    entry.status = "error";
    return entry;
  }
  entry.status = answer->header.rcode == dns::ResponseCode::NXDomain ? "nxdomain" : "ok";
  for (const auto& record : answer->answers) {
    if (entry.cname_chain.size() == state::kLiteCnameChainMax) break;
    if (record.type != dns::RecordType::CNAME) continue;
    if (auto target = cname_target(record.rdata)) entry.cname_chain.push_back(std::move(*target));
  }
  entry.dnssec_validated = answer->header.authentic_data;
  return entry;
}

dns::Task<common::Result<dns::Message>> LiteHotSwapResolver::resolve(dns::Message query) {
  std::shared_ptr<dns::DnsResolver> inner;
  {
    auto guard = inner_.lock();
    if (guard.poisoned()) co_return common::fail("HotSwapResolver lock poisoned");
    inner = *guard;
  }
  // The question is kept for the log; the query itself goes to the resolver.
  dns::Message noted;
  noted.questions = query.questions;
  const std::int64_t started = clock_->mono_ns();
  auto answer = co_await inner->resolve(std::move(query));
  const std::int64_t elapsed_ms = (clock_->mono_ns() - started) / 1'000'000;
  auto entry = lite_query_log_entry(noted, answer, since_epoch_ms(*clock_),
                                    static_cast<std::uint32_t>(std::clamp<std::int64_t>(elapsed_ms, 0, UINT32_MAX)));
  {
    auto log = state::lock_lite_dns_query_log();
    if (!log.poisoned()) log->push(std::move(entry));
  }
  co_return answer;
}

std::shared_ptr<dns::DnsResolver> LiteHotSwapResolver::replace(std::shared_ptr<dns::DnsResolver> inner) {
  auto guard = inner_.lock();
  std::swap(*guard, inner);
  return inner;
}

std::shared_ptr<dns::DnsResolver> LiteHotSwapResolver::current() { return *inner_.lock(); }

// ---- LiteDnsProxy -------------------------------------------------------------------------

LiteDnsProxy::~LiteDnsProxy() {
  // A proxy that goes while it runs (a test's) stops like one at exit.
  on_app_event(true);
}

bool LiteDnsProxy::running() {
  auto cells = cells_.lock();
  return cells->resolver && cells->shutdown && !cells->shutdown->is_cancelled();
}

bool LiteDnsProxy::cache_created() {
  auto cells = cells_.lock();
  return cells->cache != nullptr;
}

std::shared_ptr<LiteHotSwapResolver> LiteDnsProxy::resolver() {
  auto cells = cells_.lock();
  return cells->resolver;
}

bool LiteDnsProxy::redirect_held() {
  auto cell = redirect_.lock();
  return cell->has_value();
}

void LiteDnsProxy::start(const state::EngineSettings& settings, LiteProxyEnvironment env_in) {
  auto env = std::make_shared<LiteProxyEnvironment>(std::move(env_in));
  if (!env->clock) env->clock = common::system_clock();
  if (!env->runner) env->runner = platform::default_powershell_runner();
  if (!env->diagnostics) env->diagnostics = std::make_shared<dns::DnsDiagnostics>();
  if (!env->upstreams.stats)
    env->upstreams.stats = std::shared_ptr<dns::ProviderStatsMap>(env->diagnostics, &env->diagnostics->provider_stats);
  if (!env->server.handler.query_log)
    env->server.handler.query_log = std::shared_ptr<dns::DnsQueryLog>(env->diagnostics, &env->diagnostics->query_log);
  const std::uint16_t port = env->port;

  // 1. A redirect a crash left behind.
  platform::recover_dns_after_crash(*env->runner);
  // 2. OpenSSL needs no process-wide provider chosen before TLS is used.

  // 3-4. The cache, the upstreams and the resolver (kept from a first start).
  std::shared_ptr<LiteHotSwapResolver> resolver;
  common::CancellationToken shutdown;
  {
    auto cells = cells_.lock();
    if (!cells->cache) cells->cache = std::make_shared<dns::ResponseCache>(env->clock);
    env->diagnostics->cache.set(cells->cache);
    auto registry = build_lite_upstreams(settings, cells->cache, env->upstreams);
    if (!cells->resolver) {
      cells->resolver = std::make_shared<LiteHotSwapResolver>(registry, env->clock);
      cells->registries.push_back(registry);
    } else {
      registry->close();  // a second start keeps the resolver it has
    }
    if (!cells->shutdown) cells->shutdown.emplace();
    cells->env = env;
    resolver = cells->resolver;
    shutdown = *cells->shutdown;
  }

  // 5. The IPv4 port. The probe's socket becomes the server's first UDP
  // socket, so nothing can take the port between the probe and the listener.
  auto reserved = dns::reserve_udp_port(port);
  if (!reserved) {
    with_status([&](state::DnsProxyStatus& s) {
      s.active = false;
      s.bind_port = port;
      s.last_error = lite_port_taken_text(port);
    });
    LOG_ERROR(kLiteDnsLogTarget, "port {} probe failed — proxy NOT started", port);
    return;
  }

  // 6. The IPv6 port.
  const bool v6_ok = env->v6_bindable ? env->v6_bindable(port) : v6_udp_bindable(port);
  if (!v6_ok)
    LOG_WARN(kLiteDnsLogTarget,
             "IPv6 loopback [::1]:{} not bindable — serving IPv4 only (no IPv6 stack, or ::1 held). IPv6 DNS "
             "queries, if any, will not be proxied.",
             port);

  // 7. The proxy task.
  dns::DnsServerOptions server = env->server;
  server.reserved_udp_v4 = std::make_shared<common::UniqueFd>(std::move(*reserved));
  auto latch = std::make_shared<ListenerLatch>();
  server.on_listening = [latch, chained = std::move(server.on_listening)](std::string_view transport,
                                                                         std::string_view ip, std::uint16_t bound) {
    latch->listening(transport, ip);
    if (chained) chained(transport, ip, bound);
  };
  asio::co_spawn(env->runtime,
                 dns::run_lite_dns_server(resolver, shutdown, port,
                                          std::make_shared<StatusReporter>(env->log_tail_push), std::move(server)),
                 asio::detached);

  // 8. Whether ::1 answers, and so may be pinned: asked once its listener
  // is up (a query sent before would find no one and fail the self-test).
  latch->wait(v6_ok, kListenerWait);
  bool pin_v6 = false;
  if (v6_ok) {
    // The set-up may call from inside the application's event loop, where
    // the probe refuses to block: it runs on a thread of its own, and this
    // one waits for it as the start sequence requires.
    common::Result<bool> answered = common::fail("the IPv6 loopback self-test did not run");
    common::spawn_named("dns-v6-probe", [&] {
      answered = env->v6_self_test ? env->v6_self_test(port) : bootstrap::probe_v6_loopback_listener(port);
    }).join();
    if (!answered) LOG_DEBUG(kLiteDnsLogTarget, "IPv6 loopback self-test: {}", answered.error().full_text());
    pin_v6 = answered && *answered;
  }

  // 9. The adapter.
  std::optional<std::string> redirect_error;
  auto guard = env->redirect ? env->redirect(env->runner, pin_v6)
                             : platform::redirect_system_dns_to_loopback(env->runner, pin_v6);
  const bool redirected = guard.has_value();
  if (guard) {
    {
      auto cell = redirect_.lock();
      if (cell.poisoned()) {
        auto undone = std::move(*guard);  // dropping the record restores the adapter
      } else {
        cell->reset();  // an earlier record restores its adapter first
        cell->emplace(std::move(*guard));
      }
    }
    LOG_INFO(kLiteDnsLogTarget, "adapter redirect active — system DNS pointed at loopback (127.0.0.1{})",
             v6_ok ? " + ::1" : "");
  } else {
    const std::string error = guard.error().full_text();
    LOG_WARN(kLiteDnsLogTarget, "adapter redirect failed (likely not admin or no primary route): {}", error);
    redirect_error = "redirect failed: " + error;
  }

  // 10. The status.
  const auto provider = state::lite_dns_provider_status(settings);
  with_status([&](state::DnsProxyStatus& s) {
    s.active = true;
    s.bind_port = port;
    s.bind_v6_ok = v6_ok;
    s.redirect_active = redirected;
    s.redirect_interface_index.reset();
    s.provider_transport = provider.provider_transport;
    s.provider_servers = provider.provider_servers;
    s.provider_profile_id = provider.provider_profile_id;
    s.last_error = redirect_error;
  });

  // 11.
  if (v6_ok)
    LOG_INFO(kLiteDnsLogTarget, "secure-DNS spawn complete on 127.0.0.1:{} + [::1]:{}", port, port);
  else
    LOG_INFO(kLiteDnsLogTarget, "secure-DNS spawn complete on 127.0.0.1:{}", port);
}

bool LiteDnsProxy::hot_swap(const state::EngineSettings& settings, const state::LiteDnsProviderStatus& status) {
  std::shared_ptr<LiteHotSwapResolver> resolver;
  std::shared_ptr<dns::ResponseCache> cache;
  std::shared_ptr<LiteProxyEnvironment> env;
  {
    auto cells = cells_.lock();
    if (!cells->resolver || !cells->shutdown || cells->shutdown->is_cancelled()) return false;
    resolver = cells->resolver;
    cache = cells->cache;
    env = cells->env;
  }
  // Built outside every lock: it may wait on the upstreams' bootstrap lookups.
  auto registry = build_lite_upstreams(settings, cache, env ? env->upstreams : LiteUpstreamOptions{});
  (void)resolver->replace(registry);
  {
    auto cells = cells_.lock();
    std::erase_if(cells->registries, [](const std::weak_ptr<dns::UpstreamRegistry>& r) { return r.expired(); });
    cells->registries.push_back(registry);
  }
  with_status([&](state::DnsProxyStatus& s) {
    s.provider_transport = status.provider_transport;
    s.provider_servers = status.provider_servers;
    s.provider_profile_id = status.provider_profile_id;
  });
  return true;
}

void LiteDnsProxy::on_app_event(bool exit_requested) {
  if (!exit_requested) return;
  std::vector<std::weak_ptr<dns::UpstreamRegistry>> registries;
  common::CancellationToken shutdown;
  {
    auto cells = cells_.lock();
    if (!cells->resolver || !cells->shutdown || cells->shutdown->is_cancelled()) return;
    shutdown = *cells->shutdown;
    registries = cells->registries;
  }
  // 1. The adapter's DNS back (dropping the record restores it).
  {
    std::optional<platform::DnsRedirectGuard> record;
    {
      auto cell = redirect_.lock();
      if (!cell.poisoned()) record = std::exchange(*cell, std::nullopt);
    }
  }
  // 2. The server's listeners close.
  shutdown.cancel();
  // The upstreams end their own threads now, from this thread; queries still
  // running fail.
  for (const auto& weak : registries)
    if (auto registry = weak.lock()) registry->close();
  // 3.
  with_status([](state::DnsProxyStatus& s) {
    s.active = false;
    s.redirect_active = false;
  });
  // 4.
  LOG_INFO(kLiteDnsLogTarget, "shutdown complete — DNS restored");
}

LiteDnsProxy& lite_dns_proxy() {
  static LiteDnsProxy* proxy = new LiteDnsProxy();
  return *proxy;
}

void start_secure_dns_proxy(const state::EngineSettings& settings, LiteProxyEnvironment env) {
  lite_dns_proxy().start(settings, std::move(env));
}

bool hot_swap_lite_dns(const state::EngineSettings& settings, const state::LiteDnsProviderStatus& status) {
  return lite_dns_proxy().hot_swap(settings, status);
}

void lite_proxy_exit_hook(bool exit_requested) { lite_dns_proxy().on_app_event(exit_requested); }

}  // namespace quarnel::bridge
