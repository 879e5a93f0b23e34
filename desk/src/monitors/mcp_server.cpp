#include "monitors/mcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/log.h"
#include "common/thread.h"
#include "common/utf8.h"
#include "monitors/mcp/bearer_auth.h"
#include "monitors/tcp_probe.h"

namespace quarnel::monitors {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string refusal(int status, std::string_view why) {
  const auto answer = mcp_http_error(status, why);
  return write_http_response(answer.status, answer.body);
}
// The answer to a request that was cut, too large or never finished.
std::string bad_request() { return refusal(400, "malformed request"); }
// A body sent chunked: refused on its head, whatever follows.
std::string length_required() { return refusal(411, "a chunked body is not taken"); }

}  // namespace

struct McpServer::Run {
  common::UniqueFd listener;
  common::UniqueFd wake;  // eventfd: written by stop()
  std::shared_ptr<state::SharedShellState> shell;
};

namespace {

void signal_wake(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

std::string peer_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (peer.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  else if (peer.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
  return text;
}

// Ends the connection after the answer: no more writes, and what the client
// sent beyond the request is read away (without waiting), so the close does
// not turn into a reset that could discard the answer on its way.
void finish_connection(int fd) {
  (void)::shutdown(fd, SHUT_WR);
  char sink[2048];
  for (int i = 0; i < 64; ++i)
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
}

}  // namespace

// One connection of the event loop: reading its request, then writing its
// answer. Sockets are non-blocking; nothing here waits.
struct McpServer::Conn {
  common::UniqueFd fd;
  common::ConnectionAdmission::Id id = 0;
  std::string in;
  bool head_known = false;
  std::size_t head_end = 0;
  std::size_t need = 0;
  bool writing = false;
  std::string out;
  std::size_t out_at = 0;
  Clock::time_point read_limit;  // the next byte must come before this
  Clock::time_point deadline;    // the whole request, or the whole answer
};

McpServer::McpServer(McpServerOptions options) : options_(std::move(options)) {}

McpServer::~McpServer() {
  if (running_.load()) stop();
  std::lock_guard lock(control_mu_);
  if (run_) signal_wake(run_->wake.get());
  if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> McpServer::start(std::shared_ptr<state::SharedShellState> shell, std::uint16_t port,
                                                  std::string token) {
  std::lock_guard lock(control_mu_);
  if (running_.load()) return {};
  if (token.empty()) return std::unexpected(std::string("no token in mcp.json — re-enable the local API to generate one"));
  const auto bind_error = [port](int err) {
    return std::unexpected("could not bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
  };
  auto run = std::make_shared<Run>();
  run->shell = std::move(shell);
  run->listener = common::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!run->listener.valid()) return bind_error(errno);
  const int on = 1;
  (void)::setsockopt(run->listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  if (::bind(run->listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(run->listener.get(), 128) != 0)
    return bind_error(errno);
  socklen_t len = sizeof at;
  if (::getsockname(run->listener.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0) return bind_error(errno);
  const std::uint16_t bound = ntohs(at.sin_port);
  run->wake = common::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!run->wake.valid()) return std::unexpected("could not start the mcp-server thread: " + std::string(std::strerror(errno)));

  // The thread of an earlier run has ended (running was clear): collect it.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard token_lock(token_mu_);
    token_ = std::move(token);
  }
  port_.store(bound);
  stop_requested_.store(false);
  running_.store(true);
  run_ = run;
  try {
    thread_ = std::thread([this, run] {
      common::set_thread_name("mcp-server");
      serve(run);
    });
  } catch (const std::system_error& e) {
    running_.store(false);
    run_.reset();
    return std::unexpected("could not start the mcp-server thread: " + std::string(e.what()));
  }
  LOG_INFO(kMcpTarget, "local read-only API listening on 127.0.0.1:{} (token-authenticated)", bound);
  return {};
}

void McpServer::stop() {
  std::lock_guard lock(control_mu_);
  stop_requested_.store(true);
  if (run_) signal_wake(run_->wake.get());
  // The wake-up connection: the thread also notices the request after an accept.
  if (auto address = parse_socket_address("127.0.0.1:" + std::to_string(port_.load())))
    (void)probe_tcp(*address, 500ms);
  for (int i = 0; i < 20 && running_.load(); ++i) std::this_thread::sleep_for(50ms);
  if (!running_.load() && thread_.joinable()) thread_.join();
  LOG_INFO(kMcpTarget, "local read-only API stopped");
}

void McpServer::replace_token(std::string token) {
  std::lock_guard lock(token_mu_);
  token_ = std::move(token);
}

void McpServer::serve(std::shared_ptr<Run> run) {
  common::ConnectionAdmission admission(options_.max_connections, options_.max_connections_per_peer);
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<pollfd> fds;
  const auto drop = [&](std::size_t i) {
    admission.remove(conns[i]->id);
    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (!stop_requested_.load()) {
    // Requests that ran out of time are answered 400; answers that could
    // not be written in time are given up.
    auto now = Clock::now();
    for (std::size_t i = conns.size(); i-- > 0;) {
      Conn& c = *conns[i];
      bool keep = true;
      if (c.writing) {
        keep = now < c.deadline;
      } else if (now >= std::min(c.read_limit, c.deadline)) {
        keep = begin_answer(c, admission, bad_request());
      }
      if (!keep) drop(i);
    }
    fds.clear();
    fds.push_back({run->listener.get(), POLLIN, 0});
    fds.push_back({run->wake.get(), POLLIN, 0});
    auto next = now + 60s;
    for (const auto& c : conns) {
      fds.push_back({c->fd.get(), static_cast<short>(c->writing ? POLLOUT : POLLIN), 0});
      next = std::min(next, c->writing ? c->deadline : std::min(c->read_limit, c->deadline));
    }
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait_ms, 0)));
    if (stop_requested_.load()) break;
    if (r < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(50ms);
      continue;
    }
    // The connections polled are the first conns.size() of this turn; new
    // ones are accepted after them.
    for (std::size_t i = fds.size() - 2; i-- > 0;) {
      // Polled: it has had its chance to show its head and may give way
      // from now on (not before, however many connect meanwhile).
      admission.seen(conns[i]->id, Clock::now());
      if (fds[i + 2].revents == 0) continue;
      Conn& c = *conns[i];
      const bool keep = c.writing ? write_some(c) : read_some(*run, c, admission);
      if (!keep) drop(i);
    }
    if (!(fds[0].revents & POLLIN)) continue;
    now = Clock::now();
    for (int n = 0; n < 32; ++n) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      common::UniqueFd fd(
          ::accept4(run->listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (stop_requested_.load()) break;
      if (!fd.valid()) {
        if (errno == ECONNABORTED || errno == EINTR) continue;
        // Nothing more waiting; out of descriptors: try again after a pause.
        if (errno != EAGAIN && errno != EWOULDBLOCK) std::this_thread::sleep_for(50ms);
        break;
      }
      const auto admitted = admission.admit(peer_text(peer));
      if (!admitted) continue;  // every slot is serving a request: closed at once
      if (admitted->evict) {
        const auto it = std::find_if(conns.begin(), conns.end(), [&](const auto& c) { return c->id == *admitted->evict; });
        if (it != conns.end()) conns.erase(it);
      }
      auto c = std::make_unique<Conn>();
      c->fd = std::move(fd);
      c->id = admitted->id;
      c->read_limit = now + options_.read_timeout;
      c->deadline = now + options_.connection_deadline;
      conns.push_back(std::move(c));
    }
  }
  conns.clear();
  // The port is free before the flag says the server has stopped.
  run->listener.reset();
  running_.store(false);
}

bool McpServer::authorized(std::string_view head) {
  std::string expected;
  {
    std::lock_guard lock(token_mu_);
    if (!token_) return false;
    expected = *token_;
  }
  const bool same = presents_bearer_token(head, expected);
  // The copy of the secret does not linger in freed memory.
  std::fill(expected.begin(), expected.end(), '\0');
  return same;
}

McpHttpAnswer McpServer::answer(Run& run, std::string_view head, std::string_view body, std::string& extra_headers) {
  // A head that is not UTF-8 has no request line and no headers.
  if (!common::valid_utf8(head)) head = {};
  if (!authorized(head)) {
    unauthorized_total_.fetch_add(1);
    extra_headers = "WWW-Authenticate: Bearer\r\n";
    return mcp_http_error(401, "missing or invalid bearer token");
  }
  if (const auto origin = find_header_value(head, "origin"); origin && !is_loopback_origin(*origin))
    return mcp_http_error(403, "origin not allowed");
  const auto [method, path] = parse_request_line(head);
  if (method == "GET") {
    for (const std::string_view section : {"status", "flows", "rules", "intel"}) {
      if (path.size() != 4 + section.size() || !path.starts_with("/v1/") || !path.ends_with(section)) continue;
      auto data = build_mcp_snapshot(section, *run.shell);
      if (!data) return mcp_http_error(500, "snapshot unavailable");
      return {200, std::move(*data)};
    }
    // No event stream is offered on the MCP path: MCP clients expect 405
    // there (and open none), where 404 would read as a missing endpoint.
    if (path == "/mcp") {
      extra_headers = "Allow: POST\r\n";
      return mcp_http_error(405, "GET or POST only");
    }
    return mcp_http_error(404, "unknown path");
  }
  if (method == "POST") {
    if (path == "/mcp") return handle_mcp_rpc(body, *run.shell, options_.version);
    return mcp_http_error(404, "unknown path");
  }
  return mcp_http_error(405, "GET or POST only");
}

bool McpServer::read_some(Run& run, Conn& c, common::ConnectionAdmission& admission) {
  // A few reads per turn at most, so one fast client does not starve the rest.
  for (int reads = 0; reads < 8; ++reads) {
    const std::size_t used = c.in.size();
    c.in.resize(used + kMcpReadChunk);
    const ssize_t n = ::recv(c.fd.get(), c.in.data() + used, kMcpReadChunk, 0);
    if (n < 0 && errno == EINTR) {
      c.in.resize(used);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.in.resize(used);
      return true;
    }
    if (n <= 0) {
      // The end of the stream or an error before the request was whole.
      c.in.resize(used);
      return begin_answer(c, admission, bad_request());
    }
    c.in.resize(used + static_cast<std::size_t>(n));
    c.read_limit = Clock::now() + options_.read_timeout;
    if (!c.head_known) {
      const auto frame = frame_mcp_request(c.in);
      if (frame.state == McpRequestFrame::State::malformed) return begin_answer(c, admission, bad_request());
      if (frame.state == McpRequestFrame::State::chunked) return begin_answer(c, admission, length_required());
      if (frame.state == McpRequestFrame::State::incomplete) continue;
      c.head_known = true;
      c.head_end = frame.head_end;
      c.need = frame.total;
    }
    if (c.in.size() >= c.need) {
      requests_total_.fetch_add(1);
      const std::string_view all(c.in);
      std::string extra;
      const auto a = answer(run, all.substr(0, c.head_end), all.substr(c.head_end + 4), extra);
      return begin_answer(c, admission, write_http_response(a.status, a.body, extra));
    }
  }
  return true;
}

bool McpServer::begin_answer(Conn& c, common::ConnectionAdmission& admission, std::string reply) {
  // Being answered, the connection no longer gives way to new ones; the
  // answer has the send time-out of its own, also after a request the
  // deadline cut: the client learns why.
  admission.set_busy(c.id, true);
  c.writing = true;
  c.in = std::string();
  c.out = std::move(reply);
  c.out_at = 0;
  c.deadline = Clock::now() + options_.read_timeout;
  return write_some(c);
}

bool McpServer::write_some(Conn& c) {
  while (c.out_at < c.out.size()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;  // a failed write is not retried
    c.out_at += static_cast<std::size_t>(n);
  }
  finish_connection(c.fd.get());
  return false;
}

}  // namespace quarnel::monitors