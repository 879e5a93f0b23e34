#include "monitors/tcp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/unique_fd.h"

namespace quarnel::monitors {

namespace {

std::optional<std::uint16_t> parse_probe_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

common::Result<void> probe_failure(int error) {
  if (error == ETIMEDOUT) return common::fail("connection timed out", ETIMEDOUT);
  return common::fail(std::strerror(error), error);
}

}  // namespace

std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  std::string text(1, '[');
  text += host;
  text += "]:";
  text += std::to_string(ntohs(v6->sin6_port));
  return text;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(1, close - 1));
    const auto port = parse_probe_port(text.substr(close + 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port = parse_probe_port(text.substr(colon + 1));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (!port || ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  out.length = sizeof(sockaddr_in);
  return out;
}

common::Result<common::UniqueFd> connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout) {
  common::UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(probe_failure(errno).error());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return fd;
  if (errno != EINPROGRESS) return std::unexpected(probe_failure(errno).error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(probe_failure(ETIMEDOUT).error());
    pollfd p{fd.get(), POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(probe_failure(errno).error());
    if (r == 0) return std::unexpected(probe_failure(ETIMEDOUT).error());
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return std::unexpected(probe_failure(errno).error());
    if (error != 0) return std::unexpected(probe_failure(error).error());
    return fd;
  }
}

common::Result<void> probe_tcp(const SocketAddress& address, std::chrono::milliseconds timeout) {
  auto fd = connect_tcp(address, timeout);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return {};
}

}  // namespace quarnel::monitors
