// Test helper: one TCP connection over loopback, accepted, held open while
// the helper lives. The listener binds 127.0.0.1, or [::] as a dual-stack
// socket (the IPv4 client then shows in the IPv6 tables as ::ffff:127.0.0.1);
// with Mapped the client is an IPv6 socket too, connected to
// ::ffff:127.0.0.1, so both ends are listed as IPv4-mapped IPv6 only.
// Ports are the system's choice. Header-only: only test executables include it.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace quarnel::common::testing {

// Brings the loopback interface up, for a test that has just entered a
// network namespace of its own (where it starts down); true when it is up.
inline bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::snprintf(req.ifr_name, IFNAMSIZ, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

class LoopbackConnection {
 public:
  enum class Listener { Ipv4, DualStack, Mapped };

  explicit LoopbackConnection(Listener kind = Listener::Ipv4) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (kind != Listener::Ipv4) {
      listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int off = 0;
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_addr = in6addr_any;
      socklen_t len = sizeof any;
      if (listener_ < 0 || ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
          ::bind(listener_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(listener_, 1) != 0 ||
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&any), &len) != 0)
        fail("dual-stack listener");
      to.sin_port = any.sin6_port;
    } else {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      socklen_t len = sizeof to;
      if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
          ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&to), &len) != 0)
        fail("listener");
    }
    if (kind == Listener::Mapped) {
      sockaddr_in6 mapped{};
      mapped.sin6_family = AF_INET6;
      mapped.sin6_port = to.sin_port;
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
      client_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client_ < 0 || ::connect(client_, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped) != 0)
        fail("connect");
    } else {
      client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client_ < 0 || ::connect(client_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fail("connect");
    }
    server_ = ::accept(listener_, nullptr, nullptr);
    sockaddr_in6 from{};
    socklen_t len = sizeof from;
    if (server_ < 0 || ::getsockname(client_, reinterpret_cast<sockaddr*>(&from), &len) != 0) fail("accept");
    server_port_ = ntohs(to.sin_port);
    // sin_port and sin6_port sit at the same place.
    client_port_ = ntohs(from.sin6_port);
  }
  ~LoopbackConnection() { close_all(); }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  std::uint16_t server_port() const { return server_port_; }
  std::uint16_t client_port() const { return client_port_; }
  int client_fd() const { return client_; }
  int server_fd() const { return server_; }
  // Closes both ends of the connection (the listener stays).
  void close_connection() {
    for (int* fd : {&server_, &client_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  [[noreturn]] void fail(const char* what) {
    close_all();
    throw std::runtime_error(std::string("loopback connection: ") + what);
  }
  void close_all() {
    for (int* fd : {&server_, &client_, &listener_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  int listener_ = -1, client_ = -1, server_ = -1;
  std::uint16_t server_port_ = 0, client_port_ = 0;
};

}  // namespace quarnel::common::testing
