#include "dns/vpn_tunnel.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "common/asio_socket.h"
#include "dns/codec.h"

namespace quarnel::dns {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using common::Result;
using namespace asio::experimental::awaitable_operators;

std::unexpected<common::Error> socket_error(const boost::system::error_code& ec) {
  return common::fail(ec.message(), ec.value());
}

}  // namespace

boost::asio::ip::address to_asio_address(const config::IpAddress& ip) {
  if (ip.is_v4()) return asio::ip::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
  asio::ip::address_v6::bytes_type b;
  std::copy(ip.bytes.begin(), ip.bytes.end(), b.begin());
  return asio::ip::address_v6(b);
}

std::string format_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

bool vpn_answer_matches(const Message& request, const Message& answer) {
  return answer.header.id == request.header.id && answers_questions(request, answer);
}

Result<std::shared_ptr<VpnTunnelProvider>> new_vpn_tunnel_provider(const platform::VpnDnsAdapter& adapter,
                                                                   const config::IpAddress& resolver,
                                                                   std::shared_ptr<ResponseCache> cache,
                                                                   VpnTunnelOptions options) {
  bool advertised = false;
  for (const auto& r : adapter.resolvers) advertised = advertised || r == resolver;
  if (!advertised) {
    cache.reset();
    return common::fail(fmt::format(
        "refusing cleartext DNS to {}: not a resolver advertised by the VPN adapter {} (advertised: {}). The "
        "VPN-tunnel Do53 path may only ever target the tunnel's own resolver.",
        config::format_ip_address(resolver), adapter.adapter_name, platform::format_resolver_list(adapter.resolvers)));
  }
  std::shared_ptr<VpnTunnelProvider> p(new VpnTunnelProvider());
  p->adapter_name_ = adapter.adapter_name;
  p->provider_name_ = fmt::format("vpn-tunnel-do53({})", config::format_ip_address(resolver));
  p->server_ = SocketAddress{to_asio_address(resolver), options.port};
  p->cache_ = std::move(cache);
  p->options_ = options;
  return p;
}

Task<Result<Message>> VpnTunnelProvider::query(Message request) {
  // The operation keeps the provider alive while it runs.
  auto self = shared_from_this();
  const bool keyed = !request.questions.empty();
  if (keyed && cache_) {
    if (auto hit = cache_->response_cache_get(request.questions[0].name, request.questions[0].type))
      co_return std::move(*hit);
  }
  auto wire = serialize_message(request);
  if (!wire) co_return std::unexpected(wire.error());

  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  common::open_cloexec(socket, server_.ip.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) socket.bind(udp::endpoint(server_.ip.is_v4() ? udp::v4() : udp::v6(), 0), ec);
  if (ec) co_return socket_error(ec);
  socket.connect(udp::endpoint(server_.ip, server_.port), ec);
  if (ec) co_return socket_error(ec);
  auto [send_ec, sent] = co_await socket.async_send(asio::buffer(*wire), asio::as_tuple(asio::use_awaitable));
  if (send_ec) co_return socket_error(send_ec);
  (void)sent;

  asio::steady_timer timer(executor);
  timer.expires_after(options_.deadline);
  std::array<std::uint8_t, kVpnTunnelReceiveBuffer> buffer;
  for (;;) {
    buffer.fill(0);
    auto outcome = co_await (socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1)
      co_return common::fail(fmt::format("VPN resolver {} did not answer within {} — the tunnel may be down",
                                         server_.to_string(), format_duration(options_.deadline)));
    auto [recv_ec, n] = std::get<0>(outcome);
    if (recv_ec) co_return socket_error(recv_ec);
    // A datagram longer than the buffer arrives cut to it.
    auto answer = parse_message(std::span<const std::uint8_t>(buffer.data(), n));
    if (!answer || !vpn_answer_matches(request, *answer)) continue;
    if (keyed && cache_) cache_->response_cache_insert(request.questions[0].name, request.questions[0].type, *answer);
    co_return std::move(*answer);
  }
}

}  // namespace quarnel::dns
