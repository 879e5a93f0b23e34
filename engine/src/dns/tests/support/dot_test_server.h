// A DNS-over-TLS upstream for the tests (RFC 7858 framing over OpenSSL),
// answering from a TestZone. It can wait before answering, close the
// session right after the handshake, and counts connections and queries.
#pragma once

#include <functional>

#include "test_zone.h"
#include "common/testing/tls_test_server.h"

namespace quarnel::dns::testing {

using common::testing::TestCa;
using common::testing::TestCert;
using common::testing::TlsTestServer;

struct DotBehaviour {
  std::chrono::milliseconds delay{0};
  // When set, each answer waits until it holds (at most 30 s): a test that
  // needs another event to come first waits for that event, not for time.
  std::function<bool()> answer_when{};
  bool close_after_handshake = false;
};

class DotTestServer final : public TlsTestServer {
 public:
  using Behaviour = DotBehaviour;

  DotTestServer(const TestZone& zone, const TestCert& cert, Behaviour behaviour = {}, bool ipv6 = false)
      : TlsTestServer(cert, {}, ipv6), zone_(zone), behaviour_(behaviour) {
    start();
  }
  ~DotTestServer() override { stop(); }

  int queries() const { return queries_.load(); }

 private:
  void serve(SSL* ssl) override {
    if (behaviour_.close_after_handshake) return;
    for (;;) {
      std::uint8_t len[2];
      if (!read_exact(ssl, len, 2)) return;
      std::vector<std::uint8_t> query(static_cast<std::size_t>((len[0] << 8) | len[1]));
      if (!read_exact(ssl, query.data(), query.size())) return;
      queries_.fetch_add(1);
      if (behaviour_.delay.count() > 0 && !pause(behaviour_.delay)) return;
      if (behaviour_.answer_when)
        for (int i = 0; i < 3'000 && !behaviour_.answer_when(); ++i)
          if (!pause(std::chrono::milliseconds(10))) return;
      auto answer = zone_.answer_wire(query);
      if (!answer) return;
      std::vector<std::uint8_t> framed = {static_cast<std::uint8_t>(answer->size() >> 8),
                                          static_cast<std::uint8_t>(answer->size())};
      framed.insert(framed.end(), answer->begin(), answer->end());
      if (!write_all(ssl, framed.data(), framed.size())) return;
    }
  }

  const TestZone& zone_;
  Behaviour behaviour_;
  std::atomic<int> queries_{0};
};

}  // namespace quarnel::dns::testing
