// DotProvider: forwards the queries the cache could not answer to one
// DNS-over-TLS server (RFC 7858, port 853).
//
// The server's host is resolved once, when the provider is built (see
// bootstrap.h), and every exchange connects only to the addresses found then,
// trying them in order, each with its own 5-second connect limit. Every
// exchange has its own TCP connection, TLS session and TLS configuration:
// the built-in trust anchors as the only roots (never the system store), TLS
// 1.2 or 1.3, no client certificate, no ALPN; the certificate must name the
// configured host (or cover the address when the host is an address
// literal). One framed query out, one framed answer in, then the connection
// is closed. Every wait of an exchange (connect, handshake, write, read)
// ends for real when the caller cancels the exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// Its inline coroutine overloads return Tasks by value.
#include <boost/asio/awaitable.hpp>

#include "dns/bootstrap.h"
#include "dns/response_cache.h"
#include "dns/trust_anchors.h"
#include "dns/upstream.h"

namespace quarnel::dns {

inline constexpr const char* kProviderLogTarget = "quarnel_engine::dns::provider";

struct DotOptions {
  std::uint16_t port = 853;
  BootstrapOptions bootstrap;
  // The roots; none means the built-in set. Tests put their own CA here.
  std::shared_ptr<const TrustAnchors> trust_anchors;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds handshake_timeout{5000};
};

class DotProvider final : public UpstreamProvider, public std::enable_shared_from_this<DotProvider> {
 public:
  std::string_view name() const override { return host_; }
  Task<common::Result<Message>> query(Message request) override;

  const std::vector<SocketAddress>& addrs() const { return addrs_; }

 private:
  friend Task<std::shared_ptr<DotProvider>> new_dot_provider(std::string, std::shared_ptr<ResponseCache>, DotOptions);
  DotProvider() = default;

  std::string host_;
  std::vector<SocketAddress> addrs_;  // empty when the bootstrap lookup failed
  std::shared_ptr<ResponseCache> cache_;
  DotOptions options_;
};

// Never fails: a failed bootstrap lookup leaves the provider unpinned.
Task<std::shared_ptr<DotProvider>> new_dot_provider(std::string host, std::shared_ptr<ResponseCache> cache,
                                                    DotOptions options);
// Default options: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<std::shared_ptr<DotProvider>> new_dot_provider(std::string host, std::shared_ptr<ResponseCache> cache) {
  return new_dot_provider(std::move(host), std::move(cache), DotOptions{});
}

// Whether `host` can be a TLS server name: an IP address literal, or a DNS
// name of letters, digits, hyphens and underscores in labels of 1 to 63
// bytes that do not begin or end with a hyphen (a final dot allowed).
bool is_valid_server_name(std::string_view host);

// What the provider reads of the server's reply: the two-byte length prefix
// gives the size of the message that follows, and the message is the answer.
std::size_t dot_reply_length(std::span<const std::uint8_t, 2> prefix) noexcept;
common::Result<Message> read_dot_reply(std::span<const std::uint8_t> message);

}  // namespace quarnel::dns
