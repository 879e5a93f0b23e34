// The upstream race over real encrypted upstreams on loopback: a DoH
// endpoint that fails with a status and a DoT server that answers.
#include <gtest/gtest.h>

#include "dns/doh_provider.h"
#include "dns/dot_provider.h"
#include "dns/provider_stats.h"
#include "dns/upstream_registry.h"
#include "support/doh_test_server.h"
#include "support/dot_test_server.h"
#include "support/upstream_fixture.h"
#include "test_support.h"

namespace quarnel::dns {
namespace {

using testing::N;
using testing::run_task;

TEST(EncryptedRace, FailingDohLosesToAnsweringDot) {
  testing::TestCa ca;
  testing::TestZone zone;
  zone.add_a("race.example", {192, 0, 2, 99});
  testing::DohBehaviour unavailable;
  unavailable.status = 503;
  testing::DohTestServer doh_server(zone, ca.issue({"doh.test"}), unavailable);
  // DoT answers late, so that the DoH failure is seen first.
  testing::DotBehaviour late;
  late.delay = std::chrono::milliseconds(400);
  testing::DotTestServer dot_server(zone, ca.issue({"dot.test"}), late);
  auto cache = std::make_shared<ResponseCache>();

  DohOptions doh_options;
  doh_options.bootstrap = testing::test_bootstrap({{"doh.test", {"127.0.0.1"}}});
  doh_options.test_ca_pem = ca.cert_pem();
  const std::string endpoint = "https://doh.test:" + std::to_string(doh_server.port()) + "/dns-query";
  auto doh = run_task(new_doh_provider(endpoint, cache, doh_options));
  ASSERT_TRUE(doh);

  DotOptions dot_options;
  dot_options.port = dot_server.port();
  dot_options.bootstrap = testing::test_bootstrap({{"dot.test", {"127.0.0.1"}}});
  dot_options.trust_anchors = *TrustAnchors::from_pem(ca.cert_pem());
  auto dot = run_task(new_dot_provider("dot.test", cache, dot_options));

  const ProviderStats doh_before = provider_stats(endpoint).value_or(ProviderStats{});
  testing::LogCapture log;
  auto registry = std::make_shared<UpstreamRegistry>(std::vector<std::shared_ptr<UpstreamProvider>>{*doh, dot}, cache);
  auto r = run_task(registry->resolve(make_query(N("race.example"), RecordType::A, 5)));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->header.rcode, ResponseCode::NoError);
  ASSERT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(r->answers[0].rdata, (Bytes{192, 0, 2, 99}));
  EXPECT_EQ(log.count("[quarnel_engine::dns] debug: Racing success from provider: dot.test"), 1u);
  const ProviderStats doh_after = provider_stats(endpoint).value_or(ProviderStats{});
  EXPECT_EQ(doh_after.queries_ok, doh_before.queries_ok);
  EXPECT_EQ(doh_after.queries_err, doh_before.queries_err + 1);
  EXPECT_EQ(log.count("[quarnel_engine::dns] warn: Provider " + endpoint +
                      " (index 0) failed: DoH request failed: 503 Service Unavailable"),
            1u);
  // The registry's cache now answers without either upstream.
  auto again = run_task(registry->resolve(make_query(N("race.example"), RecordType::A, 6)));
  ASSERT_TRUE(again);
  EXPECT_EQ(dot_server.queries(), 1);
}

}  // namespace
}  // namespace quarnel::dns
