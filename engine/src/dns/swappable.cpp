#include "dns/swappable.h"

#include <boost/asio/awaitable.hpp>

namespace quarnel::dns {

std::string_view dns_mode_text(DnsMode mode) noexcept {
  return mode == DnsMode::VpnTunnelCooperative ? "vpn-tunnel-cooperative" : "public-encrypted";
}

HotSwapResolver::HotSwapResolver(std::shared_ptr<DnsResolver> inner, DnsMode mode)
    : cell_(std::make_shared<const Value>(Value{std::move(inner), mode})) {}

Task<common::Result<Message>> HotSwapResolver::resolve(Message query) {
  // A counted reference to the whole value keeps this query's inner resolver
  // alive until it has finished, across any swap.
  const std::shared_ptr<const Value> current = cell_.acquire().share();
  co_return co_await current->inner->resolve(std::move(query));
}

DnsMode HotSwapResolver::swap(std::shared_ptr<DnsResolver> inner, DnsMode mode) {
  return cell_.exchange(std::make_shared<const Value>(Value{std::move(inner), mode}))->mode;
}

DnsMode HotSwapResolver::current_mode() const noexcept { return cell_.acquire()->mode; }

void HotSwapResolver::close() {
  const std::shared_ptr<const Value> current = cell_.acquire().share();
  if (current->inner) current->inner->close();
}

}  // namespace quarnel::dns
