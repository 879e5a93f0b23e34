// Bootstrap pinning of the encrypted upstreams.
//
// An upstream is configured by host name, but while the engine runs the
// machine's DNS settings may point at our own DNS server. A provider that
// asked the operating system for its upstream's address at query time would
// send that lookup into its own server, which waits for the same provider:
// the query deadlocks. So each provider resolves its upstream exactly once,
// when it is built, and afterwards connects only to the addresses found then.
//
// `bootstrap_lookup_upstream` is that one lookup: an address literal is taken
// as it is; a name goes to the operating system's resolver on a thread of its
// own (never on the runtime's workers), under a 5-second limit after which
// the lookup is abandoned and its late result dropped. When exactly one
// address family has a route, its addresses move to the front.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Its inline coroutine overload returns a Task by value.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/result.h"
#include "dns/resolver.h"

namespace quarnel::dns {

struct SocketAddress {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;

  // "192.0.2.1:853", "[2001:db8::1]:853".
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};

// "[a, b]": the address list as log lines show it.
std::string format_socket_addresses(const std::vector<SocketAddress>& addrs);

// The operating system's blocking name resolution of host and port: its
// addresses in its order, or its error.
using HostLookup =
    std::function<common::Result<std::vector<boost::asio::ip::address>>(const std::string& host, std::uint16_t port)>;
common::Result<std::vector<boost::asio::ip::address>> system_host_lookup(const std::string& host, std::uint16_t port);

// True when the operating system has a route for the family (IPv6 when
// `ipv6`) towards a well-known public DNS resolver. Connecting a UDP socket
// only selects a route; nothing is sent.
bool family_has_route(bool ipv6);

// The lookup's collaborators; tests inject a resolver that maps test names to
// loopback and a route probe of their choosing.
struct BootstrapOptions {
  HostLookup lookup = system_host_lookup;
  std::function<bool(bool)> has_route = family_has_route;
  std::chrono::milliseconds timeout{5000};
};

Task<common::Result<std::vector<SocketAddress>>> bootstrap_lookup_upstream(std::string host, std::uint16_t port,
                                                                           BootstrapOptions options);
// Default options: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<common::Result<std::vector<SocketAddress>>> bootstrap_lookup_upstream(std::string host,
                                                                                  std::uint16_t port) {
  return bootstrap_lookup_upstream(std::move(host), port, BootstrapOptions{});
}

// Stable reordering: when exactly one family has a route, its addresses first.
void order_by_route(std::vector<SocketAddress>& addrs, bool v4_routed, bool v6_routed);

}  // namespace quarnel::dns
