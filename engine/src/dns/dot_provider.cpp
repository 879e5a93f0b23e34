#include "dns/dot_provider.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "common/asio_socket.h"
#include "common/log.h"
#include "dns/codec.h"
#include "platform/redirected_interface.h"

namespace quarnel::dns {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using common::Result;
using namespace asio::experimental::awaitable_operators;

common::Error error_of(const boost::system::error_code& ec) { return common::Error(ec.message(), ec.value()); }

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

bool is_valid_server_name(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return true;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
        return false;
    start = end + 1;
  }
  return true;
}

Task<std::shared_ptr<DotProvider>> new_dot_provider(std::string host, std::shared_ptr<ResponseCache> cache,
                                                    DotOptions options) {
  std::shared_ptr<DotProvider> p(new DotProvider());
  auto found = co_await bootstrap_lookup_upstream(host, options.port, options.bootstrap);
  if (found) {
    p->addrs_ = std::move(*found);
    LOG_INFO(kProviderLogTarget, "DoT upstream pinned at bootstrap host={} addrs={}", host,
             format_socket_addresses(p->addrs_));
  } else {
    LOG_WARN(kProviderLogTarget,
             "DoT bootstrap lookup failed - will connect by hostname, which DEADLOCKS if system DNS is redirected at "
             "this proxy host={} error={}",
             host, found.error().full_text());
  }
  p->host_ = std::move(host);
  p->cache_ = std::move(cache);
  p->options_ = std::move(options);
  co_return p;
}

Task<Result<Message>> DotProvider::query(Message request) {
  auto self = shared_from_this();  // the exchange keeps its provider
  if (request.questions.empty()) co_return common::fail("Empty DNS query");
  const Question question = request.questions.front();
  if (cache_) {
    if (auto hit = cache_->response_cache_get(question.name, question.type)) co_return std::move(*hit);
  }
  if (addrs_.empty() && platform::redirected_interface_index().load() != 0)
    co_return common::fail(fmt::format(
        "DoT provider {} has no pinned address (bootstrap lookup failed) AND system DNS is redirected at this proxy - "
        "refusing a query-time OS lookup that would deadlock; restart to re-pin",
        host_));

  // A TLS configuration of its own: the anchors as the only roots.
  ssl::context tls(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  X509_STORE* store = X509_STORE_new();
  auto anchors = options_.trust_anchors ? options_.trust_anchors : builtin_trust_anchors();
  if (store == nullptr || !anchors->add_to(store)) {
    X509_STORE_free(store);
    co_return common::fail("DoT TLS configuration failed");
  }
  SSL_CTX_set_cert_store(tls.native_handle(), store);  // the context owns it now
  tls.set_verify_mode(ssl::verify_peer);

  if (!is_valid_server_name(host_)) co_return common::fail("Invalid DoT server hostname");

  auto executor = co_await asio::this_coro::executor;
  ssl::stream<tcp::socket> stream(executor, tls);
  SSL* session = stream.native_handle();
  boost::system::error_code literal_ec;
  asio::ip::make_address(host_, literal_ec);
  if (!literal_ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host_.c_str());
  } else {
    SSL_set_tlsext_host_name(session, host_.c_str());
    SSL_set1_host(session, host_.c_str());
  }

  tcp::socket& socket = stream.next_layer();
  asio::steady_timer timer(executor);
  if (!addrs_.empty()) {
    std::optional<common::Error> last;
    bool connected = false;
    for (const SocketAddress& addr : addrs_) {
      if (socket.is_open()) socket.close();
      boost::system::error_code open_ec;
      common::open_cloexec(socket, tcp::endpoint(addr.ip, addr.port).protocol(), open_ec);
      if (open_ec) {
        last = common::Error(fmt::format("DoT TCP connect to {} failed: {}", addr.to_string(), open_ec.message()),
                             open_ec.value());
        continue;
      }
      timer.expires_after(options_.connect_timeout);
      auto r = co_await (socket.async_connect(tcp::endpoint(addr.ip, addr.port), kTuple) || timer.async_wait(kTuple));
      if (r.index() == 1) {
        last = common::Error(fmt::format("DoT TCP connect to {} timed out", addr.to_string()));
        continue;
      }
      auto [ec] = std::get<0>(r);
      if (ec) {
        last = common::Error(fmt::format("DoT TCP connect to {} failed: {}", addr.to_string(), ec.message()), ec.value());
        continue;
      }
      connected = true;
      break;
    }
    if (!connected) {
      if (socket.is_open()) socket.close();
      co_return std::unexpected(std::move(*last));
    }
  } else {
    // Unpinned, and the system's DNS is not ours: let the system resolve.
    tcp::resolver resolver(executor);
    timer.expires_after(options_.connect_timeout);
    auto r = co_await (
        [](tcp::resolver& res, tcp::socket& sock, std::string host,
           std::uint16_t port) -> Task<boost::system::error_code> {
          auto [rec, results] = co_await res.async_resolve(host, std::to_string(port), kTuple);
          if (rec) co_return rec;
          // Each address in turn on a socket opened close-on-exec (a ranged
          // connect would open its own sockets, inheritable by any child).
          boost::system::error_code last = asio::error::host_not_found;
          for (const auto& entry : results) {
            if (sock.is_open()) sock.close();
            boost::system::error_code oec;
            common::open_cloexec(sock, entry.endpoint().protocol(), oec);
            if (oec) {
              last = oec;
              continue;
            }
            auto [cec] = co_await sock.async_connect(entry.endpoint(), kTuple);
            if (!cec) co_return cec;
            last = cec;
          }
          co_return last;
        }(resolver, socket, host_, options_.port) ||
        timer.async_wait(kTuple));
    if (r.index() == 1) co_return common::fail("DoT TCP connect timed out (no bootstrap address pinned)");
    if (auto ec = std::get<0>(r)) co_return common::fail_with("DoT TCP connect failed", error_of(ec));
  }

  timer.expires_after(options_.handshake_timeout);
  auto hs = co_await (stream.async_handshake(ssl::stream_base::client, kTuple) || timer.async_wait(kTuple));
  if (hs.index() == 1) co_return common::fail("DoT TLS handshake timed out");
  if (auto [ec] = std::get<0>(hs); ec) co_return common::fail_with("DoT TLS handshake failed", error_of(ec));

  auto wire = serialize_message(request);
  if (!wire) co_return common::fail_with("DNS query serialization failed", wire.error());
  const std::array<std::uint8_t, 2> prefix = {static_cast<std::uint8_t>(wire->size() >> 8),
                                               static_cast<std::uint8_t>(wire->size())};
  const std::array<asio::const_buffer, 2> out = {asio::buffer(prefix), asio::buffer(*wire)};
  if (auto [ec, n] = co_await asio::async_write(stream, out, kTuple); ec) co_return std::unexpected(error_of(ec));

  std::array<std::uint8_t, 2> length{};
  if (auto [ec, n] = co_await asio::async_read(stream, asio::buffer(length), kTuple); ec)
    co_return common::fail_with("DoT read length failed", error_of(ec));
  Bytes body(dot_reply_length(length));
  if (auto [ec, n] = co_await asio::async_read(stream, asio::buffer(body), kTuple); ec)
    co_return common::fail_with("DoT read body failed", error_of(ec));
  auto answer = read_dot_reply(body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  if (!answers_questions(request, *answer)) co_return common::fail("DoT answer is for another question");
  if (cache_) cache_->response_cache_insert(question.name, question.type, *answer);
  co_return std::move(*answer);
}

std::size_t dot_reply_length(std::span<const std::uint8_t, 2> prefix) noexcept {
  return static_cast<std::size_t>((prefix[0] << 8) | prefix[1]);
}

common::Result<Message> read_dot_reply(std::span<const std::uint8_t> message) {
  auto answer = parse_message(message);
  if (!answer) return common::fail_with("DoT response parse failed", answer.error());
  return answer;
}

}  // namespace quarnel::dns
