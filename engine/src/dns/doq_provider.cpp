#include "dns/doq_provider.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "common/byte_order.h"
#include "common/log.h"
#include "dns/async_mutex.h"
#include "dns/codec.h"
#include "dns/dot_provider.h"
#include "dns/quic_client.h"
#include "dns/vpn_tunnel.h"

namespace quarnel::dns {

namespace {

namespace asio = boost::asio;
using common::Result;
using quic::QuicConnection;

}  // namespace

std::string doq_handshake_timeout_text(std::chrono::milliseconds timeout, std::uint32_t attempt) {
  return fmt::format("DoQ handshake timed out after {} (attempt {})", format_duration(timeout), attempt);
}

Result<Message> doq_decode_response(std::span<const std::uint8_t> received) {
  const std::size_t n = received.size();
  if (n < 2) return common::fail(fmt::format("DoQ: response too short ({} bytes)", n));
  const std::size_t length = common::be16(received, 0);
  if (!common::fits(n, 2, length))
    return common::fail(fmt::format("DoQ: length prefix ({}) exceeds received bytes ({})", length, n - 2));
  auto answer = parse_message(received.subspan(2, length));
  if (!answer) return common::fail_with("DoQ: response parse failed", answer.error());
  return answer;
}

DoqProvider::DoqProvider() : slot_mutex_(std::make_unique<detail::AsyncMutex>()) {}

// The slot's connection and the endpoint go with the provider; the endpoint
// thread stops once the last connection handle is gone.
DoqProvider::~DoqProvider() = default;

void DoqProvider::close() {
  if (endpoint_) endpoint_->close();
}

Result<SocketAddress> DoqProvider::local_address() const { return endpoint_->local_address(); }

std::uint64_t DoqProvider::datagrams_sent() const { return endpoint_->datagrams_sent(); }

Task<Result<std::shared_ptr<DoqProvider>>> new_doq_provider(std::string host, std::shared_ptr<ResponseCache> cache,
                                                           DoqOptions options) {
  std::shared_ptr<DoqProvider> p(new DoqProvider());
  auto found = co_await bootstrap_lookup_upstream(host, options.port, options.bootstrap);
  if (found) {
    p->addrs_ = std::move(*found);
    LOG_INFO(kProviderLogTarget, "DoQ upstream pinned at bootstrap host={} addrs={}", host,
             format_socket_addresses(p->addrs_));
  } else {
    LOG_WARN(kProviderLogTarget,
             "DoQ bootstrap lookup failed - this provider will refuse to connect rather than ask the redirected OS "
             "resolver for its own upstream host={} error={}",
             host, found.error().full_text());
  }

  auto anchors = options.trust_anchors ? options.trust_anchors : builtin_trust_anchors();
  quic::QuicClientConfig qc;
  qc.roots_pem = anchors->pem();
  qc.alpn = {kDoqAlpn};
  qc.max_idle_timeout = options.idle_timeout;
  qc.stream_receive_limit = kDoqMaxResponseBytes;
  auto config = quic::ClientConfig::create(std::move(qc));
  if (!config) co_return common::fail_with("DoQ TLS config error", config.error());

  const bool v6 = !p->addrs_.empty() && p->addrs_.front().ip.is_v6();
  const SocketAddress local{v6 ? asio::ip::address(asio::ip::address_v6::any())
                               : asio::ip::address(asio::ip::address_v4::any()),
                            0};
  auto endpoint = quic::QuicEndpoint::bind(local);
  if (!endpoint) co_return common::fail_with("DoQ: failed to bind QUIC endpoint", endpoint.error());
  (*endpoint)->set_default_client_config(std::move(*config));

  p->host_ = std::move(host);
  p->cache_ = std::move(cache);
  p->options_ = std::move(options);
  p->endpoint_ = std::move(*endpoint);
  co_return p;
}

Task<Result<std::shared_ptr<QuicConnection>>> DoqProvider::doq_get_connection() {
  // Held to the end, across every wait below: the queries behind us reuse
  // what we establish.
  auto guard = co_await slot_mutex_->lock();
  if (!guard) co_return common::fail("DoQ: connection wait cancelled");

  if (connection_) {
    if (!connection_->close_reason()) co_return connection_;
    LOG_DEBUG(kProviderLogTarget, "DoQ: connection lost — reconnecting host={}", host_);
    connection_.reset();
  }

  if (addrs_.empty())
    co_return common::fail(
        fmt::format("DoQ: no bootstrap address pinned for {} (lookup failed at construction)", host_));
  // The endpoint was bound in the family of the first pinned address, so
  // this picks that address; the others are never tried.
  auto local = endpoint_->local_address();
  const bool want_v6 = local && local->ip.is_v6();
  SocketAddress target = addrs_.front();
  for (const SocketAddress& a : addrs_)
    if (a.ip.is_v6() == want_v6) {
      target = a;
      break;
    }

  common::Error last;
  for (std::uint32_t attempt = 1; attempt <= kDoqAttempts; ++attempt) {
    auto conn = endpoint_->connect(target, host_);
    if (!conn) {
      last = common::Error(fmt::format("DoQ connect error (attempt {}): {}", attempt, conn.error().full_text()));
      LOG_WARN(kProviderLogTarget, "DoQ: connect error host={} attempt={} error={}", host_, attempt,
               conn.error().full_text());
    } else {
      auto end = co_await (*conn)->wait_handshake(std::chrono::steady_clock::now() + options_.handshake_timeout);
      switch (end.outcome) {
        case QuicConnection::Handshake::Established:
          LOG_DEBUG(kProviderLogTarget, "DoQ: QUIC connection established host={} attempt={}", host_, attempt);
          connection_ = *conn;
          co_return std::move(*conn);
        case QuicConnection::Handshake::Failed:
          last = common::Error(fmt::format("DoQ handshake failed (attempt {}): {}", attempt, end.error.full_text()));
          LOG_WARN(kProviderLogTarget, "DoQ: handshake failed host={} attempt={} error={}", host_, attempt,
                   end.error.full_text());
          break;
        case QuicConnection::Handshake::TimedOut:
          // Abandoned: dropping the handle ends the attempt.
          last = common::Error(doq_handshake_timeout_text(options_.handshake_timeout, attempt));
          LOG_WARN(kProviderLogTarget, "DoQ: handshake timed out host={} attempt={}", host_, attempt);
          break;
        case QuicConnection::Handshake::Cancelled:
          co_return common::fail("DoQ: connection wait cancelled");
      }
    }
    if (attempt < kDoqAttempts) {
      const auto pause_for = options_.pause_step * attempt;
      LOG_DEBUG(kProviderLogTarget, "DoQ: pausing before the next attempt host={} attempt={} pause={}ms", host_, attempt,
                pause_for.count());
      asio::steady_timer pause(co_await asio::this_coro::executor);
      pause.expires_after(pause_for);
      auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return common::fail("DoQ: connection wait cancelled");
    }
  }
  co_return std::unexpected(std::move(last));
}

Task<Result<Message>> DoqProvider::query(Message request) {
  auto self = shared_from_this();  // the exchange keeps its provider
  if (request.questions.empty()) co_return common::fail("Empty DNS query");
  const Question question = request.questions.front();
  if (cache_) {
    if (auto hit = cache_->response_cache_get(question.name, question.type)) co_return std::move(*hit);
  }

  auto conn = co_await doq_get_connection();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  auto stream = co_await (*conn)->open_bidi_stream();
  if (!stream) {
    // The connection closed under us: empty the slot (whatever it holds by
    // now) and try once more on a fresh connection.
    {
      auto guard = co_await slot_mutex_->lock();
      if (!guard) co_return common::fail("DoQ: connection wait cancelled");
      connection_.reset();
    }
    conn = co_await doq_get_connection();
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    stream = co_await (*conn)->open_bidi_stream();
    if (!stream) co_return common::fail_with("DoQ: failed to open bidirectional stream", stream.error());
  }

  // RFC 9250: the id is 0 on the wire; the caller's request stays as it is.
  Message wire_request = request;
  wire_request.header.id = 0;
  auto wire = serialize_message(wire_request);
  if (!wire) co_return common::fail_with("DoQ: query serialization failed", wire.error());
  std::array<std::uint8_t, 2> prefix{};
  common::store_be16(prefix, 0, static_cast<std::uint16_t>(wire->size()));
  if (auto w = co_await stream->write_all(prefix); !w) co_return common::fail_with("DoQ: write length failed", w.error());
  if (auto w = co_await stream->write_all(*wire); !w) co_return common::fail_with("DoQ: write message failed", w.error());
  if (auto f = co_await stream->finish(); !f) co_return common::fail_with("DoQ: stream finish failed", f.error());

  auto data = co_await stream->read_to_end(kDoqMaxResponseBytes);
  if (!data) co_return common::fail_with("DoQ: read response failed", data.error());
  auto answer = doq_decode_response(*data);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  if (!answers_questions(request, *answer)) co_return common::fail("DoQ: answer is for another question");
  if (cache_) cache_->response_cache_insert(question.name, question.type, *answer);
  // The server answered id 0; the caller gets its own id back.
  answer->header.id = request.header.id;
  co_return std::move(*answer);
}

}  // namespace quarnel::dns
