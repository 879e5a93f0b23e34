#include "dns/dot_provider.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/testing/scratch.h"
#include "os/process.h"
#include "platform/redirected_interface.h"
#include "support/dot_test_server.h"
#include "support/upstream_fixture.h"
#include "test_support.h"

namespace quarnel::dns::dot_provider_test {
namespace {

using namespace std::chrono_literals;
using testing::DotTestServer;
using testing::N;
using testing::run_task;
using testing::TestCa;

struct DotFixture : ::testing::Test {
  TestCa ca;
  testing::TestZone zone;
  std::shared_ptr<ResponseCache> cache = std::make_shared<ResponseCache>();

  DotFixture() {
    zone.add_a("dot.test", {192, 0, 2, 53});
    zone.add_a("www.example", {192, 0, 2, 80});
  }

  DotOptions options(std::uint16_t port, std::map<std::string, std::vector<std::string>> names) {
    DotOptions o;
    o.port = port;
    o.bootstrap = testing::test_bootstrap(std::move(names));
    o.trust_anchors = *TrustAnchors::from_pem(ca.cert_pem());
    return o;
  }
  std::shared_ptr<DotProvider> provider(std::string host, DotOptions o) {
    return run_task(new_dot_provider(std::move(host), cache, std::move(o)));
  }
  common::Result<Message> ask(const std::shared_ptr<DotProvider>& p, std::string_view name, std::uint16_t id = 0x4242) {
    return run_task(p->query(make_query(N(name), RecordType::A, id)));
  }
};

TEST_F(DotFixture, AnswersThroughTlsAndCachesTheAnswer) {
  DotTestServer server(zone, ca.issue({"dot.test"}));
  testing::LogCapture log;
  auto p = provider("dot.test", options(server.port(), {{"dot.test", {"127.0.0.1"}}}));
  EXPECT_EQ(p->name(), "dot.test");
  EXPECT_EQ(log.matching("[quarnel_engine::dns::provider] info: DoT upstream pinned at bootstrap host=dot.test addrs=[127.0.0.1:" +
                         std::to_string(server.port()) + "]")
                .size(),
            1u);
  auto r = ask(p, "www.example", 0x1111);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->header.id, 0x1111);
  ASSERT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(r->answers[0].rdata, (Bytes{192, 0, 2, 80}));
  EXPECT_EQ(server.handshakes(), 1);
  // The cache answers the second time: no connection.
  auto again = ask(p, "WWW.example", 0x2222);
  ASSERT_TRUE(again);
  EXPECT_EQ(server.connections(), 1);
  // NXDOMAIN is an answer too.
  auto nx = ask(p, "missing.example");
  ASSERT_TRUE(nx);
  EXPECT_EQ(nx->header.rcode, ResponseCode::NXDomain);
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(DotFixture, AddressLiteralHostIsVerifiedAgainstTheCertificateAddress) {
  DotTestServer good(zone, ca.issue({}, {"127.0.0.1"}));
  auto ok = ask(provider("127.0.0.1", options(good.port(), {})), "www.example");
  ASSERT_TRUE(ok) << ok.error().full_text();
  DotTestServer wrong(zone, ca.issue({"dot.test"}, {"127.0.0.2"}));
  auto bad = ask(provider("127.0.0.1", options(wrong.port(), {})), "dot.test");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().short_text(), "DoT TLS handshake failed");
}

TEST_F(DotFixture, CertificatesThatDoNotChainOrNameTheHostFail) {
  TestCa stranger("Untrusted Test CA");
  struct Case {
    const char* what;
    testing::TestCert cert;
  };
  const Case cases[] = {
      {"untrusted CA", stranger.issue({"dot.test"})},
      {"other name", ca.issue({"other.test"})},
  };
  for (const Case& c : cases) {
    DotTestServer server(zone, c.cert);
    auto r = ask(provider("dot.test", options(server.port(), {{"dot.test", {"127.0.0.1"}}})), "www.example");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().short_text(), "DoT TLS handshake failed") << c.what;
    EXPECT_NE(r.error().full_text().find("certificate verify failed"), std::string::npos) << r.error().full_text();
    EXPECT_EQ(server.queries(), 0);
  }
  EXPECT_EQ(cache->entry_count(), 0u);
}

TEST_F(DotFixture, BuiltInAnchorsAreTheOnlyDefaultRoots) {
  auto anchors = builtin_trust_anchors();
  EXPECT_EQ(anchors->size(), 119u);
  std::set<std::string> subjects;
  for (std::size_t i = 0; i < anchors->size(); ++i) subjects.insert(anchors->subject(i));
  EXPECT_TRUE(subjects.count("/C=US/O=Internet Security Research Group/CN=ISRG Root X1"));
  // A server of a private CA (trusted by nobody but the tests) fails with the
  // built-in set.
  DotTestServer server(zone, ca.issue({"dot.test"}));
  DotOptions o = options(server.port(), {{"dot.test", {"127.0.0.1"}}});
  o.trust_anchors = nullptr;
  auto r = ask(provider("dot.test", o), "www.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "DoT TLS handshake failed");
}

TEST_F(DotFixture, PinnedAddressesAreTriedInOrder) {
  DotTestServer server(zone, ca.issue({"dot.test"}));
  testing::RefusingPort refusing;
  // Refused first (on another loopback address), then the server.
  auto ok = ask(provider("dot.test", options(server.port(), {{"dot.test", {"127.0.0.2", "127.0.0.1"}}})), "www.example");
  ASSERT_TRUE(ok) << ok.error().full_text();

  auto bad = ask(provider("dot.test", options(refusing.port(), {{"dot.test", {"127.0.0.1", "127.0.0.3"}}})),
                 "dot.test");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full_text(),
            "DoT TCP connect to 127.0.0.3:" + std::to_string(refusing.port()) + " failed: Connection refused");
}

TEST_F(DotFixture, ServerClosingAfterTheHandshakeFailsTheLengthRead) {
  DotTestServer server(zone, ca.issue({"dot.test"}), {.close_after_handshake = true});
  auto r = ask(provider("dot.test", options(server.port(), {{"dot.test", {"127.0.0.1"}}})), "www.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "DoT read length failed");
}

TEST_F(DotFixture, HandshakeThatNeverEndsTimesOut) {
  testing::SilentPort silent;
  DotOptions o = options(silent.port(), {{"dot.test", {"127.0.0.1"}}});
  o.handshake_timeout = 200ms;
  auto r = ask(provider("dot.test", o), "www.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "DoT TLS handshake timed out");
}

TEST_F(DotFixture, UnpinnedProviderRefusesWhileDnsIsRedirected) {
  DotTestServer server(zone, ca.issue({"dot.test"}));
  testing::LogCapture log;
  auto p = provider("dot.test", options(server.port(), {}));
  EXPECT_TRUE(p->addrs().empty());
  EXPECT_EQ(log.count("[quarnel_engine::dns::provider] warn: DoT bootstrap lookup failed - will connect by hostname, "
                      "which DEADLOCKS if system DNS is redirected at this proxy host=dot.test error=bootstrap lookup "
                      "of dot.test:" +
                      std::to_string(server.port()) +
                      " failed: failed to lookup address information: Name or service not known"),
            1u);
  platform::redirected_interface_index().store(7);
  auto r = ask(p, "www.example");
  platform::redirected_interface_index().store(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(),
            "DoT provider dot.test has no pinned address (bootstrap lookup failed) AND system DNS is redirected at this "
            "proxy - refusing a query-time OS lookup that would deadlock; restart to re-pin");
  EXPECT_EQ(server.connections(), 0);
  // With the cell at zero it connects by name: "localhost" resolves from the
  // hosts file, and every address it gets is tried.
  DotTestServer local(zone, ca.issue({"localhost"}));
  auto answered = ask(provider("localhost", options(local.port(), {})), "www.example");
  ASSERT_TRUE(answered) << answered.error().full_text();
  EXPECT_EQ(answered->answers.size(), 1u);
}

TEST_F(DotFixture, InvalidHostnameAndEmptyQuery) {
  auto p = provider("bad host!", options(853, {}));
  auto r = ask(p, "www.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "Invalid DoT server hostname");
  auto empty = run_task(p->query(Message{}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().full_text(), "Empty DNS query");
  for (auto [host, ok] : std::vector<std::pair<std::string, bool>>{
           {"dns.example", true}, {"dns.example.", true}, {"1.1.1.1", true}, {"2606:4700::1111", true},
           {"-bad.example", false}, {"a..b", false}, {"", false}, {"sp ace", false}, {std::string(64, 'a'), false}})
    EXPECT_EQ(is_valid_server_name(host), ok) << host;
}

TEST_F(DotFixture, ConcurrentQueriesOpenTheirOwnConnections) {
  DotTestServer server(zone, ca.issue({"dot.test"}), {.delay = 50ms});
  auto p = provider("dot.test", options(server.port(), {{"dot.test", {"127.0.0.1"}}}));
  zone.add_a("two.example", {192, 0, 2, 2});
  auto both = run_task([](std::shared_ptr<DotProvider> prov) -> Task<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [a, b] = co_await (prov->query(make_query(N("www.example"), RecordType::A, 1)) &&
                            prov->query(make_query(N("two.example"), RecordType::A, 2)));
    co_return (a ? 1 : 0) + (b ? 1 : 0);
  }(p));
  EXPECT_EQ(both, 2);
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(DotFixture, CancelledExchangeClosesItsConnection) {
  // The server answers only after a minute (its stop wakes it): far later
  // than the 300 ms budget ends, however loaded the machine.
  constexpr auto kServerDelay = 60s;
  DotTestServer server(zone, ca.issue({"dot.test"}), {.delay = kServerDelay});
  auto p = provider("dot.test", options(server.port(), {{"dot.test", {"127.0.0.1"}}}));
  const auto start = std::chrono::steady_clock::now();
  auto r = run_task([](std::shared_ptr<DotProvider> prov) -> Task<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(300ms);
    auto v = co_await (prov->query(make_query(N("www.example"), RecordType::A, 1)) ||
                       t.async_wait(boost::asio::use_awaitable));
    co_return v.index() == 1;
  }(p));
  EXPECT_TRUE(r);  // the budget ended first
  // The cancelled exchange did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kServerDelay / 2);
  EXPECT_EQ(cache->entry_count(), 0u);
}

#ifdef QUARNEL_KDIG
// kdig, a real DoT client, gets the same answers from the test upstream, so
// the test server is an honest DoT server.
TEST_F(DotFixture, KdigAgreesWithTheTestUpstream) {
  common::testing::ScratchDir dir;
  common::testing::write_text_file(dir / "ca.pem", ca.cert_pem());
  DotTestServer server(zone, ca.issue({"dot.test"}));
  os::PosixProcessRunner runner;
  os::RunOptions ten_seconds;
  ten_seconds.timeout = 10s;
  auto out = runner.run({QUARNEL_KDIG, "@127.0.0.1", "-p", std::to_string(server.port()), "+tls",
                         "+tls-ca=" + (dir / "ca.pem").string(), "+tls-hostname=dot.test", "+short", "www.example",
                         "A"},
                        ten_seconds);
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(out->exit_code, 0) << out->err;
  EXPECT_EQ(out->out, "192.0.2.80\n");
  // And kdig refuses it when told to expect another name.
  auto wrong = runner.run({QUARNEL_KDIG, "@127.0.0.1", "-p", std::to_string(server.port()), "+tls",
                           "+tls-ca=" + (dir / "ca.pem").string(), "+tls-hostname=other.test", "+short",
                           "www.example", "A"},
                          ten_seconds);
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->out, "192.0.2.80\n");
}
#endif

}  // namespace
}  // namespace quarnel::dns::dot_provider_test
