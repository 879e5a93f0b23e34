// What the monitors' tests share: a recording event sink, a wait for a
// condition that another thread makes true, and loopback sockets.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "bridge/tests/recording_sink.h"
#include "common/testing/eventually.h"
#include "common/unique_fd.h"

namespace quarnel::monitors::testing {

using bridge::testing::RecordingSink;

using common::testing::eventually;

// A TCP listener on 127.0.0.1 at a port the system chose.
struct LoopbackListener {
  common::UniqueFd fd;
  std::uint16_t port = 0;

  LoopbackListener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd.get(), 16) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len) == 0)
      port = ntohs(at.sin_port);
  }
};

// A port that was free a moment ago on every IPv4 interface.
inline std::uint16_t free_port() {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  socklen_t len = sizeof at;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0)
    return 0;
  return ntohs(at.sin_port);
}

// This machine's first IPv4 address that is not loopback: a stand-in for
// another host, still reached over the loopback interface.
inline std::optional<in_addr> own_external_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<in_addr> found;
  for (auto* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto addr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    if ((ntohl(addr.s_addr) >> 24) != 127) found = addr;
  }
  ::freeifaddrs(list);
  return found;
}

// Connects to 127.0.0.1:port and closes at once; true when it connected.
inline bool knock(std::uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
}

}  // namespace quarnel::monitors::testing
