#include "dns/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "common/asio_socket.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/poison_lock.h"
#include "dns/child_tasks.h"
#include "dns/codec.h"
#include "dns/query_log.h"
#include "dns/replies.h"
#include "dns/wire_answer.h"

namespace quarnel::dns {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using common::Error;

constexpr const char* kBootstrapLogTarget = "quarnel_engine::bootstrap";

Error error_from(const boost::system::error_code& ec) { return Error(ec.message(), ec.value()); }

// The tasks of one UDP listener's queries that need the resolver chain, each
// on a strand of its own, so that a stopping listener can cancel them all.
// (Their number is bounded before they get here: see `max_udp_in_flight`.)
class QueryTasks : public std::enable_shared_from_this<QueryTasks> {
 public:
  explicit QueryTasks(asio::any_io_executor pool) : pool_(std::move(pool)) {}

  // False (and `op` dropped unstarted) when stopped.
  bool spawn(asio::awaitable<void> op) {
    auto entry = std::make_shared<Entry>(asio::make_strand(pool_));
    std::uint64_t id;
    {
      auto tasks = tasks_.lock();
      if (tasks->stopped) return false;
      id = tasks->next_id++;
      tasks->live.emplace(id, entry);
    }
    auto self = shared_from_this();
    asio::co_spawn(entry->strand, std::move(op),
                   asio::bind_cancellation_slot(entry->signal.slot(), [self, id, entry](std::exception_ptr) {
                     self->tasks_.lock()->live.erase(id);
                   }));
    return true;
  }

  // Cancels every running task and refuses new ones; each signal is emitted
  // on its task's own strand.
  void stop() {
    auto tasks = tasks_.lock();
    tasks->stopped = true;
    for (auto& [id, entry] : tasks->live)
      asio::post(entry->strand, [entry] { entry->signal.emit(asio::cancellation_type::terminal); });
  }

 private:
  struct Entry {
    explicit Entry(asio::any_io_executor s) : strand(std::move(s)) {}
    asio::any_io_executor strand;
    asio::cancellation_signal signal;
  };

  // The running tasks by number, and whether new ones are refused.
  struct Tasks {
    std::unordered_map<std::uint64_t, std::shared_ptr<Entry>> live;
    std::uint64_t next_id = 0;
    bool stopped = false;
  };

  asio::any_io_executor pool_;
  common::PoisonMutex<Tasks> tasks_;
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

Error errno_error(int err) { return Error(std::system_category().message(err), err); }

// One bound socket of a UDP listener. Its receive thread owns the reading;
// the tasks that resolve misses send their replies through it from the
// runtime's threads. `close` waits for a send in progress, so a late task can
// never write into a descriptor number that was closed and handed out anew.
class UdpSocket {
 public:
  explicit UdpSocket(int fd) : fd_(fd) {}
  ~UdpSocket() { close(); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const noexcept { return fd_; }

  // Wakes the receive thread blocked on this socket, for good. (On an
  // unconnected socket the call reports ENOTCONN but shuts and wakes all the
  // same.)
  void shut_reading() noexcept { (void)::shutdown(fd_, SHUT_RD); }

  // Send errors are ignored: UDP replies are best effort.
  void send_to(std::span<const std::uint8_t> reply, const sockaddr_storage& to, socklen_t to_len) noexcept {
    users_.fetch_add(1);
    if (!closed_.load()) {
      (void)::sendto(fd_, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), to_len);
    }
    users_.fetch_sub(1);
  }

  void close() noexcept {
    if (closed_.exchange(true)) return;
    while (users_.load() != 0) std::this_thread::yield();
    ::close(fd_);
  }

 private:
  int fd_;
  std::atomic<int> users_{0};
  std::atomic<bool> closed_{false};
};

// What the receive threads of one UDP listener share.
struct UdpListenerState {
  std::vector<std::shared_ptr<UdpSocket>> sockets;
  ListenerEnv env;
  std::string addr_text;
  std::shared_ptr<QueryTasks> tasks;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::uint64_t> resets{0};
  // A fatal receive error ends the listener: the first one is kept and the
  // listener's coroutine is woken through `wake`.
  common::PoisonMutex<std::optional<Error>> fatal;
  asio::any_io_executor listener_executor;
  std::shared_ptr<asio::steady_timer> wake;

  void report_fatal(Error error) {
    {
      auto first = fatal.lock();
      if (*first) return;
      *first = std::move(error);
    }
    asio::post(listener_executor, [wake = wake] { wake->cancel(); });
  }
};

// Releases one place among the queries waiting on the resolver.
class InFlightPlace {
 public:
  explicit InFlightPlace(std::shared_ptr<UdpListenerState> state) : state_(std::move(state)) {}
  InFlightPlace(InFlightPlace&& other) noexcept = default;
  InFlightPlace& operator=(InFlightPlace&&) = delete;
  ~InFlightPlace() {
    if (state_) state_->in_flight.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<UdpListenerState> state_;
};

asio::awaitable<void> answer_udp_query(Bytes query, sockaddr_storage sender, socklen_t sender_len,
                                       std::shared_ptr<DnsQueryHandler> handler, std::shared_ptr<UdpSocket> socket,
                                       [[maybe_unused]] InFlightPlace place) {
  auto result = co_await handler->handle(query);
  std::optional<Bytes> reply;
  if (!result) {
    reply = build_servfail_reply(query);
  } else if (result->size() <= kMaxUdpAnswer) {
    reply = std::move(*result);
  } else {
    reply = build_truncated_reply(query);
  }
  if (reply) socket->send_to(*reply, sender, sender_len);
}

// The receive loop of one thread over its own socket: batches in, answers
// what it can at once, hands the rest to the runtime, batches out. All
// buffers are made once, when the thread starts.
class UdpReceiveLoop {
 public:
  static constexpr std::size_t kBatch = kUdpBatch;

  UdpReceiveLoop(std::shared_ptr<UdpListenerState> state, std::size_t index)
      : state_(std::move(state)),
        socket_(state_->sockets[index]),
        options_(*state_->env.options),
        ring_(std::make_shared<QueryLogRing>(options_.handler.is_blocklisted)),
        registration_(options_.handler.query_log, ring_),
        responder_(options_.inline_responder ? options_.inline_responder->open_session() : nullptr),
        buffers_(std::make_unique<Buffers>()) {
    for (std::size_t i = 0; i < kBatch; ++i) buffers_->in_iov[i] = iovec{buffers_->in[i].data(), buffers_->in[i].size()};
  }

  // Blocks in the receive call until datagrams come; a stopping listener
  // sets `stopping` and shuts the socket's reading side, which wakes it.
  void run() {
    Buffers& b = *buffers_;
    for (;;) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        msghdr& h = b.in_msgs[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &b.from[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &b.in_iov[i];
        h.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(socket_->fd(), b.in_msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
      if (state_->stopping.load(std::memory_order_acquire)) return;
      if (got < 0) {
        const int err = errno;
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
        if (err == ECONNRESET || err == ECONNABORTED || err == ECONNREFUSED) {
          const std::uint64_t before = state_->resets.fetch_add(1, std::memory_order_relaxed);
          if (log_recv_reset(before))
            LOG_DEBUG(kProxyLogTarget,
                      "UDP recv reset (a client abandoned its query) — ignoring, listener stays up addr={} count={}",
                      state_->addr_text, before + 1);
          continue;
        }
        state_->report_fatal(errno_error(err).wrap("UDP DNS listener recv_from failed"));
        return;
      }
      serve_batch(static_cast<std::size_t>(got));
    }
  }

 private:
  struct Buffers {
    // Each reply is written over its query and sent from there (the query
    // is read before the reply overwrites it, and a query handed on is
    // copied out first): no second set of buffers for the cache to keep
    // and the kernel to read from.
    std::array<std::array<std::uint8_t, kUdpReceiveBuffer>, kBatch> in;
    std::array<sockaddr_storage, kBatch> from;
    std::array<iovec, kBatch> in_iov;
    std::array<iovec, kBatch> out_iov;
    std::array<mmsghdr, kBatch> in_msgs;
    std::array<mmsghdr, kBatch> out_msgs;
    // The batch's simple queries, parsed once: `view_of[i]` is datagram i's
    // place in `views` (and in `hashes`, its cache key hash), or kNoView.
    std::array<QueryView, kBatch> views;
    std::array<std::size_t, kBatch> hashes;
    std::array<std::uint8_t, kBatch> view_of;
    // The datagrams of the batch that go to the handler, by index.
    std::array<std::uint8_t, kBatch> handed_on;
  };
  static constexpr std::uint8_t kNoView = 0xFF;
  static_assert(kBatch < kNoView);

  // Parses the batch's simple queries: `view_of[i]` says where datagram i's
  // view is; the number of views.
  std::size_t parse_views(std::size_t count) {
    Buffers& b = *buffers_;
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      b.view_of[i] = kNoView;
      if (auto view = view_simple_query({b.in[i].data(), b.in_msgs[i].msg_len})) {
        b.view_of[i] = static_cast<std::uint8_t>(n);
        b.views[n++] = *view;
      }
    }
    return n;
  }

  void serve_batch(std::size_t count) {
    Buffers& b = *buffers_;
    const std::int64_t now_ns = options_.inline_cache ? options_.inline_cache->now_ns() : 0;
    const std::int64_t wall = options_.handler.clock->wall_ms();
    wall_ms_ = wall < 0 ? 0 : static_cast<std::uint64_t>(wall);
    std::size_t replies = 0;
    std::size_t handed_on = 0;
    std::uint64_t inline_answers = 0;
    const std::size_t views = parse_views(count);
    {
      // What the batch shares with the other threads is held for its
      // answers only, never while this thread waits for datagrams or hands
      // queries on: the responder's sets, and one read hold on the cache,
      // under which every lookup of the batch has its memory fetched before
      // the first is made, so that their waits overlap.
      struct BatchHold {
        InlineResponder::Session* session;
        explicit BatchHold(InlineResponder::Session* s) : session(s) {
          if (session) session->begin_batch();
        }
        ~BatchHold() {
          if (session) session->end_batch();
        }
      } hold(responder_.get());
      std::optional<ResponseCache::InlineBatch> cache;
      if (options_.inline_cache) {
        cache.emplace(*options_.inline_cache);
        cache->prefetch({b.views.data(), views}, {b.hashes.data(), views});
      }
      ResponseCache::InlineBatch* lookups = cache ? &*cache : nullptr;
      for (std::size_t i = 0; i < count; ++i) {
        const std::span<const std::uint8_t> query(b.in[i].data(), b.in_msgs[i].msg_len);
        const std::span<std::uint8_t> out(b.in[i]);
        std::size_t length = 0;
        switch (classify_query(query)) {
          case QueryDisposition::Drop: continue;
          case QueryDisposition::NotImp: length = write_notimp_reply(query, out); break;
          case QueryDisposition::Handle:
            length = answer_inline(lookups, query, b.view_of[i], out, now_ns);
            if (length == 0) {
              b.handed_on[handed_on++] = static_cast<std::uint8_t>(i);
              continue;
            }
            ++inline_answers;
            break;
        }
        if (length == 0) continue;
        msghdr& h = b.out_msgs[replies].msg_hdr;
        h = msghdr{};
        h.msg_name = &b.from[i];
        h.msg_namelen = b.in_msgs[i].msg_hdr.msg_namelen;
        b.out_iov[replies] = iovec{b.in[i].data(), length};
        h.msg_iov = &b.out_iov[replies];
        h.msg_iovlen = 1;
        ++replies;
      }
    }
    if (inline_answers != 0) options_.stats->udp_inline_answers.add(inline_answers);
    send_replies(replies);
    for (std::size_t k = 0; k < handed_on; ++k) {
      const std::size_t i = b.handed_on[k];
      forward({b.in[i].data(), b.in_msgs[i].msg_len}, b.from[i], b.in_msgs[i].msg_hdr.msg_namelen);
    }
  }

  // The reply made in the loop, or 0 when the query needs the handler.
  // `at`: the query's place among the batch's parsed views (kNoView: not a
  // simple query).
  std::size_t answer_inline(ResponseCache::InlineBatch* lookups, std::span<const std::uint8_t> query, std::uint8_t at,
                            std::span<std::uint8_t> out, std::int64_t now_ns) {
    if ((!lookups && !responder_) || at == kNoView) return 0;
    const QueryView* view = &buffers_->views[at];
    const std::span<std::uint8_t> udp_out = out.first(kMaxUdpAnswer);
    if (responder_) {
      std::size_t length = 0;
      switch (responder_->answer_inline(*view, udp_out, length)) {
        case InlineResponder::Verdict::Answered:
          if (length < kHeaderLength || length > udp_out.size()) return 0;
          ring_->record(view->name_wire(), view->qtype, static_cast<ResponseCode>(out[3] & 0x0F), true, wall_ms_);
          return length;
        case InlineResponder::Verdict::Resolve: return 0;
        case InlineResponder::Verdict::Pass: break;
      }
    }
    if (!lookups) return 0;
    const auto hit = lookups->answer(*view, buffers_->hashes[at], now_ns, udp_out);
    if (!hit) return 0;
    ring_->record(view->name_wire(), view->qtype, hit->rcode, false, wall_ms_);
    if (hit->size <= kMaxUdpAnswer) return hit->size;
    return write_truncated_reply(query, out);
  }

  // A query for the handler, as a task of its own, while there is room.
  void forward(std::span<const std::uint8_t> query, const sockaddr_storage& from, socklen_t from_len) {
    const std::size_t before = state_->in_flight.fetch_add(1, std::memory_order_relaxed);
    InFlightPlace place(state_);
    if (before >= options_.max_udp_in_flight) {
      const std::uint64_t dropped = options_.stats->udp_dropped.fetch_add(1, std::memory_order_relaxed);
      if (dropped % 4096 == 0)
        LOG_WARN(kProxyLogTarget,
                 "UDP DNS queries dropped: {} already waiting on the resolvers addr={} dropped={}",
                 options_.max_udp_in_flight, state_->addr_text, dropped + 1);
      return;
    }
    options_.stats->udp_resolved.fetch_add(1, std::memory_order_relaxed);
    state_->tasks->spawn(answer_udp_query(Bytes(query.begin(), query.end()), from, from_len, state_->env.handler,
                                          socket_, std::move(place)));
  }

  void send_replies(std::size_t count) {
    Buffers& b = *buffers_;
    std::size_t sent = 0;
    while (sent < count) {
      const int n = ::sendmmsg(socket_->fd(), b.out_msgs.data() + sent, static_cast<unsigned>(count - sent),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;  // the send buffer is full: these replies are lost, as UDP allows
      } else {
        ++sent;  // this one reply failed (its address, say): skip it, send the rest
      }
    }
  }

  std::shared_ptr<UdpListenerState> state_;
  std::shared_ptr<UdpSocket> socket_;
  const DnsServerOptions& options_;
  std::shared_ptr<QueryLogRing> ring_;
  QueryLogRegistration registration_;
  std::unique_ptr<InlineResponder::Session> responder_;
  std::unique_ptr<Buffers> buffers_;
  std::uint64_t wall_ms_ = 0;
};

// Binds `count` sockets to `address`, sharing the port when more than one.
// A `reserved` socket, already bound there, becomes the first of them.
common::Result<std::vector<std::shared_ptr<UdpSocket>>> bind_udp_sockets(const udp::endpoint& address,
                                                                        std::size_t count, int receive_buffer,
                                                                        common::UniqueFd reserved) {
  std::vector<std::shared_ptr<UdpSocket>> sockets;
  udp::endpoint bound = address;
  for (std::size_t i = 0; i < count; ++i) {
    const bool taken_over = i == 0 && reserved.valid();
    // Blocking: the receive thread waits in recvmmsg; every send says MSG_DONTWAIT.
    const int fd = taken_over ? reserved.release() : ::socket(address.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_error(errno));
    auto socket = std::make_shared<UdpSocket>(fd);
    if (const int err = apply_udp_listener_options(fd, address.protocol().family(), receive_buffer, count > 1))
      return std::unexpected(errno_error(err));
    if (!taken_over && ::bind(fd, bound.data(), static_cast<socklen_t>(bound.size())) != 0)
      return std::unexpected(errno_error(errno));
    if (i == 0) {
      // With port 0 the system picked one: the other sockets join it.
      sockaddr_storage local{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::unexpected(errno_error(errno));
      std::memcpy(bound.data(), &local, std::min<std::size_t>(len, sizeof(local)));
    }
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

asio::awaitable<ListenerEnd> run_udp_dns_listener(udp::endpoint address, ListenerEnv env) {
  const std::uint16_t port = address.port();
  if (auto conflict = port53_conflict(port, env)) co_return *conflict;
  const std::size_t threads = std::max<std::size_t>(1, env.options->udp_threads);
  common::UniqueFd reserved;
  if (address.address().is_v4() && address.address().to_v4().is_loopback() && env.options->reserved_udp_v4)
    reserved = std::move(*env.options->reserved_udp_v4);
  auto sockets = bind_udp_sockets(address, threads, env.options->udp_receive_buffer_bytes, std::move(reserved));
  if (!sockets) {
    co_return std::move(sockets.error())
        .wrap(port == 53 ? "UDP bind on port 53 failed — another service (e.g. Windows DNS Server role) may already "
                           "be listening on this port"
                         : "UDP bind failed");
  }
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<UdpListenerState>();
  state->sockets = std::move(*sockets);
  state->env = env;
  state->addr_text = endpoint_text(address.address(), port);
  state->tasks = std::make_shared<QueryTasks>(env.pool);
  state->listener_executor = executor;
  state->wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  std::vector<std::unique_ptr<UdpReceiveLoop>> loops;  // outlive their threads (joined below)
  std::vector<std::thread> receivers;
  struct StopOnExit {
    std::shared_ptr<UdpListenerState> state;
    std::vector<std::thread>& receivers;
    ~StopOnExit() {
      state->stopping.store(true, std::memory_order_release);
      for (auto& socket : state->sockets) socket->shut_reading();
      for (auto& t : receivers) t.join();
      state->tasks->stop();
      for (auto& socket : state->sockets) socket->close();
    }
  } stop_on_exit{state, receivers};
  // Every buffer is made here, before the listener reports that it listens.
  for (std::size_t i = 0; i < state->sockets.size(); ++i) loops.push_back(std::make_unique<UdpReceiveLoop>(state, i));
  for (auto& loop : loops) {
    receivers.emplace_back([loop = loop.get()] {
      common::set_thread_name("quarnel-dns-udp");
      loop->run();
    });
  }
  if (env.options->on_listening) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(state->sockets[0]->fd(), reinterpret_cast<sockaddr*>(&local), &len);
    udp::endpoint bound;
    std::memcpy(bound.data(), &local, std::min<std::size_t>(len, sizeof(local)));
    env.options->on_listening("udp", address.address().to_string(), bound.port());
  }

  co_await state->wake->async_wait(asio::as_tuple(asio::use_awaitable));
  auto fatal = state->fatal.lock();
  if (std::optional<Error>& first = *fatal) co_return std::move(*first);
  co_return std::nullopt;  // cancelled
}

// ---- TCP ----------------------------------------------------------------

// The open connections of one TCP listener, each on a strand of its own, with
// how long each has been waiting for its query, so that at the cap the one
// idle the longest makes room for the newcomer.
class TcpConnections : public std::enable_shared_from_this<TcpConnections> {
 public:
  struct Conn {
    Conn(asio::any_io_executor s, std::shared_ptr<tcp::socket> sock) : strand(std::move(s)), socket(std::move(sock)) {}
    asio::any_io_executor strand;
    std::shared_ptr<tcp::socket> socket;
    asio::cancellation_signal signal;
    std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
    bool waiting = true;    // still waiting for its query (under the mutex)
    bool evicted = false;   // closed to make room (under the mutex)
  };

  TcpConnections(asio::any_io_executor pool, std::shared_ptr<DnsServerStats> stats)
      : pool_(std::move(pool)), stats_(std::move(stats)) {}

  // Starts `make(conn)` for the accepted socket. At `cap` open connections
  // the longest-idle one is closed first; false (and the socket closed) when
  // every open one is busy.
  template <typename Make>
  bool open(tcp::socket accepted, std::size_t cap, Make&& make) {
    auto conn = std::make_shared<Conn>(asio::make_strand(pool_), std::make_shared<tcp::socket>(std::move(accepted)));
    std::uint64_t id;
    {
      auto open = conns_.lock();
      if (open->stopped) return false;
      if (open->live.size() - open->evicting >= cap && !evict_longest_idle(*open)) {
        boost::system::error_code ignored;
        conn->socket->close(ignored);
        return false;
      }
      id = open->next_id++;
      open->live.emplace(id, conn);
    }
    stats_->tcp_accepted.fetch_add(1, std::memory_order_relaxed);
    auto self = shared_from_this();
    asio::co_spawn(conn->strand, make(conn),
                   asio::bind_cancellation_slot(conn->signal.slot(), [self, id](std::exception_ptr) {
                     auto open = self->conns_.lock();
                     auto it = open->live.find(id);
                     if (it == open->live.end()) return;
                     if (it->second->evicted) --open->evicting;
                     open->live.erase(it);
                   }));
    return true;
  }

  // The connection has its query: it is no longer idle.
  void mark_busy(Conn& conn) {
    auto open = conns_.lock();
    conn.waiting = false;
  }

  void stop() {
    auto open = conns_.lock();
    open->stopped = true;
    for (auto& [id, conn] : open->live)
      asio::post(conn->strand, [conn] { conn->signal.emit(asio::cancellation_type::terminal); });
  }

 private:
  // The open connections by number; the lock also guards each one's
  // `waiting` and `evicted`.
  struct Open {
    std::unordered_map<std::uint64_t, std::shared_ptr<TcpConnections::Conn>> live;
    std::size_t evicting = 0;
    std::uint64_t next_id = 0;
    bool stopped = false;
  };

  // With `open` held.
  bool evict_longest_idle(Open& open) {
    std::shared_ptr<Conn> oldest;
    for (auto& [id, conn] : open.live) {
      if (!conn->waiting || conn->evicted) continue;
      if (!oldest || conn->idle_since < oldest->idle_since) oldest = conn;
    }
    if (!oldest) return false;
    oldest->evicted = true;
    ++open.evicting;
    stats_->tcp_evicted.fetch_add(1, std::memory_order_relaxed);
    asio::post(oldest->strand, [oldest] {
      boost::system::error_code ignored;
      oldest->socket->close(ignored);
    });
    return true;
  }

  asio::any_io_executor pool_;
  std::shared_ptr<DnsServerStats> stats_;
  common::PoisonMutex<Open> conns_;
};

asio::awaitable<void> write_tcp_reply(std::shared_ptr<tcp::socket> socket, const Bytes& reply) {
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(reply.size() >> 8), static_cast<std::uint8_t>(reply.size())};
  std::array<asio::const_buffer, 2> out = {asio::buffer(length), asio::buffer(reply)};
  co_await asio::async_write(*socket, out, asio::as_tuple(asio::use_awaitable));  // write errors are ignored
}

asio::awaitable<void> handle_tcp_dns_connection(std::shared_ptr<TcpConnections::Conn> conn,
                                                std::shared_ptr<TcpConnections> connections,
                                                std::shared_ptr<DnsQueryHandler> handler,
                                                std::chrono::milliseconds idle_timeout) {
  auto socket = conn->socket;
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
  connections->mark_busy(*conn);

  std::optional<Bytes> reply;
  switch (classify_query(query)) {
    case QueryDisposition::Drop:
      if (query.size() >= kHeaderLength) co_return;  // a response: closed without a reply
      break;  // too short: the handler's parse error, then silence
    case QueryDisposition::NotImp: {
      Bytes notimp(kHeaderLength);
      write_notimp_reply(query, notimp);
      reply = std::move(notimp);
      break;
    }
    case QueryDisposition::Handle: break;
  }
  if (!reply) {
    auto result = co_await handler->handle(query);
    reply = result ? std::optional<Bytes>(std::move(*result)) : build_servfail_reply(query);
  }
  if (!reply || reply->size() > kMaxMessageLength) co_return;
  arm_idle();
  co_await write_tcp_reply(socket, *reply);
  idle.cancel();
}

asio::awaitable<ListenerEnd> run_tcp_dns_listener(tcp::endpoint address, ListenerEnv env) {
  const std::uint16_t port = address.port();
  if (auto conflict = port53_conflict(port, env)) co_return *conflict;
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Close-on-exec from the start, so no child process the engine starts
  // meanwhile inherits the listening port.
  common::open_cloexec(acceptor, address.protocol(), ec);
  // Lets a restarted server bind while connections of the old one linger in
  // TIME_WAIT; on Linux it never lets two listeners share the port.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    co_return error_from(ec).wrap(port == 53 ? "TCP bind on port 53 failed — another service (e.g. Windows DNS Server "
                                               "role) may already be listening on this port"
                                             : "TCP bind failed");
  }
  if (env.options->on_listening) {
    auto local = acceptor.local_endpoint(ec);
    env.options->on_listening("tcp", address.address().to_string(), local.port());
  }
  auto connections = std::make_shared<TcpConnections>(env.pool, env.options->stats);
  struct StopOnExit {
    tcp::acceptor& acceptor;
    std::shared_ptr<TcpConnections> connections;
    ~StopOnExit() {
      connections->stop();
      boost::system::error_code ignored;
      acceptor.close(ignored);
    }
  } stop_on_exit{acceptor, connections};

  std::uint64_t refused = 0;
  for (;;) {
    // Readiness, then accept4 with close-on-exec (the acceptor's own accept
    // would leave the connection inheritable).
    auto [aec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (aec == asio::error::operation_aborted) co_return std::nullopt;
    if (aec) co_return error_from(aec);
    const int accepted = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      co_return errno_error(err);
    }
    tcp::socket socket(executor);
    socket.assign(address.protocol(), accepted, ec);
    if (ec) {
      ::close(accepted);
      continue;
    }
    const bool opened = connections->open(std::move(socket), env.options->max_tcp_connections,
                                          [&](std::shared_ptr<TcpConnections::Conn> conn) {
                                            return handle_tcp_dns_connection(std::move(conn), connections,
                                                                             env.handler,
                                                                             env.options->tcp_idle_timeout);
                                          });
    if (!opened && refused++ % 256 == 0)
      LOG_DEBUG(kProxyLogTarget, "TCP DNS connection refused: {} connections already open and busy addr={}",
                env.options->max_tcp_connections, endpoint_text(address.address(), port));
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

int apply_udp_listener_options(int fd, int family, int receive_buffer_bytes, bool shared_port) noexcept {
  // Asks for the receive buffer; a privileged process may go past the
  // system's limit. Best effort: the default buffer still works.
  if (receive_buffer_bytes > 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer_bytes, sizeof receive_buffer_bytes) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
  if (family == AF_INET) {
    // Replies leave with DF set and the path MTU ignored (the server
    // listens on loopback, whose MTU no UDP reply reaches): without DF the
    // system draws every reply's IP ID from one counter per destination, a
    // cache line that all the receive threads would write for every reply.
    // Best effort.
    const int probe = IP_PMTUDISC_PROBE;
    (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  }
  const int one = 1;
  // (On Linux a socket bound without it may still open its port to the
  // others afterwards: the group forms when the second one binds.)
  if (shared_port && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return errno;
  return 0;
}

common::Result<common::UniqueFd> reserve_udp_port(std::uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(errno_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return std::unexpected(errno_error(errno));
  return fd;
}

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
  // The whole chain: "DNS tcp transport … failed" alone does not say that
  // the port is taken, or by what failure.
  LOG_ERROR(kBootstrapLogTarget, "DNS proxy exited: {}", end->full_text());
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
