#include "dns/bootstrap.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "common/cross_thread_result.h"

namespace quarnel::dns {

namespace {

namespace asio = boost::asio;
using common::Result;
using AddressList = std::vector<asio::ip::address>;

// The probe targets: the anycast addresses of a well-known public resolver
// (Cloudflare), reachable over both families.
constexpr std::uint8_t kProbeV4[4] = {1, 1, 1, 1};
constexpr std::uint8_t kProbeV6[16] = {0x26, 0x06, 0x47, 0x00, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11};

}  // namespace

std::string SocketAddress::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

std::string format_socket_addresses(const std::vector<SocketAddress>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) out += ", ";
    out += addrs[i].to_string();
  }
  return out + "]";
}

Result<AddressList> system_host_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    const int err = rc == EAI_SYSTEM ? errno : 0;
    return common::fail(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)), err);
  }
  AddressList out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  return out;
}

bool family_has_route(bool ipv6) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (ipv6) {
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(53);
    std::memcpy(&target.sin6_addr, kProbeV6, 16);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
         ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  } else {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(53);
    std::memcpy(&target.sin_addr, kProbeV4, 4);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
         ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  }
  ::close(fd);
  return ok;
}

void order_by_route(std::vector<SocketAddress>& addrs, bool v4_routed, bool v6_routed) {
  if (v4_routed == v6_routed) return;
  std::stable_partition(addrs.begin(), addrs.end(),
                        [v6_first = v6_routed](const SocketAddress& a) { return a.ip.is_v6() == v6_first; });
}

Task<Result<std::vector<SocketAddress>>> bootstrap_lookup_upstream(std::string host, std::uint16_t port,
                                                                   BootstrapOptions options) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec && !(literal.is_v6() && literal.to_v6().scope_id() != 0))
    co_return std::vector<SocketAddress>{{literal, port}};

  const std::string target = fmt::format("{}:{}", host, port);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto slot = common::CrossThreadResult<Result<AddressList>>::create(co_await asio::this_coro::executor);
  // The blocking resolver runs on a thread of its own; a lookup that hangs
  // keeps only that thread, and its late answer is dropped.
  std::thread([slot, lookup = options.lookup, host, port] { slot->deliver(lookup(host, port)); }).detach();

  auto outcome = co_await slot->wait(deadline);
  if (outcome == decltype(slot)::element_type::Outcome::TimedOut)
    co_return common::fail(
        fmt::format("bootstrap lookup of {} timed out — is system DNS already redirected at us?", target));
  if (outcome == decltype(slot)::element_type::Outcome::Cancelled)
    co_return common::fail(fmt::format("bootstrap lookup of {} cancelled", target));
  Result<AddressList> found = slot->take();
  if (!found) co_return common::fail_with(fmt::format("bootstrap lookup of {} failed", target), found.error());
  if (found->empty()) co_return common::fail(fmt::format("bootstrap lookup of {} returned no addresses", target));

  std::vector<SocketAddress> addrs;
  addrs.reserve(found->size());
  for (const auto& ip : *found) addrs.push_back({ip, port});
  order_by_route(addrs, options.has_route(false), options.has_route(true));
  co_return addrs;
}

}  // namespace quarnel::dns
