#include "dns/server.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "common/log.h"
#include "dns/child_tasks.h"
#include "dns/codec.h"
#include "dns/replies.h"

namespace quarnel::dns {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using common::Error;

constexpr const char* kBootstrapLogTarget = "quarnel_engine::bootstrap";

Error error_from(const boost::system::error_code& ec) { return Error(ec.message(), ec.value()); }

// The per-query tasks (UDP datagrams, TCP connections) of one listener, each
// on a strand of its own, so that a stopping listener can cancel them all.
class QueryTasks : public std::enable_shared_from_this<QueryTasks> {
 public:
  explicit QueryTasks(asio::any_io_executor pool) : pool_(std::move(pool)) {}

  // False (and `op` dropped unstarted) when stopped or when `cap` tasks run.
  bool spawn(asio::awaitable<void> op, std::size_t cap = SIZE_MAX) {
    auto entry = std::make_shared<Entry>(asio::make_strand(pool_));
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || live_.size() >= cap) return false;
      id = next_id_++;
      live_.emplace(id, entry);
    }
    auto self = shared_from_this();
    asio::co_spawn(entry->strand, std::move(op),
                   asio::bind_cancellation_slot(entry->signal.slot(), [self, id, entry](std::exception_ptr) {
                     std::lock_guard lock(self->mu_);
                     self->live_.erase(id);
                   }));
    return true;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return live_.size();
  }

  // Cancels every running task and refuses new ones; each signal is emitted
  // on its task's own strand.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [id, entry] : live_)
      asio::post(entry->strand, [entry] { entry->signal.emit(asio::cancellation_type::terminal); });
  }

 private:
  struct Entry {
    explicit Entry(asio::any_io_executor s) : strand(std::move(s)) {}
    asio::any_io_executor strand;
    asio::cancellation_signal signal;
  };

  asio::any_io_executor pool_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> live_;
  std::uint64_t next_id_ = 0;
  bool stopped_ = false;
};

// What every listener of one server shares.
struct ListenerEnv {
  asio::any_io_executor pool;  // per-query strands are made on it
  std::shared_ptr<DnsQueryHandler> handler;
  std::shared_ptr<const DnsServerOptions> options;
};

// A listener ends with an error, or with none when it was cancelled.
using ListenerEnd = std::optional<Error>;

std::string endpoint_text(const asio::ip::address& ip, std::uint16_t port) {
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
}

std::optional<Error> port53_conflict(std::uint16_t port, const ListenerEnv& env) {
  if (port != 53) return std::nullopt;
  std::shared_ptr<os::ProcessRunner> runner = env.options->process_runner;
  if (!runner) runner = std::make_shared<os::PosixProcessRunner>();
  if (auto conflict = check_dns_server_role(*runner)) return Error(*conflict);
  return std::nullopt;
}

// ---- UDP ----------------------------------------------------------------

// The bound socket, shared with the per-datagram tasks. Every use of the
// socket happens on the listener's strand: tasks post their replies there.
struct UdpShared {
  UdpShared(asio::any_io_executor strand) : socket(strand), strand(socket.get_executor()) {}
  udp::socket socket;
  asio::any_io_executor strand;
};

asio::awaitable<void> answer_udp_query(Bytes query, udp::endpoint sender, std::shared_ptr<DnsQueryHandler> handler,
                                       std::shared_ptr<UdpShared> shared) {
  auto result = co_await handler->handle(query);
  std::optional<Bytes> reply;
  if (!result) {
    reply = build_servfail_reply(query);
  } else if (result->size() <= kMaxUdpAnswer) {
    reply = std::move(*result);
  } else {
    reply = build_truncated_reply(query);
  }
  if (!reply) co_return;
  asio::post(shared->strand, [shared, sender, reply = std::move(*reply)] {
    boost::system::error_code ignored;  // send errors are ignored
    shared->socket.send_to(asio::buffer(reply), sender, 0, ignored);
  });
}

asio::awaitable<ListenerEnd> run_udp_dns_listener(udp::endpoint address, ListenerEnv env) {
  const std::uint16_t port = address.port();
  if (auto conflict = port53_conflict(port, env)) co_return *conflict;
  auto shared = std::make_shared<UdpShared>(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  shared->socket.open(address.protocol(), ec);
  if (!ec) shared->socket.bind(address, ec);
  if (!ec) shared->socket.non_blocking(true, ec);  // replies must never block the listener
  if (ec) {
    co_return error_from(ec).wrap(port == 53 ? "UDP bind on port 53 failed — another service (e.g. Windows DNS Server "
                                               "role) may already be listening on this port"
                                             : "UDP bind failed");
  }
  const std::string addr_text = endpoint_text(address.address(), port);
  if (env.options->on_listening) {
    auto local = shared->socket.local_endpoint(ec);
    env.options->on_listening("udp", address.address().to_string(), local.port());
  }
  auto tasks = std::make_shared<QueryTasks>(env.pool);
  struct StopOnExit {
    std::shared_ptr<UdpShared> shared;
    std::shared_ptr<QueryTasks> tasks;
    ~StopOnExit() {
      tasks->stop();
      boost::system::error_code ignored;
      shared->socket.close(ignored);
    }
  } stop_on_exit{shared, tasks};

  std::uint64_t resets = 0;
  for (;;) {
    Bytes buffer(kUdpReceiveBuffer);
    udp::endpoint sender;
    auto [rec, n] = co_await shared->socket.async_receive_from(asio::buffer(buffer), sender,
                                                               asio::as_tuple(asio::use_awaitable));
    if (rec == asio::error::connection_reset || rec == asio::error::connection_aborted) {
      const std::uint64_t before = resets++;
      if (log_recv_reset(before))
        LOG_DEBUG(kProxyLogTarget,
                  "UDP recv reset (a client abandoned its query) — ignoring, listener stays up addr={} count={}",
                  addr_text, resets);
      continue;
    }
    if (rec == asio::error::operation_aborted) co_return std::nullopt;
    if (rec) co_return error_from(rec).wrap("UDP DNS listener recv_from failed");
    buffer.resize(n);
    tasks->spawn(answer_udp_query(std::move(buffer), sender, env.handler, shared));
  }
}

// ---- TCP ----------------------------------------------------------------

asio::awaitable<void> handle_tcp_dns_connection(tcp::socket accepted, std::shared_ptr<DnsQueryHandler> handler,
                                                std::chrono::milliseconds idle_timeout) {
  auto socket = std::make_shared<tcp::socket>(std::move(accepted));
  asio::steady_timer idle(co_await asio::this_coro::executor);
  auto arm_idle = [&] {
    idle.expires_after(idle_timeout);
    idle.async_wait([socket](boost::system::error_code ec) {
      if (ec) return;  // re-armed or finished
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  };
  struct CloseOnExit {
    std::shared_ptr<tcp::socket> socket;
    ~CloseOnExit() {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  } close_on_exit{socket};

  arm_idle();
  std::uint8_t prefix[2];
  auto [ec, n] = co_await asio::async_read(*socket, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  Bytes query(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
  if (!query.empty()) {
    std::tie(ec, n) = co_await asio::async_read(*socket, asio::buffer(query), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  idle.cancel();  // resolving is bounded by the handler's budget

  auto result = co_await handler->handle(query);
  std::optional<Bytes> reply = result ? std::optional<Bytes>(std::move(*result)) : build_servfail_reply(query);
  if (!reply || reply->size() > kMaxMessageLength) co_return;
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(reply->size() >> 8),
                                  static_cast<std::uint8_t>(reply->size())};
  arm_idle();
  std::array<asio::const_buffer, 2> out = {asio::buffer(length), asio::buffer(*reply)};
  co_await asio::async_write(*socket, out, asio::as_tuple(asio::use_awaitable));  // write errors are ignored
  idle.cancel();
}

asio::awaitable<ListenerEnd> run_tcp_dns_listener(tcp::endpoint address, ListenerEnv env) {
  const std::uint16_t port = address.port();
  if (auto conflict = port53_conflict(port, env)) co_return *conflict;
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  acceptor.open(address.protocol(), ec);
  // Lets a restarted server bind while connections of the old one linger in
  // TIME_WAIT; on Linux it never lets two listeners share the port.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    co_return error_from(ec).wrap(port == 53 ? "TCP bind on port 53 failed — another service (e.g. Windows DNS Server "
                                               "role) may already be listening on this port"
                                             : "TCP bind failed");
  }
  if (env.options->on_listening) {
    auto local = acceptor.local_endpoint(ec);
    env.options->on_listening("tcp", address.address().to_string(), local.port());
  }
  auto tasks = std::make_shared<QueryTasks>(env.pool);
  struct StopOnExit {
    tcp::acceptor& acceptor;
    std::shared_ptr<QueryTasks> tasks;
    ~StopOnExit() {
      tasks->stop();
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }
  } stop_on_exit{acceptor, tasks};

  std::uint64_t refused = 0;
  for (;;) {
    auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec == asio::error::would_block || aec == asio::error::try_again) continue;
    if (aec == asio::error::operation_aborted) co_return std::nullopt;
    if (aec) co_return error_from(aec);
    if (!tasks->spawn(handle_tcp_dns_connection(std::move(socket), env.handler, env.options->tcp_idle_timeout),
                      env.options->max_tcp_connections)) {
      // At the cap: the connection goes out of scope and is closed at once.
      if (refused++ % 256 == 0)
        LOG_DEBUG(kProxyLogTarget, "TCP DNS connection refused: {} connections already open addr={}",
                  env.options->max_tcp_connections, endpoint_text(address.address(), port));
    }
  }
}

// ---- the server -----------------------------------------------------------

asio::awaitable<ListenerEnd> run_ipv6_listener(bool udp_transport, asio::ip::address ip, std::uint16_t port,
                                               ListenerEnv env) {
  // (Not a conditional expression: g++ 12 mishandles co_await inside one.)
  ListenerEnd end;
  if (udp_transport) {
    end = co_await run_udp_dns_listener(udp::endpoint(ip, port), env);
  } else {
    end = co_await run_tcp_dns_listener(tcp::endpoint(ip, port), env);
  }
  if (end) {
    LOG_WARN(kProxyLogTarget, "IPv6 {} DNS listener unavailable (serving IPv4 only): {} addr6={}",
             udp_transport ? "UDP" : "TCP", end->full_text(), endpoint_text(ip, port));
  }
  co_return std::nullopt;
}

// Runs on a strand of its own; `pool` is the runtime's executor.
asio::awaitable<Error> serve_dns_on_strand(asio::any_io_executor pool, std::shared_ptr<DnsResolver> resolver,
                                           std::uint16_t port, DnsServerOptions options) {
  const auto v4 = asio::ip::make_address_v4("127.0.0.1");
  boost::system::error_code v6_ec;
  const auto v6 = asio::ip::make_address("::1", v6_ec);
  const std::string addr = endpoint_text(v4, port);
  auto shared_options = std::make_shared<const DnsServerOptions>(std::move(options));
  ListenerEnv env{pool, make_query_handler(std::move(resolver), shared_options->handler), shared_options};

  // On cancellation, stop and wait for the listeners before ending, so their
  // ports are free once this operation has ended.
  co_await asio::this_coro::throw_if_cancelled(false);
  LOG_INFO(kProxyLogTarget, "Quarnel DNS Server starting... addr={}", addr);
  using Listeners = detail::ChildTasks<ListenerEnd>;
  auto listeners = Listeners::create(co_await asio::this_coro::executor, 4);
  typename Listeners::CancelOnExit stop_all(listeners);
  if (!v6_ec) {
    listeners->spawn(2, run_ipv6_listener(true, v6, port, env));
    listeners->spawn(3, run_ipv6_listener(false, v6, port, env));
  }
  listeners->spawn(0, run_udp_dns_listener(udp::endpoint(v4, port), env));
  listeners->spawn(1, run_tcp_dns_listener(tcp::endpoint(v4, port), env));

  std::optional<Error> result;
  while (!result) {
    auto next = co_await listeners->next();
    if (next.kind == Listeners::Next::Cancelled) break;
    if (next.kind != Listeners::Next::Finished || next.index > 1) continue;
    const char* transport = next.index == 0 ? "udp" : "tcp";
    auto& slot = listeners->slot(next.index);
    if (slot.fault) {
      std::string what = "unknown exception";
      try {
        std::rethrow_exception(slot.fault);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      result = Error(what).wrap(fmt::format("DNS {} transport on {} panicked", transport, addr));
    } else if (*slot.value) {
      result = std::move(**slot.value).wrap(fmt::format("DNS {} transport on {} failed", transport, addr));
    } else {
      result = Error(fmt::format("DNS {} transport on {} exited unexpectedly", transport, addr));
    }
  }
  // Stop every other listener, IPv6 included, and let them close their sockets
  // before returning, so the port is free for whoever binds it next.
  listeners->cancel_unfinished();
  co_await listeners->drain();
  if (!result) co_return Error(fmt::format("DNS server on {} stopped", addr));
  co_return std::move(*result);
}

// Runs the server until it ends (its error) or `cancel` fires (none).
asio::awaitable<std::optional<Error>> serve_until_cancelled(std::shared_ptr<DnsResolver> resolver,
                                                            common::CancellationToken cancel, std::uint16_t port,
                                                            DnsServerOptions options) {
  auto pool = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(pool);
  co_return co_await asio::co_spawn(
      strand,
      [](asio::any_io_executor runtime, asio::any_io_executor own_strand, std::shared_ptr<DnsResolver> chain,
         common::CancellationToken token, std::uint16_t listen_port,
         DnsServerOptions server_options) -> asio::awaitable<std::optional<Error>> {
        using Server = detail::ChildTasks<Error>;
        auto server = Server::create(own_strand, 1);
        typename Server::CancelOnExit stop_server(server);
        auto registration = token.on_cancel([server] { server->wake_from_anywhere(); });
        server->spawn(0, serve_dns_on_strand(runtime, std::move(chain), listen_port, std::move(server_options)));
        for (;;) {
          if (token.is_cancelled()) {
            // Wait for the server to close its sockets before reporting the stop.
            server->cancel_unfinished();
            co_await server->drain();
            co_return std::nullopt;
          }
          auto next = co_await server->next();
          if (next.kind != Server::Next::Finished) continue;
          auto& slot = server->slot(0);
          if (slot.fault) co_return Error("DNS server task raised an exception");
          co_return std::move(*slot.value);
        }
      }(pool, strand, std::move(resolver), std::move(cancel), port, std::move(options)),
      asio::use_awaitable);
}

}  // namespace

std::optional<std::string> check_dns_server_role(os::ProcessRunner& runner) {
  // A short limit: `sc` answers at once, and a program of that name that is
  // not the service tool must not hold the listener's start for long.
  os::RunOptions options;
  options.timeout = std::chrono::seconds(5);
  auto output = runner.run({"sc", "query", "DNS"}, options);
  if (!output) return std::nullopt;  // sc could not be run: no conflict
  // The text is searched as bytes: invalid UTF-8 can never form "RUNNING".
  if (output->out.find("RUNNING") != std::string::npos) return std::string(kDnsServerRoleConflict);
  return std::nullopt;
}

Task<Error> serve_dns(std::shared_ptr<DnsResolver> resolver, std::uint16_t port, DnsServerOptions options) {
  auto pool = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(pool),
                                    serve_dns_on_strand(pool, std::move(resolver), port, std::move(options)),
                                    asio::use_awaitable);
}

Task<void> start_dns_server(std::shared_ptr<DnsResolver> resolver, common::CancellationToken cancel,
                            std::shared_ptr<std::atomic<bool>> dns_proxy_ok, std::uint16_t port,
                            DnsServerOptions options) {
  auto end = co_await serve_until_cancelled(std::move(resolver), std::move(cancel), port, std::move(options));
  if (!end) co_return;
  LOG_ERROR(kBootstrapLogTarget, "DNS proxy exited: {}", end->short_text());
  if (dns_proxy_ok) dns_proxy_ok->store(false);
}

Task<void> run_lite_dns_server(std::shared_ptr<DnsResolver> resolver, common::CancellationToken shutdown,
                               std::uint16_t port, std::shared_ptr<LiteProxyReporter> reporter,
                               DnsServerOptions options) {
  auto end = co_await serve_until_cancelled(std::move(resolver), std::move(shutdown), port, std::move(options));
  if (!end) {
    std::string message = "shutdown signal received — proxy exiting";
    std::fputs(fmt::format("[dns-proxy-lite] info: {}\n", message).c_str(), stderr);
    if (reporter) reporter->log_tail_push("info", "dns-proxy-lite", std::move(message));
    co_return;
  }
  const std::string chain = end->full_text();
  if (reporter) reporter->record_exit(fmt::format("proxy run exited with error: {}", chain));
  std::string message = fmt::format("proxy exited: {}", chain);
  std::fputs(fmt::format("[dns-proxy-lite] error: {}\n", message).c_str(), stderr);
  if (reporter) reporter->log_tail_push("error", "dns-proxy-lite", std::move(message));
}

}  // namespace quarnel::dns
