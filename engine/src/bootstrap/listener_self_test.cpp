#include "bootstrap/listener_self_test.h"

#include <atomic>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "common/asio_socket.h"
#include "common/log.h"
#include "dns/blocklist.h"
#include "dns/codec.h"

namespace quarnel::bootstrap {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

std::atomic<std::uint64_t> g_probe_counter{0};

udp::endpoint endpoint_of(const dns::SocketAddress& target) { return udp::endpoint(target.ip, target.port); }

// A UDP socket bound to the loopback address of the target's family, port 0.
std::optional<udp::socket> loopback_socket(const asio::any_io_executor& executor, bool v6) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  const udp::endpoint local(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                               : asio::ip::address(asio::ip::address_v4::loopback()),
                            0);
  common::open_cloexec(socket, local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) return std::nullopt;
  return socket;
}

bool ipv6_loopback_bindable() {
  asio::io_context ctx;
  return loopback_socket(ctx.get_executor(), true).has_value();
}

Task<void> timer_pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// One round over the base zones against `target`; true at the first answer.
Task<bool> probe_base_zones(const dns::SocketAddress& target, const ListenerSelfTestOptions& options,
                            const common::Clock& clock) {
  for (std::string_view zone : DNS_PROBE_BASE_ZONES) {
    if (probe_zone_blocklisted(zone, options.blocklist.get())) continue;
    if (co_await probe_dns_listeners(target, make_dns_probe_name(zone, clock), options.probe_deadline)) co_return true;
  }
  co_return false;
}

}  // namespace

std::string make_dns_probe_name(std::string_view base_zone) {
  return make_dns_probe_name(base_zone, *common::system_clock());
}

std::string make_dns_probe_name(std::string_view base_zone, const common::Clock& clock) {
  const std::uint64_t counter = g_probe_counter.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t wall = clock.wall_ns();
  const std::int64_t nanos = wall < 0 ? 0 : wall % 1'000'000'000;
  return fmt::format("quarnel-wd-{}-{}.{}", counter, nanos, base_zone);
}

bool probe_zone_blocklisted(std::string_view base_zone, const dns::BlocklistResolver* blocklist) {
  if (blocklist == nullptr || !blocklist->lists(base_zone)) return false;
  LOG_DEBUG(kBootstrapLogTarget,
            "DNS probe: base zone is blocklisted — skipping (its NXDOMAIN would be local, not proof of upstream) "
            "base={}",
            base_zone);
  return true;
}

Task<bool> probe_dns_listeners(dns::SocketAddress target, std::string name, std::chrono::milliseconds deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = loopback_socket(executor, target.ip.is_v6());
  if (!socket) co_return false;
  boost::system::error_code ec;
  socket->connect(endpoint_of(target), ec);
  if (ec) co_return false;

  std::array<std::uint8_t, kProbeReceiveBuffer> buffer{};
  // A cheap local source for the ID: where this probe's buffer lives, with
  // the lowest bit set.
  const auto id = static_cast<std::uint16_t>((reinterpret_cast<std::uintptr_t>(buffer.data()) >> 4) | 1);
  auto qname = dns::Name::from_text(name);
  if (!qname) co_return false;
  auto wire = dns::serialize_message(dns::make_query(std::move(*qname), dns::RecordType::A, id));
  if (!wire) co_return false;
  auto [send_ec, sent] = co_await socket->async_send(asio::buffer(*wire), asio::as_tuple(asio::use_awaitable));
  if (send_ec || sent != wire->size()) co_return false;

  asio::steady_timer timer(executor);
  timer.expires_after(deadline);
  for (;;) {
    auto outcome = co_await (socket->async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return false;
    auto [recv_ec, n] = std::get<0>(outcome);
    if (recv_ec) co_return false;
    auto reply = dns::parse_message(std::span<const std::uint8_t>(buffer.data(), n));
    if (!reply || reply->header.id != id) continue;
    co_return reply->header.rcode == dns::ResponseCode::NoError || reply->header.rcode == dns::ResponseCode::NXDomain;
  }
}

Task<DnsListenerSelfTestResult> dns_listener_self_test(std::uint16_t port, std::uint32_t attempts,
                                                       ListenerSelfTestOptions options) {
  const common::Clock& clock = options.clock ? *options.clock : *common::system_clock();
  attempts = std::max<std::uint32_t>(attempts, 1);
  const dns::SocketAddress v4{asio::ip::address_v4::loopback(), port};
  bool ipv4_answered = false;
  for (std::uint32_t attempt = 0; attempt < attempts && !ipv4_answered; ++attempt) {
    if (attempt > 0) {
      if (options.pause) co_await options.pause(kSelfTestAttemptPause);
      else co_await timer_pause(kSelfTestAttemptPause);
    }
    ipv4_answered = co_await probe_base_zones(v4, options, clock);
  }
  if (!ipv4_answered) co_return DnsListenerSelfTestResult{false, Ipv6SelfTestState::NotTried};

  const bool bindable = options.ipv6_loopback_bindable ? options.ipv6_loopback_bindable() : ipv6_loopback_bindable();
  if (!bindable) co_return DnsListenerSelfTestResult{true, Ipv6SelfTestState::NotTried};
  const dns::SocketAddress v6{asio::ip::address_v6::loopback(), port};
  if (co_await probe_base_zones(v6, options, clock))
    co_return DnsListenerSelfTestResult{true, Ipv6SelfTestState::Answered};
  co_return DnsListenerSelfTestResult{true, Ipv6SelfTestState::NotAnswered};
}

void log_dns_listener_family_partial(std::uint16_t port) {
  LOG_WARN(kBootstrapLogTarget,
           "DNS listener FAMILY-PARTIAL: 127.0.0.1 answers but [::1] does not. getaddrinfo clients fall back to v4; "
           "c-ares-class resolvers pointed at ::1 get ECONNREFUSED. Heal: elevated clean restart of the engine. "
           "port={}",
           port);
}

std::array<std::uint8_t, 29> dns_self_test_query(std::uint16_t id) {
  return {static_cast<std::uint8_t>(id & 0xFF), static_cast<std::uint8_t>(id >> 8),
          0x01, 0x00,                                     // RD only
          0x00, 0x01,                                     // one question
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00,             // no other records
          7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
          0x00, 0x01,                                     // A
          0x00, 0x01};                                    // IN
}

Task<bool> dns_socket_self_test(std::chrono::milliseconds timeout, dns::SocketAddress target, std::uint16_t id) {
  auto executor = co_await asio::this_coro::executor;
  const bool v6 = target.ip.is_v6();
  udp::socket socket(executor);
  boost::system::error_code ec;
  common::open_cloexec(socket, v6 ? udp::v6() : udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
  if (ec) co_return false;
  const auto query = dns_self_test_query(id);
  auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(query), endpoint_of(target),
                                                       asio::as_tuple(asio::use_awaitable));
  if (send_ec || sent != query.size()) co_return false;

  std::array<std::uint8_t, kSocketSelfTestReceiveBuffer> buffer{};
  udp::endpoint from;
  asio::steady_timer timer(executor);
  timer.expires_after(timeout);
  auto outcome = co_await (socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return false;
  auto [recv_ec, n] = std::get<0>(outcome);
  if (recv_ec) co_return false;
  co_return n >= 12 && from.address() == target.ip && buffer[0] == query[0] && buffer[1] == query[1];
}

Task<bool> v6_loopback_self_test(std::uint16_t port) {
  co_return co_await dns_socket_self_test(kV6LoopbackSelfTestTimeout,
                                          dns::SocketAddress{asio::ip::address_v6::loopback(), port},
                                          kV6LoopbackSelfTestId);
}

common::Result<bool> probe_v6_loopback_listener(std::uint16_t port) {
  // A thread inside a runtime's run loop would stall every task queued
  // behind this one.
  if (asio::detail::thread_context::top_of_thread_call_stack() != nullptr)
    return common::fail("the IPv6 loopback probe cannot block a thread that runs an asynchronous runtime");
  asio::io_context ctx;
  std::optional<bool> answered;
  std::exception_ptr fault;
  asio::co_spawn(ctx, v6_loopback_self_test(port), [&](std::exception_ptr e, bool v) {
    fault = e;
    answered = v;
  });
  ctx.run();
  if (fault || !answered) return common::fail("the IPv6 loopback probe did not finish");
  return *answered;
}

}  // namespace quarnel::bootstrap
