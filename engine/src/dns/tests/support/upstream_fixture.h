// What the encrypted-upstream tests share: a bootstrap resolver that maps
// test host names to loopback addresses, and sockets that refuse or never
// answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "dns/bootstrap.h"

namespace quarnel::dns::testing {

// Test names resolve to the given addresses; any other name fails as an
// unknown name does. The route probe says both families are routed, so the
// order stays as given.
inline BootstrapOptions test_bootstrap(std::map<std::string, std::vector<std::string>> names) {
  BootstrapOptions o;
  o.lookup = [names](const std::string& host, std::uint16_t) -> common::Result<std::vector<boost::asio::ip::address>> {
    auto it = names.find(host);
    if (it == names.end()) return common::fail("failed to lookup address information: Name or service not known");
    std::vector<boost::asio::ip::address> out;
    for (const auto& a : it->second) out.push_back(boost::asio::ip::make_address(a));
    return out;
  };
  o.has_route = [](bool) { return true; };
  return o;
}

// A loopback port that refuses connections (bound, never listening).
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
};

// A loopback port whose connections are accepted by the kernel but never
// spoken to (listening, never accepting).
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
};

}  // namespace quarnel::dns::testing
