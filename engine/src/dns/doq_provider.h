// DoqProvider: forwards the queries the cache could not answer to one
// DNS-over-QUIC server (RFC 9250, UDP port 853, ALPN "doq").
//
// The server's host is resolved once, when the provider is built (see
// bootstrap.h); afterwards the provider connects only to the first address
// found then, and a provider whose lookup failed refuses every connection
// without sending a packet. It owns one QUIC endpoint (one UDP socket, bound
// in the family of the first pinned address) and keeps one connection in a
// slot that every query shares, each query on a bidirectional stream of its
// own. The slot sits behind an asynchronous mutex that is held through an
// establishment: three attempts of a 5-second handshake with pauses of
// 50 ms and 100 ms between them, so queries arriving meanwhile wait and
// reuse the connection instead of connecting themselves. A connection that
// closed (idle for 30 s, closed by the server, lost) is noticed by the next
// query, which establishes a new one.
//
// TLS: the built-in trust anchors as the only roots (never the system
// store), TLS 1.3 (QUIC has no other), no client certificate, ALPN "doq";
// the certificate must name the configured host.
//
// Each exchange sends the request with message id 0 (RFC 9250) behind a
// two-byte length, ends its side of the stream, and reads the server's side
// to its end, at most 65,535 bytes. The answer is handed back with the
// caller's id.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Its inline coroutine overloads return Tasks by value.
#include <boost/asio/awaitable.hpp>

#include "dns/bootstrap.h"
#include "dns/response_cache.h"
#include "dns/trust_anchors.h"
#include "dns/upstream.h"

namespace quarnel::dns {

namespace quic {
class QuicEndpoint;
class QuicConnection;
}  // namespace quic
namespace detail {
class AsyncMutex;
}  // namespace detail

// The establishment's fixed figures.
inline constexpr std::uint32_t kDoqAttempts = 3;
inline constexpr std::chrono::milliseconds kDoqHandshakeTimeout{5000};
inline constexpr std::chrono::milliseconds kDoqPauseStep{50};  // after attempt n: n x 50 ms
inline constexpr std::chrono::milliseconds kDoqIdleTimeout{30000};
inline constexpr std::size_t kDoqMaxResponseBytes = 65535;  // the prefix included
inline constexpr const char* kDoqAlpn = "doq";

struct DoqOptions {
  std::uint16_t port = 853;
  BootstrapOptions bootstrap;
  // The roots; none means the built-in set. Tests put their own CA here.
  std::shared_ptr<const TrustAnchors> trust_anchors;
  // Tests shorten these; the engine keeps the defaults.
  std::chrono::milliseconds handshake_timeout = kDoqHandshakeTimeout;
  std::chrono::milliseconds pause_step = kDoqPauseStep;
  std::chrono::milliseconds idle_timeout = kDoqIdleTimeout;
};

class DoqProvider final : public UpstreamProvider, public std::enable_shared_from_this<DoqProvider> {
 public:
  ~DoqProvider() override;
  std::string_view name() const override { return host_; }
  void close() override;
  Task<common::Result<Message>> query(Message request) override;

  // The shared connection, established when the slot holds none (or a
  // closed one). Used by `query`; public for the tests.
  Task<common::Result<std::shared_ptr<quic::QuicConnection>>> doq_get_connection();

  const std::vector<SocketAddress>& addrs() const { return addrs_; }
  // The endpoint's bound address, and the datagrams it has sent.
  common::Result<SocketAddress> local_address() const;
  std::uint64_t datagrams_sent() const;

 private:
  friend Task<common::Result<std::shared_ptr<DoqProvider>>> new_doq_provider(std::string,
                                                                             std::shared_ptr<ResponseCache>,
                                                                             DoqOptions);
  DoqProvider();

  std::string host_;
  std::vector<SocketAddress> addrs_;  // empty when the bootstrap lookup failed
  std::shared_ptr<ResponseCache> cache_;
  DoqOptions options_;
  std::unique_ptr<quic::QuicEndpoint> endpoint_;
  std::unique_ptr<detail::AsyncMutex> slot_mutex_;
  std::shared_ptr<quic::QuicConnection> connection_;  // the slot, under slot_mutex_
};

// Fails only with "DoQ TLS config error" or "DoQ: failed to bind QUIC
// endpoint"; a failed bootstrap lookup leaves the provider unpinned.
Task<common::Result<std::shared_ptr<DoqProvider>>> new_doq_provider(std::string host,
                                                                    std::shared_ptr<ResponseCache> cache,
                                                                    DoqOptions options);
// Default options: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<common::Result<std::shared_ptr<DoqProvider>>> new_doq_provider(std::string host,
                                                                           std::shared_ptr<ResponseCache> cache) {
  return new_doq_provider(std::move(host), std::move(cache), DoqOptions{});
}

// A DoQ stream's received bytes (at most 65,535) to the answer: two-byte
// length L, then L bytes of DNS message; bytes after them are ignored.
// Fails with "DoQ: response too short (n bytes)", "DoQ: length prefix (L)
// exceeds received bytes (n - 2)" or "DoQ: response parse failed".
common::Result<Message> doq_decode_response(std::span<const std::uint8_t> received);

// "DoQ handshake timed out after 5s (attempt 3)": the text of an attempt
// that saw no handshake within `timeout`.
std::string doq_handshake_timeout_text(std::chrono::milliseconds timeout, std::uint32_t attempt);

}  // namespace quarnel::dns
