#include "dns/doh_provider.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/testing/thread_census.h"
#include "common/base64.h"
#include "common/http/http_client.h"
#include "common/testing/scratch.h"
#include "dns/codec.h"
#include "os/process.h"
#include "platform/redirected_interface.h"
#include "support/doh_test_server.h"
#include "support/upstream_fixture.h"
#include "test_support.h"

namespace quarnel::dns::doh_provider_test {
namespace {

using namespace std::chrono_literals;
using testing::DohBehaviour;
using testing::DohTestServer;
using testing::N;
using testing::run_task;
using testing::TestCa;

struct DohFixture : ::testing::Test {
  TestCa ca;
  testing::TestZone zone;
  std::shared_ptr<ResponseCache> cache = std::make_shared<ResponseCache>();

  DohFixture() {
    zone.add_a("www.example", {192, 0, 2, 80});
    zone.add_a("two.example", {192, 0, 2, 2});
  }
  DohOptions options(std::map<std::string, std::vector<std::string>> names) {
    DohOptions o;
    o.bootstrap = testing::test_bootstrap(std::move(names));
    o.test_ca_pem = ca.cert_pem();
    return o;
  }
  static std::string url(const DohTestServer& s, const char* host = "doh.test") {
    return "https://" + std::string(host) + ":" + std::to_string(s.port()) + "/dns-query";
  }
  std::shared_ptr<DohProvider> provider(std::string endpoint, DohOptions o) {
    auto p = run_task(new_doh_provider(std::move(endpoint), cache, std::move(o)));
    EXPECT_TRUE(p) << p.error().full_text();
    return *p;
  }
  common::Result<Message> ask(const std::shared_ptr<DohProvider>& p, std::string_view name, std::uint16_t id = 0x4242) {
    return run_task(p->query(make_query(N(name), RecordType::A, id)));
  }
};

TEST_F(DohFixture, AnswersOverHttp2AndHttp11WithTheRfc8484Request) {
  struct Case {
    bool http2;
    const char* protocol;
  };
  for (const Case& c : {Case{true, "h2"}, Case{false, "http/1.1"}}) {
    DohBehaviour behaviour;
    behaviour.http2 = c.http2;
    DohTestServer server(zone, ca.issue({"doh.test"}), behaviour);
    cache = std::make_shared<ResponseCache>();
    auto p = provider(url(server), options({{"doh.test", {"127.0.0.1"}}}));
    EXPECT_TRUE(p->pinned());
    const Message query = make_query(N("www.example"), RecordType::A, 0x3131);
    auto r = run_task(p->query(query));
    ASSERT_TRUE(r) << c.protocol << ": " << r.error().full_text();
    EXPECT_EQ(r->header.id, 0x3131);
    ASSERT_EQ(r->answers.size(), 1u);
    EXPECT_EQ(r->answers[0].rdata, (Bytes{192, 0, 2, 80}));

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].protocol, c.protocol);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/dns-query?dns=" + common::base64url_encode(*serialize_message(query)));
    EXPECT_EQ(seen[0].path.find('='), seen[0].path.find("?dns=") + 4);  // no padding after it
    EXPECT_EQ(seen[0].headers["content-type"], "application/dns-message");
    EXPECT_EQ(seen[0].headers["accept"], "application/dns-message");

    // Stored: asked again, the cache answers.
    ASSERT_TRUE(ask(p, "WWW.EXAMPLE"));
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// A stopping engine closes its upstreams while their handles live on: the
// transfer thread ends then, not with the last handle, and later queries
// fail at once.
TEST_F(DohFixture, CloseEndsTheTransferThreadAndLaterQueriesFail) {
  DohTestServer server(zone, ca.issue({"doh.test"}));
  const std::size_t before = common::testing::threads_named("doh-transfer");
  auto p = provider(url(server), options({{"doh.test", {"127.0.0.1"}}}));
  ASSERT_TRUE(ask(p, "www.example"));
  EXPECT_EQ(common::testing::threads_named("doh-transfer"), before + 1);
  p->close();
  EXPECT_EQ(common::testing::threads_named("doh-transfer"), before);
  auto after = ask(p, "two.example");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().full_text(), "DoH provider closed");
  p->close();  // a second close is harmless
}

TEST_F(DohFixture, RequestUrlUsesTheUrlSafeAlphabetWithoutPadding) {
  DohTestServer server(zone, ca.issue({"doh.test"}));
  auto p = provider(url(server), options({{"doh.test", {"127.0.0.1"}}}));
  // ID 0xFBFF encodes as "+/8" in standard Base64.
  Message q = make_query(N("a.example"), RecordType::A, 0xFBFF);
  auto wire = *serialize_message(q);
  const std::string u = p->request_url(wire);
  EXPECT_EQ(u.substr(0, url(server).size() + 8), url(server) + "?dns=-_8");
  EXPECT_EQ(u.back() == '=', false);
  EXPECT_EQ(u.find('+'), std::string::npos);
  EXPECT_EQ(u.find('/', url(server).size()), std::string::npos);
}

TEST_F(DohFixture, ErrorStatusFailsWithItsReasonAndCachesNothing) {
  DohBehaviour unavailable;
  unavailable.status = 503;
  DohTestServer server(zone, ca.issue({"doh.test"}), unavailable);
  auto p = provider(url(server), options({{"doh.test", {"127.0.0.1"}}}));
  auto r = ask(p, "www.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "DoH request failed: 503 Service Unavailable");
  EXPECT_EQ(cache->entry_count(), 0u);
  EXPECT_EQ(common::http_status_text(404), "404 Not Found");
  EXPECT_EQ(common::http_status_text(599), "599 <unknown status code>");
}

TEST_F(DohFixture, RedirectsAreNotFollowedAndOversizeAnswersRefused) {
  for (bool http2 : {true, false}) {
    DohBehaviour moved;
    moved.status = 302;
    moved.http2 = http2;
    DohTestServer server(zone, ca.issue({"doh.test", "elsewhere.test"}), moved);
    auto p = provider(url(server), options({{"doh.test", {"127.0.0.1"}}, {"elsewhere.test", {"127.0.0.1"}}}));
    auto r = ask(p, "www.example");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "DoH request failed: 302 Found");
    EXPECT_EQ(server.requests().size(), 1u);

    DohBehaviour huge;
    huge.oversize = kMaxDohResponseBytes + 1;
    huge.http2 = http2;
    DohTestServer big(zone, ca.issue({"doh.test"}), huge);
    auto q = ask(provider(url(big), options({{"doh.test", {"127.0.0.1"}}})), "www.example");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().full_text(), "DoH response larger than 65535 bytes");
  }
  EXPECT_EQ(cache->entry_count(), 0u);
}

TEST_F(DohFixture, NxdomainIsReturnedAndCached) {
  DohTestServer server(zone, ca.issue({"doh.test"}));
  auto p = provider(url(server), options({{"doh.test", {"127.0.0.1"}}}));
  auto r = ask(p, "nowhere.example");
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->header.rcode, ResponseCode::NXDomain);
  EXPECT_EQ(cache->entry_count(), 1u);
}

TEST_F(DohFixture, UntrustedOrMisnamedCertificateFails) {
  TestCa stranger("Untrusted Test CA");
  for (const testing::TestCert& cert : {stranger.issue({"doh.test"}), ca.issue({"other.test"})}) {
    DohTestServer server(zone, cert);
    auto p = provider(url(server), options({{"doh.test", {"127.0.0.1"}}}));
    auto r = ask(p, "www.example");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full_text().find("certificate"), std::string::npos) << r.error().full_text();
    EXPECT_TRUE(server.requests().empty());
  }
  EXPECT_EQ(cache->entry_count(), 0u);
}

TEST_F(DohFixture, PinnedIpv6AddressIsUsed) {
  DohTestServer server(zone, ca.issue({"doh.test"}), DohBehaviour(), true);
  testing::LogCapture log;
  auto p = provider(url(server), options({{"doh.test", {"::1"}}}));
  EXPECT_EQ(log.count("[quarnel_engine::dns::provider] info: DoH upstream pinned at bootstrap (no runtime OS lookup) "
                      "host=doh.test addrs=[[::1]:" +
                      std::to_string(server.port()) + "]"),
            1u);
  auto r = ask(p, "www.example");
  ASSERT_TRUE(r) << r.error().full_text();
}

TEST_F(DohFixture, AddressLiteralEndpointsNeedNoLookup) {
  DohTestServer v4(zone, ca.issue({}, {"127.0.0.1"}));
  auto p4 = provider("https://127.0.0.1:" + std::to_string(v4.port()) + "/dns-query", options({}));
  EXPECT_TRUE(p4->pinned());
  auto r4 = ask(p4, "www.example");
  ASSERT_TRUE(r4) << r4.error().full_text();
  DohTestServer v6(zone, ca.issue({}, {"::1"}), DohBehaviour(), true);
  auto p6 = provider("https://[::1]:" + std::to_string(v6.port()) + "/dns-query", options({}));
  EXPECT_TRUE(p6->pinned());
  auto r6 = ask(p6, "two.example");
  ASSERT_TRUE(r6) << r6.error().full_text();
}

TEST_F(DohFixture, UnpinnedProviderRefusesWhileDnsIsRedirected) {
  DohTestServer server(zone, ca.issue({"doh.test"}));
  testing::LogCapture log;
  auto p = provider(url(server), options({}));
  EXPECT_FALSE(p->pinned());
  EXPECT_EQ(log.matching("[quarnel_engine::dns::provider] warn: DoH bootstrap lookup failed - provider will FAIL-FAST "
                         "(not fall back to query-time getaddrinfo, which DEADLOCKS if system DNS is redirected at "
                         "us). The registry uses the other providers; this one recovers on the next restart. "
                         "host=doh.test error=bootstrap lookup of doh.test:")
                .size(),
            1u);
  platform::redirected_interface_index().store(3);
  auto r = ask(p, "www.example");
  platform::redirected_interface_index().store(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "DoH provider " + url(server) +
                                       " is unpinned (bootstrap lookup failed) AND system DNS is redirected at this "
                                       "proxy - refusing a query-time OS lookup that would deadlock; restart to re-pin");
  EXPECT_TRUE(server.requests().empty());
  // With the cell at zero, the client resolves the host itself
  // ("localhost" from the hosts file).
  DohTestServer local(zone, ca.issue({"localhost"}));
  auto by_name = provider(url(local, "localhost"), options({}));
  auto answered = ask(by_name, "www.example");
  ASSERT_TRUE(answered) << answered.error().full_text();
}

TEST_F(DohFixture, BadEndpointsAreBuiltUnpinned) {
  testing::LogCapture log;
  auto p = provider("not a url", options({}));
  EXPECT_FALSE(p->pinned());
  EXPECT_EQ(log.matching("[quarnel_engine::dns::provider] warn: DoH endpoint URL unparseable - no bootstrap pin "
                         "url=not a url error=")
                .size(),
            1u);
  auto r = ask(p, "www.example");
  EXPECT_FALSE(r);
  auto empty = run_task(p->query(Message{}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().full_text(), "Empty DNS query");
}

TEST_F(DohFixture, SilentServerTimesOutAndACancelledQueryEndsAtOnce) {
  // The server answers only after a minute (its stop wakes it): far later
  // than the time limit and the budget below, however loaded the machine.
  DohBehaviour slow;
  slow.delay = 60s;
  DohTestServer server(zone, ca.issue({"doh.test"}), slow);
  DohOptions o = options({{"doh.test", {"127.0.0.1"}}});
  o.timeout = 300ms;
  auto p = provider(url(server), o);
  auto r = ask(p, "www.example");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full_text().find("timed out"), std::string::npos) << r.error().full_text();

  auto patient = provider(url(server), options({{"doh.test", {"127.0.0.1"}}}));
  const auto start = std::chrono::steady_clock::now();
  bool budget_won = run_task([](std::shared_ptr<DohProvider> prov) -> Task<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(200ms);
    auto v = co_await (prov->query(make_query(N("two.example"), RecordType::A, 1)) ||
                       t.async_wait(boost::asio::use_awaitable));
    co_return v.index() == 1;
  }(patient));
  EXPECT_TRUE(budget_won);
  // The cancelled query did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, slow.delay / 2);
  EXPECT_EQ(cache->entry_count(), 0u);
}

TEST_F(DohFixture, ConcurrentQueriesShareTheHttp2Connection) {
  DohTestServer server(zone, ca.issue({"doh.test"}));
  auto p = provider(url(server), options({{"doh.test", {"127.0.0.1"}}}));
  ASSERT_TRUE(ask(p, "www.example"));
  auto both = run_task([](std::shared_ptr<DohProvider> prov) -> Task<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [a, b] = co_await (prov->query(make_query(N("two.example"), RecordType::A, 1)) &&
                            prov->query(make_query(N("nowhere.example"), RecordType::A, 2)));
    co_return (a ? 1 : 0) + (b ? 1 : 0);
  }(p));
  EXPECT_EQ(both, 2);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections(), 1);
}

#ifdef QUARNEL_KDIG
// kdig, a real DoH client, gets the same answer from the test upstream.
TEST_F(DohFixture, KdigAgreesWithTheTestUpstream) {
  common::testing::ScratchDir dir;
  common::testing::write_text_file(dir / "ca.pem", ca.cert_pem());
  DohTestServer server(zone, ca.issue({"doh.test"}));
  os::PosixProcessRunner runner;
  os::RunOptions ten_seconds;
  ten_seconds.timeout = 10s;
  auto out = runner.run({QUARNEL_KDIG, "@127.0.0.1", "-p", std::to_string(server.port()), "+https=/dns-query",
                         "+https-get", "+tls-ca=" + (dir / "ca.pem").string(), "+tls-hostname=doh.test", "+short",
                         "www.example", "A"},
                        ten_seconds);
  ASSERT_TRUE(out) << out.error().full_text();
  EXPECT_EQ(out->exit_code, 0) << out->err;
  EXPECT_EQ(out->out, "192.0.2.80\n") << out->err;
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].protocol, "h2");
  EXPECT_EQ(seen[0].method, "GET");
}
#endif

}  // namespace
}  // namespace quarnel::dns::doh_provider_test
