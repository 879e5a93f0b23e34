// The monitors' reachability check: one TCP connection with a time limit,
// closed as soon as it is made. Nothing is sent or read.
//
// Addresses are numeric socket addresses ("a.b.c.d:port" or "[v6]:port");
// no name is ever resolved, so a probe cannot be steered to another host
// through a name server.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quarnel::monitors {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // "a.b.c.d:port" or "[v6]:port".
  std::string text() const;
};

// A numeric IPv4 or bracketed IPv6 address with a port; none otherwise.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// Connects within `timeout`; the socket stays non-blocking.
common::Result<common::UniqueFd> connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout);

// Connects within `timeout` and closes at once. The error's message is the
// system's text for the failure ("Connection refused", "connection timed
// out", ...) and its os_code the error number.
common::Result<void> probe_tcp(const SocketAddress& address, std::chrono::milliseconds timeout);

}  // namespace quarnel::monitors
