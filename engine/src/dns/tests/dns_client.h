// A small blocking DNS client for the tests and the benchmark: raw exchanges
// over UDP and TCP with the server on loopback, with receive time-outs so a
// missing reply fails a test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quarnel::dns::testing {

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A loopback socket address of 127.0.0.1 or ::1.
inline sockaddr_storage loopback(bool v6, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

// Whether a UDP or TCP socket can bind `port` on 127.0.0.1 or [::1] right
// now (TCP with SO_REUSEADDR, as the server's listeners bind).
inline bool can_bind(bool udp, bool v6, std::uint16_t port) {
  Socket s(::socket(v6 ? AF_INET6 : AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0));
  int one = 1;
  if (!udp) ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len;
  auto addr = loopback(v6, port, len);
  return ::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

// A UDP socket bound to 127.0.0.1 on a port that UDP on [::1] and TCP on
// both addresses can bind too, at the time of the call: a server that takes
// one port for all four listeners needs them all, and a port the system
// picked for one of them may be in use for another by a test running beside
// this one. The socket holds the port (drop it to hand the port on); port 0
// when 100 tries found none.
struct HeldPort {
  Socket socket;
  std::uint16_t port = 0;
};
inline HeldPort udp_port_free_for_every_listener() {
  for (int tries = 0; tries < 100; ++tries) {
    Socket held(::socket(AF_INET, SOCK_DGRAM, 0));
    socklen_t len;
    auto any = loopback(false, 0, len);
    if (::bind(held.fd(), reinterpret_cast<sockaddr*>(&any), len) != 0) continue;
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    if (::getsockname(held.fd(), reinterpret_cast<sockaddr*>(&bound), &blen) != 0) continue;
    const std::uint16_t port = ntohs(bound.sin_port);
    if (can_bind(true, true, port) && can_bind(false, false, port) && can_bind(false, true, port))
      return {std::move(held), port};
  }
  return {Socket(-1), 0};
}

inline void set_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline Socket udp_socket(bool v6, std::uint16_t port, std::chrono::milliseconds timeout) {
  Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0));
  if (!s.ok()) return s;
  set_timeout(s.fd(), timeout);
  socklen_t len;
  auto addr = loopback(v6, port, len);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return Socket();
  return s;
}

// One datagram out, one back (none on time-out).
inline std::optional<std::vector<std::uint8_t>> udp_exchange(std::uint16_t port, const std::vector<std::uint8_t>& query,
                                                             std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                                             bool v6 = false) {
  Socket s = udp_socket(v6, port, timeout);
  if (!s.ok() || ::send(s.fd(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) return std::nullopt;
  std::vector<std::uint8_t> buf(65536);
  ssize_t n = ::recv(s.fd(), buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

inline Socket tcp_connect(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                          bool v6 = false) {
  Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
  if (!s.ok()) return s;
  set_timeout(s.fd(), timeout);
  socklen_t len;
  auto addr = loopback(v6, port, len);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return Socket();
  return s;
}

// Reads exactly n bytes; false on close, error or time-out.
inline bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// What the server did with a TCP exchange.
struct TcpOutcome {
  std::optional<std::vector<std::uint8_t>> answer;  // the framed answer, if any
  bool closed = false;                              // the server closed (end of stream)
};

// Sends `raw` as is (framing included) and reads one framed answer.
inline TcpOutcome tcp_send_raw(std::uint16_t port, const std::vector<std::uint8_t>& raw,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  TcpOutcome out;
  Socket s = tcp_connect(port, timeout);
  if (!s.ok()) return out;
  if (!raw.empty() && ::send(s.fd(), raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size()))
    return out;
  std::uint8_t len[2];
  ssize_t r = ::recv(s.fd(), len, 1, 0);
  if (r == 0) {
    out.closed = true;
    return out;
  }
  if (r < 0 || !read_exact(s.fd(), len + 1, 1)) return out;
  std::vector<std::uint8_t> body(static_cast<std::size_t>((len[0] << 8) | len[1]));
  if (!read_exact(s.fd(), body.data(), body.size())) return out;
  out.answer = std::move(body);
  std::uint8_t extra;
  out.closed = ::recv(s.fd(), &extra, 1, 0) == 0;
  return out;
}

inline std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& query) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
  out.insert(out.end(), query.begin(), query.end());
  return out;
}

}  // namespace quarnel::dns::testing
