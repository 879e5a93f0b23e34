// The local DNS server: listeners on 127.0.0.1 and [::1] at one port, over
// UDP and TCP, that hand every query as raw bytes to the query handler.
//
// The server owns no resolving logic. It frames (a two-byte big-endian length
// on TCP, one query per connection), makes up the replies the transports need
// (SERVFAIL when the handler fails, a truncated reply when an answer exceeds
// 512 bytes on UDP), and runs one task per query that needs resolving, so a
// slow query never holds up another. `serve_dns` runs the four listeners and
// ends, with an error, when the first IPv4 listener ends; the IPv6 listeners
// only warn when [::1] is not usable.
//
// UDP is the hot path. Each UDP listener binds one socket per receive thread
// (SO_REUSEPORT, so the kernel spreads clients over them) and every thread
// receives and sends in batches (recvmmsg/sendmmsg) through buffers it
// reuses. A cached name is answered inside that loop from the answer's stored
// wire bytes (see response_cache.h and wire_answer.h), with no allocation;
// the block lists get the same treatment through `InlineResponder`. Only the
// rest becomes a task on the runtime, and at most `max_udp_in_flight` of
// those run at once: beyond that a query is dropped and counted, so a flood
// of names that need the upstreams cannot exhaust memory, and cached names
// keep being answered through it. Responses (QR set) are dropped unanswered
// and other opcodes than QUERY get NOTIMP, on both transports, without
// reaching the resolvers.
//
// All four listeners, and the queries and connections they started, belong to
// the one `serve_dns` operation: when it ends or is cancelled, every one of
// them stops and its socket is closed, so a restarted server can bind the
// same port at once. A TCP connection must deliver its query (and take its
// answer) within an idle time-out, and the number of open connections is
// capped; at the cap the connection idle the longest is closed to make room,
// so idle local sockets cannot lock TCP clients out.
//
// `start_dns_server` is the engine's task and `run_lite_dns_server` the
// desktop's lite proxy's; both run `serve_dns` until it ends or their token
// is cancelled, and differ only in how they report the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Its inline coroutine overloads return Tasks by value.
#include <boost/asio/awaitable.hpp>

#include "common/cancel.h"
#include "common/result.h"
#include "common/striped.h"
#include "common/unique_fd.h"
#include "dns/inline_responder.h"
#include "dns/query_handler.h"
#include "dns/resolver.h"
#include "dns/response_cache.h"
#include "os/process.h"

namespace quarnel::dns {

inline constexpr std::size_t kMaxUdpAnswer = 512;
inline constexpr std::size_t kUdpReceiveBuffer = 2048;
// Datagrams each UDP receive thread takes (and replies it sends) per system call.
inline constexpr std::size_t kUdpBatch = 64;

// The options every UDP listener socket gets before it binds: `receive_buffer_bytes`
// of receive buffer (best effort), replies sent with DF and no path-MTU state
// on IPv4, and the port shared (SO_REUSEPORT) when `shared_port`. Returns 0 or
// the errno of the option that failed. Exposed so that the benchmarks' bare echo
// server measures the kernel with exactly the sockets the DNS server uses.
int apply_udp_listener_options(int fd, int family, int receive_buffer_bytes, bool shared_port) noexcept;

// Returned by `check_dns_server_role` (235 bytes).
inline constexpr std::string_view kDnsServerRoleConflict =
    "Windows DNS Server role is running and owns port 53. Quarnel cannot start its DNS proxy on the same port. "
    "Either stop the DNS Server service (services.msc → DNS Server → Stop) or configure Quarnel to use a different "
    "DNS proxy port.";

// What the server counts while it runs; read at any time. The receive
// threads' own count is striped, so that they never write one cache line.
struct DnsServerStats {
  common::StripedCounter<> udp_inline_answers;       // cache (and block-list) answers made in the receive loop
  std::atomic<std::uint64_t> udp_resolved{0};        // queries handed to the handler
  std::atomic<std::uint64_t> udp_dropped{0};         // queries dropped: too many already waiting on the resolver
  std::atomic<std::uint64_t> tcp_evicted{0};         // idle connections closed to make room at the cap
  std::atomic<std::uint64_t> tcp_accepted{0};        // connections taken in (and timed from then on)
};

struct DnsServerOptions {
  // Receive threads of each UDP listener, each with a socket of its own.
  std::size_t udp_threads = 2;
  // UDP queries waiting on the resolver chain at once, per listener; more are dropped.
  std::size_t max_udp_in_flight = 1024;
  // Receive buffer of each UDP socket, so a burst that arrives while its
  // thread is not running is queued rather than lost (the system's limit
  // applies unless the process may raise it).
  int udp_receive_buffer_bytes = 1 << 20;
  // Answers cached names in the receive loop. The resolver chain's cache (the
  // registry's); unset, every query goes through the handler.
  std::shared_ptr<ResponseCache> inline_cache;
  // Answers before the cache in the receive loop: the block lists' seam (see
  // inline_responder.h). Required whenever the chain applies block lists and
  // `inline_cache` is set.
  std::shared_ptr<InlineResponder> inline_responder;
  std::shared_ptr<DnsServerStats> stats = std::make_shared<DnsServerStats>();
  // A TCP client must send its whole query, and later take the whole answer,
  // within this time; a connection idle longer is closed without a reply.
  std::chrono::milliseconds tcp_idle_timeout{10'000};
  // Open TCP connections at most. A connection accepted at the cap takes the
  // place of the one idle longest (waiting for its query); when every one is
  // busy resolving, the new one is closed at once.
  std::size_t max_tcp_connections = 128;
  QueryHandlerOptions handler;
  // Runs `sc query DNS` for the port-53 conflict check; the real runner when unset.
  std::shared_ptr<os::ProcessRunner> process_runner;
  // A UDP socket already bound to 127.0.0.1 at the server's port (the
  // engine's port test, `reserve_udp_port`): the IPv4 UDP listener takes it
  // as its first socket instead of binding one, so nothing can take the port
  // between the test and the listener, and the test cannot hold the port
  // against the listener. The first listener to run takes it; unused, it is
  // closed with the options.
  std::shared_ptr<common::UniqueFd> reserved_udp_v4;
  // Told each listener's transport ("udp" or "tcp") and bound address once it
  // listens; tests that bind port 0 learn the ports here.
  std::function<void(std::string_view transport, std::string_view ip, std::uint16_t port)> on_listening;
};

// Binds a UDP socket (close-on-exec) on 127.0.0.1 at `port`: the test that
// the port is free, whose socket the server then takes over
// (`DnsServerOptions::reserved_udp_v4`).
common::Result<common::UniqueFd> reserve_udp_port(std::uint16_t port);

// The conflict message when the Windows DNS Server service is running, else
// none (also when `sc` cannot be run at all, as on Linux).
std::optional<std::string> check_dns_server_role(os::ProcessRunner& runner);

// Start on the runtime's executor (not a strand): per-query tasks then spread
// over its threads. Never succeeds; the error says which IPv4 transport ended
// and how ("DNS udp transport on 127.0.0.1:53 failed" ...).
Task<common::Error> serve_dns(std::shared_ptr<DnsResolver> resolver, std::uint16_t port, DnsServerOptions options);
// Default options: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<common::Error> serve_dns(std::shared_ptr<DnsResolver> resolver, std::uint16_t port) {
  return serve_dns(std::move(resolver), port, DnsServerOptions{});
}

// The engine's task: clears `dns_proxy_ok` and logs "DNS proxy exited: {}"
// when the server ends with an error; ends quietly when `cancel` fires.
Task<void> start_dns_server(std::shared_ptr<DnsResolver> resolver, common::CancellationToken cancel,
                            std::shared_ptr<std::atomic<bool>> dns_proxy_ok, std::uint16_t port,
                            DnsServerOptions options);
// Default options: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<void> start_dns_server(std::shared_ptr<DnsResolver> resolver, common::CancellationToken cancel,
                                   std::shared_ptr<std::atomic<bool>> dns_proxy_ok, std::uint16_t port) {
  return start_dns_server(std::move(resolver), std::move(cancel), std::move(dns_proxy_ok), port, DnsServerOptions{});
}

// Where the lite DNS proxy reports. The desktop's status cell and log tail
// plug in here.
class LiteProxyReporter {
 public:
  virtual ~LiteProxyReporter() = default;
  // Under the status cell's lock (skipped when it is poisoned): `active` =
  // false and `last_error` = the text.
  virtual void record_exit(std::string last_error) = 0;
  virtual void log_tail_push(std::string_view level, std::string_view target, std::string message) = 0;
};

// The lite proxy's task, run to completion on the proxy's own runtime.
Task<void> run_lite_dns_server(std::shared_ptr<DnsResolver> resolver, common::CancellationToken shutdown,
                               std::uint16_t port, std::shared_ptr<LiteProxyReporter> reporter,
                               DnsServerOptions options);
// Default options: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<void> run_lite_dns_server(std::shared_ptr<DnsResolver> resolver, common::CancellationToken shutdown,
                                      std::uint16_t port, std::shared_ptr<LiteProxyReporter> reporter) {
  return run_lite_dns_server(std::move(resolver), std::move(shutdown), port, std::move(reporter), DnsServerOptions{});
}

// Whether the n-th connection-reset receive error (counted from 0 before the
// increment) is logged: the 1st, the 256th, the 512th ...
constexpr bool log_recv_reset(std::uint64_t count_before) { return count_before == 0 || count_before % 256 == 255; }

}  // namespace quarnel::dns
