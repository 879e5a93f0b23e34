// Self-tests of the local DNS listeners.
//
// Before the engine points the machine's DNS at its own server, and on every
// tick of the tasks that keep that pin healthy, it proves that the server
// really answers: a pin on a dead listener would leave the machine without
// name resolution. A probe asks for a name that exists nowhere and is never
// cached (a process-wide counter and the wall clock's nanoseconds under a
// public zone), so any NOERROR or NXDOMAIN answer proves the query went
// through the server to an upstream. A base zone the block list holds would be
// answered locally, proving nothing, so it is skipped.
//
// `dns_listener_self_test` probes 127.0.0.1 first (with retries), then [::1]
// once, and says which families answer. `dns_socket_self_test` is the lighter
// check used for other resolvers (a VPN adapter's, the IPv6 loopback
// listener): any datagram from the target's address that carries the query's
// ID is an answer.
//
// Every failure is a negative result without a log line; the callers decide
// what to log. Only the skipped-zone line (debug) and the FAMILY-PARTIAL
// warning are written here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// Its inline coroutine overloads return Tasks by value.
#include <boost/asio/awaitable.hpp>

#include "common/clock.h"
#include "common/result.h"
#include "dns/bootstrap.h"
#include "dns/resolver.h"

namespace quarnel::dns {
class BlocklistResolver;
}

namespace quarnel::bootstrap {

template <typename T>
using Task = dns::Task<T>;

inline constexpr std::string_view kBootstrapLogTarget = "quarnel_engine::bootstrap";

// The apex zones of two public resolver operators, under which random names
// do not exist; probed in this order.
inline constexpr std::array<std::string_view, 2> DNS_PROBE_BASE_ZONES = {"cloudflare.com.", "quad9.net."};

inline constexpr std::chrono::milliseconds kProbeReplyDeadline{4000};
inline constexpr std::size_t kProbeReceiveBuffer = 4096;
inline constexpr std::chrono::milliseconds kSelfTestAttemptPause{500};
inline constexpr std::size_t kSocketSelfTestReceiveBuffer = 1500;
inline constexpr std::chrono::seconds kV6LoopbackSelfTestTimeout{3};
// IDs of the raw query: the IPv6 loopback check, and the start-up's probe of
// a VPN adapter's resolver.
inline constexpr std::uint16_t kV6LoopbackSelfTestId = 52651;
inline constexpr std::uint16_t kVpnResolverProbeId = 0xA55A;

enum class Ipv6SelfTestState : std::uint8_t { NotAnswered = 0, Answered = 1, NotTried = 2 };

struct DnsListenerSelfTestResult {
  bool ipv4_answered = false;
  // NotTried when IPv4 did not answer or [::1] port 0 could not be bound.
  Ipv6SelfTestState ipv6 = Ipv6SelfTestState::NotTried;
  bool operator==(const DnsListenerSelfTestResult&) const = default;
};

// What the self-test waits with and reads; the defaults are the real ones.
// Tests shorten the deadline and take the pauses on a manual clock.
struct ListenerSelfTestOptions {
  // How long one probe waits for its reply after sending.
  std::chrono::milliseconds probe_deadline = kProbeReplyDeadline;
  // Waits between attempts; unset, a steady timer.
  std::function<Task<void>(std::chrono::milliseconds)> pause;
  // The wall clock of the probe names; unset, the system's.
  std::shared_ptr<const common::Clock> clock;
  // Whether a UDP socket binds to [::1] port 0; unset, one is bound and released.
  std::function<bool()> ipv6_loopback_bindable;
  // The block lists of the engine whose listener is probed: a base zone they
  // hold is skipped. Unset: no zone is.
  std::shared_ptr<const dns::BlocklistResolver> blocklist;
};

// "quarnel-wd-{counter}-{nanoseconds}.{zone}": the next value of the
// process-wide counter (the first name takes 0) and the sub-second part of
// the wall clock (0 before 1970).
std::string make_dns_probe_name(std::string_view base_zone);
std::string make_dns_probe_name(std::string_view base_zone, const common::Clock& clock);

// True (with a debug line) when `blocklist` would answer the zone itself.
bool probe_zone_blocklisted(std::string_view base_zone, const dns::BlocklistResolver* blocklist);

// One A query for `name` to the listener at `target` from a loopback socket
// of its family; true when the reply with the query's ID says NOERROR or
// NXDOMAIN. Datagrams with another ID, or that do not parse, are skipped.
Task<bool> probe_dns_listeners(dns::SocketAddress target, std::string name, std::chrono::milliseconds deadline);
// Default deadline: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<bool> probe_dns_listeners(dns::SocketAddress target, std::string name) {
  return probe_dns_listeners(std::move(target), std::move(name), kProbeReplyDeadline);
}

// 127.0.0.1 at `port` for up to `attempts` attempts (0 counts as 1), then
// [::1] once.
Task<DnsListenerSelfTestResult> dns_listener_self_test(std::uint16_t port, std::uint32_t attempts,
                                                       ListenerSelfTestOptions options);
// Default options: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<DnsListenerSelfTestResult> dns_listener_self_test(std::uint16_t port, std::uint32_t attempts) {
  return dns_listener_self_test(port, attempts, ListenerSelfTestOptions{});
}

// The warning for IPv4 answering while [::1] does not.
void log_dns_listener_family_partial(std::uint16_t port);

// The 29-byte raw query: `id` low byte first, RD, one question example.com A IN.
std::array<std::uint8_t, 29> dns_self_test_query(std::uint16_t id);

// Sends the raw query from the unspecified address of the target's family;
// true when one datagram of at least 12 bytes arrives within `timeout` from
// the target's IP (any port) starting with the query's two ID bytes.
Task<bool> dns_socket_self_test(std::chrono::milliseconds timeout, dns::SocketAddress target, std::uint16_t id);

// `dns_socket_self_test` against [::1] at `port`, 3 seconds, ID 52651.
Task<bool> v6_loopback_self_test(std::uint16_t port);

// `v6_loopback_self_test` run to its end on the calling thread. Fails when
// the calling thread is itself running an asynchronous runtime, which must
// never block.
common::Result<bool> probe_v6_loopback_listener(std::uint16_t port);

}  // namespace quarnel::bootstrap
