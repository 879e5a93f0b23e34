#include "dns/doq_provider.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/thread_census.h"
#include "common/byte_order.h"
#include "dns/codec.h"
#include "dns/quic_client.h"
#include "support/doq_test_server.h"
#include "support/upstream_fixture.h"
#include "test_support.h"

namespace quarnel::dns::doq_provider_test {
namespace {

using namespace std::chrono_literals;
using testing::DoqBehaviour;
using testing::DoqTestServer;
using testing::N;
using testing::run_task;
using testing::TestCa;

struct DoqFixture : ::testing::Test {
  TestCa ca;
  testing::TestZone zone;
  std::shared_ptr<ResponseCache> cache = std::make_shared<ResponseCache>();

  DoqFixture() {
    zone.add_a("doq.test", {192, 0, 2, 53});
    zone.add_a("www.example", {192, 0, 2, 80});
    zone.add_a("two.example", {192, 0, 2, 2});
    zone.add_a("three.example", {192, 0, 2, 3});
  }

  DoqOptions options(std::uint16_t port, std::map<std::string, std::vector<std::string>> names) {
    DoqOptions o;
    o.port = port;
    o.bootstrap = testing::test_bootstrap(std::move(names));
    o.trust_anchors = *TrustAnchors::from_pem(ca.cert_pem());
    return o;
  }
  std::shared_ptr<DoqProvider> provider(std::string host, DoqOptions o) {
    auto p = run_task(new_doq_provider(std::move(host), cache, std::move(o)));
    EXPECT_TRUE(p) << p.error().full_text();
    return p ? *p : nullptr;
  }
  std::shared_ptr<DoqProvider> local_provider(const DoqTestServer& server, DoqOptions o = {}) {
    DoqOptions base = options(server.port(), {{"doq.test", {"127.0.0.1"}}});
    base.handshake_timeout = o.handshake_timeout;
    base.pause_step = o.pause_step;
    base.idle_timeout = o.idle_timeout;
    return provider("doq.test", std::move(base));
  }
  common::Result<Message> ask(const std::shared_ptr<DoqProvider>& p, std::string_view name, std::uint16_t id = 0x4242) {
    return run_task(p->query(make_query(N(name), RecordType::A, id)));
  }
};

// A framed answer of exactly `framed_size` bytes (a NULL record padding the
// message out) to the query in `q`.
Bytes framed_answer_of_size(std::span<const std::uint8_t> q, std::size_t framed_size) {
  Message query = *parse_message(q);
  Message answer = make_response(query, ResponseCode::NoError);
  Record pad{query.questions[0].name, RecordType::NULL_, dns_class::IN, 300, {}};
  answer.answers.push_back(pad);
  const std::size_t base = serialize_message(answer)->size();
  answer.answers[0].rdata.assign(framed_size - 2 - base, 0xAB);
  Bytes wire = *serialize_message(answer);
  EXPECT_EQ(wire.size() + 2, framed_size);
  return testing::doq_frame(wire);
}

TEST(DoqConstants, ProductionFiguresAndTexts) {
  EXPECT_EQ(kDoqAttempts, 3u);
  EXPECT_EQ(kDoqHandshakeTimeout, 5s);
  EXPECT_EQ(kDoqPauseStep, 50ms);
  EXPECT_EQ(kDoqIdleTimeout, 30s);
  EXPECT_EQ(kDoqMaxResponseBytes, 65535u);
  EXPECT_STREQ(kDoqAlpn, "doq");
  const DoqOptions defaults;
  EXPECT_EQ(defaults.port, 853);
  EXPECT_EQ(defaults.handshake_timeout, kDoqHandshakeTimeout);
  EXPECT_EQ(defaults.pause_step, kDoqPauseStep);
  EXPECT_EQ(defaults.idle_timeout, kDoqIdleTimeout);
  EXPECT_EQ(defaults.trust_anchors, nullptr);
  EXPECT_EQ(doq_handshake_timeout_text(kDoqHandshakeTimeout, 3), "DoQ handshake timed out after 5s (attempt 3)");
  EXPECT_EQ(doq_handshake_timeout_text(300ms, 1), "DoQ handshake timed out after 300ms (attempt 1)");
}

TEST(DoqDecodeResponse, FramingChecksAndTheirTexts) {
  Message answer = make_response(make_query(N("www.example"), RecordType::A, 0), ResponseCode::NoError);
  answer.answers.push_back(make_a_record(N("www.example"), 300, {192, 0, 2, 80}));
  const Bytes wire = *serialize_message(answer);
  const Bytes framed = testing::doq_frame(wire);
  Bytes trailing = framed;
  trailing.insert(trailing.end(), {1, 2, 3});
  Bytes one_short(framed.begin(), framed.end() - 1);
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;  // full text; empty: decodes to `answer`
  };
  const Case cases[] = {
      {"framed", framed, ""},
      {"trailing bytes", trailing, ""},
      {"nothing", {}, "DoQ: response too short (0 bytes)"},
      {"one byte", {0x00}, "DoQ: response too short (1 bytes)"},
      {"one byte short", one_short,
       "DoQ: length prefix (" + std::to_string(wire.size()) + ") exceeds received bytes (" +
           std::to_string(wire.size() - 1) + ")"},
      {"prefix only", {0x00, 0x05}, "DoQ: length prefix (5) exceeds received bytes (0)"},
      {"largest prefix", {0xFF, 0xFF, 0x00}, "DoQ: length prefix (65535) exceeds received bytes (1)"},
      {"prefix 0", {0x00, 0x00, 0xAA}, "DoQ: response parse failed: "},
  };
  for (const Case& c : cases) {
    auto r = doq_decode_response(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().full_text();
      EXPECT_EQ(*r, answer) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().full_text().starts_with(c.error)) << c.what << ": " << r.error().full_text();
      if (!c.error.ends_with(": ")) {
        EXPECT_EQ(r.error().full_text(), c.error) << c.what;
      }
    }
  }
}

TEST_F(DoqFixture, AnswersOverQuicWithIdZeroOnTheWireAndCaches) {
  DoqTestServer server(zone, ca.issue({"doq.test"}));
  testing::LogCapture log;
  auto p = local_provider(server);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name(), "doq.test");
  EXPECT_EQ(log.count("[quarnel_engine::dns::provider] info: DoQ upstream pinned at bootstrap host=doq.test addrs=[127.0.0.1:" +
                      std::to_string(server.port()) + "]"),
            1u);
  const Message request = make_query(N("www.example"), RecordType::A, 4660);
  auto r = run_task(p->query(request));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(request.header.id, 4660);  // the caller's request is untouched
  EXPECT_EQ(r->header.id, 4660);       // and the answer carries its id
  ASSERT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(r->answers[0].rdata, (Bytes{192, 0, 2, 80}));
  // On the wire the id was 0; the rest is the request as encoded.
  auto sent = server.received();
  ASSERT_EQ(sent.size(), 1u);
  Message zero_id = request;
  zero_id.header.id = 0;
  EXPECT_EQ(sent[0], *serialize_message(zero_id));
  EXPECT_EQ(log.count("[quarnel_engine::dns::provider] debug: DoQ: QUIC connection established host=doq.test attempt=1"),
            1u);

  // The cache answers the same question again: no stream.
  auto again = ask(p, "WWW.example", 0x2222);
  ASSERT_TRUE(again);
  EXPECT_EQ(server.queries(), 1);
  // NXDOMAIN is an answer too, and goes into the cache.
  auto nx = ask(p, "missing.example");
  ASSERT_TRUE(nx);
  EXPECT_EQ(nx->header.rcode, ResponseCode::NXDomain);
  EXPECT_TRUE(cache->response_cache_get(N("missing.example"), RecordType::A));
  EXPECT_EQ(server.queries(), 2);
}

TEST_F(DoqFixture, CloseEndsTheEndpointThreadAndLaterQueriesFail) {
  DoqTestServer server(zone, ca.issue({"doq.test"}));
  const std::size_t before = common::testing::threads_named("doq-endpoint");
  auto p = local_provider(server);
  ASSERT_TRUE(p);
  ASSERT_TRUE(ask(p, "www.example"));
  EXPECT_EQ(common::testing::threads_named("doq-endpoint"), before + 1);
  p->close();
  EXPECT_EQ(common::testing::threads_named("doq-endpoint"), before);
  EXPECT_FALSE(ask(p, "two.example"));
}

TEST_F(DoqFixture, OneConnectionServesEveryQuery) {
  DoqTestServer server(zone, ca.issue({"doq.test"}));
  auto p = local_provider(server);
  for (const char* name : {"www.example", "two.example", "three.example"}) {
    auto r = ask(p, name);
    ASSERT_TRUE(r) << name << ": " << r.error().full_text();
    EXPECT_EQ(r->answers.size(), 1u);
  }
  EXPECT_EQ(server.handshakes(), 1);
  EXPECT_EQ(server.attempts(), 1);
  EXPECT_EQ(server.queries(), 3);
}

TEST_F(DoqFixture, QueriesArrivingTogetherShareOneEstablishment) {
  DoqTestServer server(zone, ca.issue({"doq.test"}));
  auto p = local_provider(server);
  auto answered = run_task([](std::shared_ptr<DoqProvider> prov) -> Task<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [a, b] = co_await (prov->query(make_query(N("www.example"), RecordType::A, 1)) &&
                            prov->query(make_query(N("two.example"), RecordType::A, 2)));
    co_return (a ? 1 : 0) + (b ? 1 : 0);
  }(p));
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(server.attempts(), 1);
  EXPECT_EQ(server.handshakes(), 1);
  EXPECT_EQ(server.queries(), 2);
}

TEST_F(DoqFixture, MalformedAnswersFailWithTheirTexts) {
  struct Case {
    const char* what;
    std::function<Bytes(std::span<const std::uint8_t>)> reply;
    std::string error;  // short text; empty: answered
  };
  const Case cases[] = {
      {"one byte", [](auto) { return Bytes{0x01}; }, "DoQ: response too short (1 bytes)"},
      {"nothing", [](auto) { return Bytes{}; }, "DoQ: response too short (0 bytes)"},
      {"prefix 300, 200 bytes", [](auto) { Bytes b{0x01, 0x2C}; b.resize(202, 0); return b; },
       "DoQ: length prefix (300) exceeds received bytes (200)"},
      {"prefix 0", [](auto) { return Bytes{0x00, 0x00, 0xFF}; }, "DoQ: response parse failed"},
      {"not a message", [](auto) { return Bytes{0x00, 0x03, 1, 2, 3}; }, "DoQ: response parse failed"},
      {"trailing bytes ignored",
       [this](std::span<const std::uint8_t> q) {
         Bytes b = testing::doq_frame(*zone.answer_wire(q));
         b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF});
         return b;
       },
       ""},
  };
  for (const Case& c : cases) {
    cache = std::make_shared<ResponseCache>();
    DoqTestServer server(zone, ca.issue({"doq.test"}), {.reply = c.reply});
    auto r = ask(local_provider(server), "www.example");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().full_text();
      EXPECT_EQ(r->answers.size(), 1u) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().short_text(), c.error) << c.what;
    EXPECT_EQ(cache->entry_count(), 0u) << c.what;
  }
}

TEST_F(DoqFixture, AnswersUpTo65535FramedBytesAreRead) {
  {
    DoqTestServer server(zone, ca.issue({"doq.test"}),
                         {.reply = [](std::span<const std::uint8_t> q) { return framed_answer_of_size(q, 65535); }});
    auto r = ask(local_provider(server), "www.example");
    ASSERT_TRUE(r) << r.error().full_text();
    ASSERT_EQ(r->answers.size(), 1u);
    EXPECT_EQ(r->answers[0].type, RecordType::NULL_);
  }
  cache = std::make_shared<ResponseCache>();
  {
    DoqTestServer server(zone, ca.issue({"doq.test"}), {.reply = [](std::span<const std::uint8_t> q) {
                                                          Bytes b = framed_answer_of_size(q, 65535);
                                                          b.push_back(0);  // one byte over
                                                          return b;
                                                        }});
    auto r = ask(local_provider(server), "www.example");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "DoQ: read response failed: stream data exceeds the read limit of 65535 bytes");
    EXPECT_EQ(cache->entry_count(), 0u);
  }
}

TEST_F(DoqFixture, ResetStreamFailsTheRead) {
  DoqTestServer server(zone, ca.issue({"doq.test"}), {.reset_streams = true});
  auto p = local_provider(server);
  auto r = ask(p, "www.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().short_text(), "DoQ: read response failed");
  EXPECT_EQ(r.error().full_text(), "DoQ: read response failed: stream reset by peer: error 1");
  // The connection itself is fine and stays in use.
  EXPECT_FALSE(ask(p, "two.example"));
  EXPECT_EQ(server.handshakes(), 1);
  EXPECT_EQ(server.queries(), 2);
}

TEST_F(DoqFixture, SilentServerTimesOutThreeAttemptsWithPauses) {
  DoqTestServer server(zone, ca.issue({"doq.test"}), {.withhold_handshake = true});
  testing::LogCapture log;
  DoqOptions o;
  o.handshake_timeout = 300ms;  // the engine's 5 s and 50 ms, stretched and
  o.pause_step = 400ms;         // shortened so that the pauses stand out
  auto p = local_provider(server, o);
  const auto start = std::chrono::steady_clock::now();
  auto r = ask(p, "www.example");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "DoQ handshake timed out after 300ms (attempt 3)");
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_EQ(log.count("[quarnel_engine::dns::provider] warn: DoQ: handshake timed out host=doq.test attempt=" +
                        std::to_string(attempt)),
              1u);
  EXPECT_EQ(server.attempts(), 3);
  // The pauses as scheduled: one step after attempt 1, two after attempt 2,
  // none after the last. (Stamps of the attempts on a busy machine are late
  // by whole scheduling slices, so the gaps between them say little.)
  const std::string pausing = "[quarnel_engine::dns::provider] debug: DoQ: pausing before the next attempt host=doq.test ";
  EXPECT_EQ(log.matching(pausing), (std::vector<std::string>{pausing + "attempt=1 pause=400ms",
                                                              pausing + "attempt=2 pause=800ms"}));
  // Timers never end early: the three time-outs and both pauses were waited.
  EXPECT_GE(took, 3 * 300ms + 400ms + 800ms);
  EXPECT_EQ(cache->entry_count(), 0u);
}

TEST_F(DoqFixture, SecondAttemptSucceedsAndTheFirstErrorIsDropped) {
  DoqTestServer server(zone, ca.issue({"doq.test"}), {.silent_attempts = 1});
  testing::LogCapture log;
  DoqOptions o;
  o.handshake_timeout = 300ms;
  auto p = local_provider(server, o);
  auto r = ask(p, "www.example");
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(server.attempts(), 2);
  EXPECT_EQ(log.count("[quarnel_engine::dns::provider] warn: DoQ: handshake timed out host=doq.test attempt=1"), 1u);
  EXPECT_EQ(log.count("[quarnel_engine::dns::provider] debug: DoQ: QUIC connection established host=doq.test attempt=2"),
            1u);
  // The connection of attempt 2 is the slot's: the next query reuses it.
  ASSERT_TRUE(ask(p, "two.example"));
  EXPECT_EQ(server.attempts(), 2);
  EXPECT_EQ(server.handshakes(), 1);
}

TEST_F(DoqFixture, QueryAbandonedDuringTheHandshakeReleasesTheSlot) {
  DoqTestServer server(zone, ca.issue({"doq.test"}), {.withhold_handshake = true});
  testing::LogCapture log;
  // Handshakes far longer than both queries may take, even on a loaded
  // machine: a query that waited for one would show.
  DoqOptions o;
  o.handshake_timeout = 60s;
  auto p = local_provider(server, o);
  auto abandon_after = [](std::shared_ptr<DoqProvider> prov, std::chrono::milliseconds d) -> Task<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(d);
    auto v = co_await (prov->query(make_query(N("www.example"), RecordType::A, 1)) ||
                       t.async_wait(boost::asio::use_awaitable));
    co_return v.index() == 1;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_task(abandon_after(p, 200ms)));
  EXPECT_TRUE(run_task(abandon_after(p, 200ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, o.handshake_timeout / 2);
  // Each query made its own first attempt: no lock left behind, no pause,
  // no time-out.
  EXPECT_EQ(server.attempts(), 2);
  EXPECT_EQ(log.matching("[quarnel_engine::dns::provider] warn: DoQ: handshake timed out").size(), 0u);
}

TEST_F(DoqFixture, CertificatesThatDoNotVerifyFailEveryAttempt) {
  TestCa stranger("Untrusted Test CA");
  struct Case {
    const char* what;
    testing::TestCert cert;
    std::vector<std::string> alpn;
    bool builtin_roots = false;
  };
  const Case cases[] = {
      {"untrusted CA", stranger.issue({"doq.test"}), {"doq"}},
      {"other name", ca.issue({"other.test"}), {"doq"}},
      {"built-in roots only", ca.issue({"doq.test"}), {"doq"}, true},
      {"no doq ALPN", ca.issue({"doq.test"}), {"h3"}},
  };
  for (const Case& c : cases) {
    DoqTestServer server(zone, c.cert, {.alpn = c.alpn});
    testing::LogCapture log;
    DoqOptions o = options(server.port(), {{"doq.test", {"127.0.0.1"}}});
    o.pause_step = 1ms;
    if (c.builtin_roots) o.trust_anchors = nullptr;
    auto r = ask(provider("doq.test", o), "www.example");
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().full_text().starts_with("DoQ handshake failed (attempt 3): ")) << r.error().full_text();
    EXPECT_EQ(server.attempts(), 3) << c.what;
    EXPECT_EQ(log.matching("[quarnel_engine::dns::provider] warn: DoQ: handshake failed host=doq.test attempt=").size(), 3u) << c.what;
    EXPECT_EQ(server.queries(), 0) << c.what;
  }
}

TEST_F(DoqFixture, CertificateErrorsNameTheReason) {
  DoqTestServer server(zone, ca.issue({"other.test"}));
  DoqOptions o = options(server.port(), {{"doq.test", {"127.0.0.1"}}});
  o.pause_step = 1ms;
  auto r = ask(provider("doq.test", o), "www.example");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full_text().find("invalid peer certificate"), std::string::npos) << r.error().full_text();
  EXPECT_NE(r.error().full_text().find("The name in the certificate does not match"), std::string::npos)
      << r.error().full_text();
}

TEST_F(DoqFixture, AddressLiteralHostIsCheckedAgainstTheCertificateAddress) {
  DoqTestServer good(zone, ca.issue({}, {"127.0.0.1"}));
  auto ok = ask(provider("127.0.0.1", options(good.port(), {})), "www.example");
  ASSERT_TRUE(ok) << ok.error().full_text();
  DoqTestServer wrong(zone, ca.issue({"doq.test"}, {"127.0.0.2"}));
  cache = std::make_shared<ResponseCache>();  // the first answer is cached
  DoqOptions o = options(wrong.port(), {});
  o.pause_step = 1ms;
  auto bad = ask(provider("127.0.0.1", o), "www.example");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().full_text().starts_with("DoQ handshake failed (attempt 3)")) << bad.error().full_text();
}

TEST_F(DoqFixture, FailedBootstrapRefusesWithoutSendingButServesTheCache) {
  testing::LogCapture log;
  auto p = provider("doq.test", options(853, {}));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->addrs().empty());
  EXPECT_EQ(log.count("[quarnel_engine::dns::provider] warn: DoQ bootstrap lookup failed - this provider will refuse "
                      "to connect rather than ask the redirected OS resolver for its own upstream host=doq.test "
                      "error=bootstrap lookup of doq.test:853 failed: failed to lookup address information: Name or "
                      "service not known"),
            1u);
  auto local = p->local_address();
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->ip.is_v4());
  EXPECT_TRUE(local->ip.is_unspecified());
  auto r = ask(p, "www.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "DoQ: no bootstrap address pinned for doq.test (lookup failed at construction)");
  EXPECT_EQ(p->datagrams_sent(), 0u);
  // A cached answer is still served.
  Message cached = make_response(make_query(N("www.example"), RecordType::A, 9), ResponseCode::NoError);
  cached.answers.push_back(make_a_record(N("www.example"), 300, {192, 0, 2, 99}));
  cache->response_cache_insert(N("www.example"), RecordType::A, cached);
  auto hit = ask(p, "www.example");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->answers[0].rdata, (Bytes{192, 0, 2, 99}));
  EXPECT_EQ(p->datagrams_sent(), 0u);
}

TEST_F(DoqFixture, EndpointFamilyFollowsTheFirstPinnedAddress) {
  auto v4 = provider("doq.test", options(853, {{"doq.test", {"127.0.0.1", "::1"}}}));
  auto v6 = provider("doq.test", options(853, {{"doq.test", {"::1", "127.0.0.1"}}}));
  ASSERT_TRUE(v4 && v6);
  EXPECT_TRUE(v4->local_address()->ip.is_v4());
  EXPECT_TRUE(v6->local_address()->ip.is_v6());
  EXPECT_TRUE(v6->local_address()->ip.is_unspecified());
  // And a server on IPv6 loopback answers through it.
  DoqTestServer server(zone, ca.issue({"doq.test"}), {}, /*ipv6=*/true);
  auto p = provider("doq.test", options(server.port(), {{"doq.test", {"::1"}}}));
  auto r = ask(p, "www.example");
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->answers.size(), 1u);
}

TEST_F(DoqFixture, ConnectionClosedWhenIdleIsReplacedOnTheNextQuery) {
  DoqTestServer server(zone, ca.issue({"doq.test"}), {.idle_timeout = 200ms});
  testing::LogCapture log;
  auto p = local_provider(server);
  ASSERT_TRUE(ask(p, "www.example"));
  // Watch the slot's connection (without replacing it) until the idle
  // close: real time, since QUIC's idle timer runs on the clock.
  auto conn = run_task(p->doq_get_connection());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(common::testing::eventually([&] { return static_cast<bool>((*conn)->close_reason()); }));
  EXPECT_EQ((*conn)->close_reason()->full_text(), "timed out");
  conn->reset();
  auto r = ask(p, "two.example");
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(log.count("[quarnel_engine::dns::provider] debug: DoQ: connection lost — reconnecting host=doq.test"), 1u);
  EXPECT_EQ(server.handshakes(), 2);
}

TEST_F(DoqFixture, ClosedConnectionAtStreamOpeningIsReplacedOnce) {
  // The first connection grants no stream and is closed by the server: the
  // query waits at the stream limit, sees the close, and goes on over a new
  // connection.
  DoqTestServer server(zone, ca.issue({"doq.test"}), {.streamless_connections = 1, .close_after = 150ms});
  auto p = local_provider(server);
  auto r = ask(p, "www.example");
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(server.handshakes(), 2);
  EXPECT_EQ(server.queries(), 1);
  // When the second connection fails the same way, the query fails.
  DoqTestServer twice(zone, ca.issue({"doq.test"}), {.streamless_connections = 2, .close_after = 150ms});
  cache = std::make_shared<ResponseCache>();  // the first answer is cached
  auto q = local_provider(twice);
  auto failed = ask(q, "www.example");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().short_text(), "DoQ: failed to open bidirectional stream");
  EXPECT_EQ(failed.error().full_text(), "DoQ: failed to open bidirectional stream: closed by peer: application error 0x0");
  EXPECT_EQ(twice.handshakes(), 2);
  EXPECT_EQ(twice.queries(), 0);
}

TEST_F(DoqFixture, EmptyQueryAsksNobody) {
  DoqTestServer server(zone, ca.issue({"doq.test"}));
  auto p = local_provider(server);
  auto r = run_task(p->query(Message{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "Empty DNS query");
  EXPECT_EQ(server.attempts(), 0);
  EXPECT_EQ(p->datagrams_sent(), 0u);
}

TEST_F(DoqFixture, ConnectRefusalsAreImmediate) {
  auto p = provider("bad host!", options(853, {{"bad host!", {"127.0.0.1"}}}));
  ASSERT_TRUE(p);
  testing::LogCapture log;
  auto r = ask(p, "www.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "DoQ connect error (attempt 3): invalid server name: bad host!");
  EXPECT_EQ(log.matching("[quarnel_engine::dns::provider] warn: DoQ: connect error host=bad host! attempt=").size(), 3u);
  EXPECT_EQ(p->datagrams_sent(), 0u);
}


}  // namespace
}  // namespace quarnel::dns::doq_provider_test
