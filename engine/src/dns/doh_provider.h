// DohProvider: forwards the queries the cache could not answer to one
// DNS-over-HTTPS endpoint (RFC 8484, GET form).
//
// The endpoint's host is resolved once, when the provider is built (see
// bootstrap.h), and libcurl is told that the host resolves to exactly those
// addresses (CURLOPT_RESOLVE), so no query ever starts an operating-system
// lookup that could come back into our own DNS server. The client is
// libcurl: HTTP/2 when the server offers it in the TLS handshake, HTTP/1.1
// otherwise, certificates checked against the operating system's store,
// the system's proxy settings honoured, a 5-second limit on every request,
// no redirects, only the http and https protocols, and an answer body
// capped at the largest DNS message.
//
// The transfers of one provider run on one transfer thread of its own that
// drives a curl multi handle, so connections are pooled (idle ones kept
// 90 s) and HTTP/2 streams share a connection. A query hands its request to
// that thread and waits on its own strand; when the query is cancelled (a
// lost race, the handler's budget) the transfer is removed from the multi
// handle at once, which really ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

// Its inline coroutine overloads return Tasks by value.
#include <boost/asio/awaitable.hpp>

#include "dns/bootstrap.h"
#include "dns/response_cache.h"
#include "dns/upstream.h"

namespace quarnel::dns {

inline constexpr std::size_t kMaxDohResponseBytes = 65535;

struct DohOptions {
  BootstrapOptions bootstrap;
  std::chrono::milliseconds timeout{5000};
  // Extra roots in PEM, trusted instead of the system store: only the tests'
  // own CA is ever put here.
  std::string test_ca_pem;
};

class DohTransport;

class DohProvider final : public UpstreamProvider, public std::enable_shared_from_this<DohProvider> {
 public:
  ~DohProvider() override;
  std::string_view name() const override { return endpoint_; }
  void close() override;
  Task<common::Result<Message>> query(Message request) override;

  bool pinned() const { return pinned_; }
  // The request URL of a query message: endpoint + "?dns=" + base64url.
  std::string request_url(std::span<const std::uint8_t> wire) const;

 private:
  friend Task<common::Result<std::shared_ptr<DohProvider>>> new_doh_provider(std::string,
                                                                             std::shared_ptr<ResponseCache>,
                                                                             DohOptions);
  DohProvider() = default;

  std::string endpoint_;
  std::shared_ptr<ResponseCache> cache_;
  bool pinned_ = false;
  std::string resolve_entry_;  // "host:port:addr,addr" when pinned
  DohOptions options_;
  std::unique_ptr<DohTransport> transport_;
};

Task<common::Result<std::shared_ptr<DohProvider>>> new_doh_provider(std::string endpoint,
                                                                    std::shared_ptr<ResponseCache> cache,
                                                                    DohOptions options);
// Default options: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<common::Result<std::shared_ptr<DohProvider>>> new_doh_provider(std::string endpoint,
                                                                           std::shared_ptr<ResponseCache> cache) {
  return new_doh_provider(std::move(endpoint), std::move(cache), DohOptions{});
}

// What the provider reads of the server's HTTP reply: a 2xx status and a
// body that is the answer's message; any other status fails with its text.
common::Result<Message> read_doh_reply(long status, std::span<const std::uint8_t> body);

}  // namespace quarnel::dns
