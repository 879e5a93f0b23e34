// The upstream race over real encrypted upstreams on loopback: a DoH
// endpoint that fails with a status and a DoT server that answers; a silent
// DoQ server whose handshake the race abandons; and the local DNS server
// answering dig through a DoQ upstream.
#include <gtest/gtest.h>

#include <functional>

#include "dns/doh_provider.h"
#include "dns/doq_provider.h"
#include "dns/dot_provider.h"
#include "dns/provider_stats.h"
#include "dns/upstream_registry.h"
#include "support/doh_test_server.h"
#include "support/doq_test_server.h"
#include "support/dot_test_server.h"
#include "support/running_server.h"
#include "support/upstream_fixture.h"
#include "test_support.h"

namespace quarnel::dns {
namespace {

using namespace std::chrono_literals;
using testing::N;
using testing::run_task;

std::shared_ptr<DoqProvider> doq_provider(const testing::TestCa& ca, std::uint16_t port,
                                          std::shared_ptr<ResponseCache> cache,
                                          std::chrono::milliseconds handshake_timeout = kDoqHandshakeTimeout) {
  DoqOptions o;
  o.port = port;
  o.handshake_timeout = handshake_timeout;
  o.bootstrap = testing::test_bootstrap({{"doq.test", {"127.0.0.1"}}});
  o.trust_anchors = *TrustAnchors::from_pem(ca.cert_pem());
  auto p = run_task(new_doq_provider("doq.test", std::move(cache), o));
  EXPECT_TRUE(p) << p.error().full_text();
  return p ? *p : nullptr;
}

TEST(EncryptedRace, FailingDohLosesToAnsweringDot) {
  testing::TestCa ca;
  testing::TestZone zone;
  zone.add_a("race.example", {192, 0, 2, 99});
  testing::DohBehaviour unavailable;
  unavailable.status = 503;
  testing::DohTestServer doh_server(zone, ca.issue({"doh.test"}), unavailable);
  DohOptions doh_options;
  doh_options.bootstrap = testing::test_bootstrap({{"doh.test", {"127.0.0.1"}}});
  doh_options.test_ca_pem = ca.cert_pem();
  const std::string endpoint = "https://doh.test:" + std::to_string(doh_server.port()) + "/dns-query";
  const auto stats = std::make_shared<ProviderStatsMap>();
  // DoT answers once the DoH failure has been counted, so that it is seen
  // first however slow the machine (a fixed delay lost to a busy one).
  testing::DotBehaviour late;
  late.answer_when = [&] {
    return stats->get(endpoint).value_or(ProviderStats{}).queries_err > 0;
  };
  testing::DotTestServer dot_server(zone, ca.issue({"dot.test"}), late);
  auto cache = std::make_shared<ResponseCache>();

  auto doh = run_task(new_doh_provider(endpoint, cache, doh_options));
  ASSERT_TRUE(doh);

  DotOptions dot_options;
  dot_options.port = dot_server.port();
  dot_options.bootstrap = testing::test_bootstrap({{"dot.test", {"127.0.0.1"}}});
  dot_options.trust_anchors = *TrustAnchors::from_pem(ca.cert_pem());
  auto dot = run_task(new_dot_provider("dot.test", cache, dot_options));

  testing::LogCapture log;
  auto registry =
      std::make_shared<UpstreamRegistry>(std::vector<std::shared_ptr<UpstreamProvider>>{*doh, dot}, cache, nullptr, stats);
  auto r = run_task(registry->resolve(make_query(N("race.example"), RecordType::A, 5)));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->header.rcode, ResponseCode::NoError);
  ASSERT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(r->answers[0].rdata, (Bytes{192, 0, 2, 99}));
  EXPECT_EQ(log.count("[quarnel_engine::dns] debug: Racing success from provider: dot.test"), 1u);
  const ProviderStats doh_after = stats->get(endpoint).value_or(ProviderStats{});
  EXPECT_EQ(doh_after.queries_ok, 0u);
  EXPECT_EQ(doh_after.queries_err, 1u);
  EXPECT_EQ(log.count("[quarnel_engine::dns] warn: Provider " + endpoint +
                      " (index 0) failed: DoH request failed: 503 Service Unavailable"),
            1u);
  // The registry's cache now answers without either upstream.
  auto again = run_task(registry->resolve(make_query(N("race.example"), RecordType::A, 6)));
  ASSERT_TRUE(again);
  EXPECT_EQ(dot_server.queries(), 1);
}

TEST(EncryptedRace, SilentDoqLosesToDotAndItsHandshakeIsAbandoned) {
  testing::TestCa ca;
  testing::TestZone zone;
  zone.add_a("race.example", {192, 0, 2, 99});
  zone.add_a("again.example", {192, 0, 2, 98});
  testing::DoqTestServer doq_server(zone, ca.issue({"doq.test"}), {.withhold_handshake = true});
  testing::DotTestServer dot_server(zone, ca.issue({"dot.test"}));
  auto cache = std::make_shared<ResponseCache>();
  // Handshakes far longer than any race may take, even on a loaded machine.
  constexpr auto kHandshake = 60s;
  auto doq = doq_provider(ca, doq_server.port(), cache, kHandshake);
  DotOptions dot_options;
  dot_options.port = dot_server.port();
  dot_options.bootstrap = testing::test_bootstrap({{"dot.test", {"127.0.0.1"}}});
  dot_options.trust_anchors = *TrustAnchors::from_pem(ca.cert_pem());
  auto dot = run_task(new_dot_provider("dot.test", cache, dot_options));
  auto registry = std::make_shared<UpstreamRegistry>(std::vector<std::shared_ptr<UpstreamProvider>>{doq, dot}, cache);

  testing::LogCapture quiet(common::LogLevel::Error);
  const auto start = std::chrono::steady_clock::now();
  for (const char* name : {"race.example", "again.example"}) {
    auto r = run_task(registry->resolve(make_query(N(name), RecordType::A, 5)));
    ASSERT_TRUE(r) << name << ": " << r.error().full_text();
    EXPECT_EQ(r->answers.size(), 1u) << name;
  }
  // Neither race waited for the DoQ handshake, and the second one started
  // its own first attempt: the first left no lock behind.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHandshake / 2);
  EXPECT_EQ(doq_server.attempts(), 2);
  EXPECT_EQ(dot_server.queries(), 2);
}

// The local DNS server on two runtime threads, its registry holding one DoQ
// upstream: dig's queries over UDP and TCP all go over one QUIC connection.
// An encrypted upstream that answers another question than the one asked
// (a mixed-up or confused server) is not an answer: it is neither returned
// nor cached under the asked name, where it would answer every later query.
TEST(EncryptedUpstreams, AnAnswerToAnotherQuestionIsRefusedAndNeverCached) {
  testing::TestCa ca;
  testing::TestZone zone;
  zone.add_a("asked.example", {192, 0, 2, 1});
  zone.add_a("other.example", {198, 51, 100, 66});
  zone.mix_up("asked.example", "other.example");
  testing::DohTestServer doh_server(zone, ca.issue({"doh.test"}));
  testing::DotTestServer dot_server(zone, ca.issue({"dot.test"}));
  testing::DoqTestServer doq_server(zone, ca.issue({"doq.test"}));
  DohOptions doh_options;
  doh_options.bootstrap = testing::test_bootstrap({{"doh.test", {"127.0.0.1"}}});
  doh_options.test_ca_pem = ca.cert_pem();
  const std::string doh_endpoint = "https://doh.test:" + std::to_string(doh_server.port()) + "/dns-query";
  DotOptions dot_options;
  dot_options.port = dot_server.port();
  dot_options.bootstrap = testing::test_bootstrap({{"dot.test", {"127.0.0.1"}}});
  dot_options.trust_anchors = *TrustAnchors::from_pem(ca.cert_pem());

  using Make = std::function<std::shared_ptr<UpstreamProvider>(std::shared_ptr<ResponseCache>)>;
  const std::vector<std::pair<Make, std::string>> cases = {
      {[&](auto cache) -> std::shared_ptr<UpstreamProvider> {
         auto p = run_task(new_doh_provider(doh_endpoint, std::move(cache), doh_options));
         return p ? *p : nullptr;
       },
       "DoH answer is for another question"},
      {[&](auto cache) -> std::shared_ptr<UpstreamProvider> {
         return run_task(new_dot_provider("dot.test", std::move(cache), dot_options));
       },
       "DoT answer is for another question"},
      {[&](auto cache) -> std::shared_ptr<UpstreamProvider> {
         return doq_provider(ca, doq_server.port(), std::move(cache));
       },
       "DoQ: answer is for another question"},
  };
  for (const auto& [make, refusal] : cases) {
    auto cache = std::make_shared<ResponseCache>();
    auto provider = make(cache);
    ASSERT_NE(provider, nullptr) << refusal;
    auto mixed = run_task(provider->query(make_query(N("asked.example"), RecordType::A, 7)));
    ASSERT_FALSE(mixed) << refusal;
    EXPECT_EQ(mixed.error().full_text(), refusal);
    EXPECT_EQ(cache->entry_count(), 0u) << refusal;
    // The provider still serves a question that is answered rightly, and a
    // name differing only in letter case is the same question.
    auto right = run_task(provider->query(make_query(N("OTHER.example"), RecordType::A, 8)));
    ASSERT_TRUE(right) << refusal << ": " << right.error().full_text();
    ASSERT_EQ(right->answers.size(), 1u);
    EXPECT_EQ(right->answers[0].rdata, (Bytes{198, 51, 100, 66}));
    EXPECT_EQ(cache->entry_count(), 1u) << refusal;
  }
}

TEST(DoqThroughTheLocalServer, DigGetsAnswersOverOneConnection) {
  testing::TestCa ca;
  testing::TestZone zone;
  const std::vector<std::string> names = {"one.example", "two.example", "three.example", "four.example"};
  for (std::size_t i = 0; i < names.size(); ++i)
    zone.add_a(names[i], {192, 0, 2, static_cast<std::uint8_t>(10 + i)});
  testing::DoqTestServer doq_server(zone, ca.issue({"doq.test"}));
  auto cache = std::make_shared<ResponseCache>();
  auto doq = doq_provider(ca, doq_server.port(), cache);
  testing::LogCapture quiet(common::LogLevel::Error);
  testing::RunningServer server(
      std::make_shared<UpstreamRegistry>(std::vector<std::shared_ptr<UpstreamProvider>>{doq}, cache));
  const std::string udp = std::to_string(server.port("udp 127.0.0.1"));
  const std::string tcp = std::to_string(server.port("tcp 127.0.0.1"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::vector<std::string> args = {"@127.0.0.1", "-p", i % 2 == 0 ? udp : tcp, "+short", names[i], "A"};
    if (i % 2 == 1) args.insert(args.begin() + 3, "+tcp");
    EXPECT_EQ(testing::dig(args), "192.0.2." + std::to_string(10 + i) + "\n") << names[i];
  }
  EXPECT_EQ(doq_server.handshakes(), 1);
  EXPECT_EQ(doq_server.queries(), 4);
}

}  // namespace
}  // namespace quarnel::dns
