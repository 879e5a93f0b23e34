// A DNS-over-HTTPS upstream for the tests (RFC 8484 GET) over OpenSSL,
// speaking HTTP/2 (libnghttp2's server side) when the client offers it and
// HTTP/1.1 otherwise, or HTTP/1.1 only. It answers "?dns=" queries from a
// TestZone, can wait before answering or answer with another status, and
// records every request it saw (method, path, headers, protocol).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "test_zone.h"
#include "common/testing/tls_test_server.h"

namespace quarnel::dns::testing {

using common::testing::TestCa;
using common::testing::TestCert;
using common::testing::TlsTestServer;

struct DohBehaviour {
  int status = 200;
  std::chrono::milliseconds delay{0};
  bool http2 = true;  // offer h2 in ALPN
  std::size_t oversize = 0;  // when set, a 200 answer with this many bytes of body
};

struct SeenRequest {
  std::string protocol;  // "h2" or "http/1.1"
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

class DohTestServer final : public TlsTestServer {
 public:
  DohTestServer(const TestZone& zone, const TestCert& cert, DohBehaviour behaviour = DohBehaviour(),
                bool ipv6 = false);
  ~DohTestServer() override { stop(); }

  std::vector<SeenRequest> requests() const;

  // The status and body for one request (public for the HTTP/2 callbacks).
  std::pair<int, Bytes> respond(SeenRequest request);
  // A 3xx status points its Location here (a redirect the client must not follow).
  std::string location() const { return "https://elsewhere.test:" + std::to_string(port()) + "/dns-query"; }

 private:
  void serve(SSL* ssl) override;
  void serve_http1(SSL* ssl);
  void serve_http2(SSL* ssl);

  const TestZone& zone_;
  DohBehaviour behaviour_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
};

}  // namespace quarnel::dns::testing
