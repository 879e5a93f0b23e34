#include "dns/upstream_registry.h"

#include <gtest/gtest.h>

#include "dns/provider_stats.h"
#include "test_support.h"

namespace quarnel::dns::upstream_registry_test {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::N;
using testing::run_task;
using Script = testing::ScriptedProvider::Script;

std::shared_ptr<testing::ScriptedProvider> provider(std::string name, Script s) {
  return std::make_shared<testing::ScriptedProvider>(std::move(name), s);
}

// One provider's counts in the statistics a race's registry writes.
struct StatsDelta {
  std::shared_ptr<const ProviderStatsMap> stats;
  std::string name;
  std::uint64_t ok() const { return stats->get(name).value_or(ProviderStats{}).queries_ok; }
  std::uint64_t err() const { return stats->get(name).value_or(ProviderStats{}).queries_err; }
};

struct Race {
  std::vector<std::shared_ptr<testing::ScriptedProvider>> providers;
  std::shared_ptr<ResponseCache> cache = std::make_shared<ResponseCache>();
  std::shared_ptr<ProviderStatsMap> stats = std::make_shared<ProviderStatsMap>();

  common::Result<Message> resolve(Message q) {
    std::vector<std::shared_ptr<UpstreamProvider>> list(providers.begin(), providers.end());
    auto registry = std::make_shared<UpstreamRegistry>(std::move(list), cache, nullptr, stats);
    return run_task(registry->resolve(std::move(q)));
  }
};

const std::string kRefusedWarn =
    "[quarnel_engine::dns] warn: Provider race-a0 (index 0) returned Refused — not a race win, waiting for a better "
    "answer from the remaining providers";

TEST(UpstreamRace, RefusedThenNxdomainReturnsNxdomain) {
  LogCapture log;
  Race race{{provider("race-a0", {.delay = 5ms, .rcode = ResponseCode::Refused}),
             provider("race-a1", {.delay = 60ms, .rcode = ResponseCode::NXDomain})}};
  auto r = race.resolve(make_query(N("example.com"), RecordType::A, 1));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->header.rcode, ResponseCode::NXDomain);
  auto warns = log.matching("[quarnel_engine::dns] warn:");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], kRefusedWarn);
  EXPECT_EQ(log.matching("[quarnel_engine::dns] debug: Racing success from provider: race-a1").size(), 1u);
}

TEST(UpstreamRace, AllServfailServesTheFirstToArrive) {
  LogCapture log;
  // Gaps wide enough that a loaded machine's scheduling does not reorder the arrivals.
  Race race{{provider("race-b0", {.delay = 600ms, .rcode = ResponseCode::ServFail, .answer_id = 100}),
             provider("race-b1", {.delay = 5ms, .rcode = ResponseCode::ServFail, .answer_id = 101}),
             provider("race-b2", {.delay = 300ms, .rcode = ResponseCode::ServFail, .answer_id = 102})}};
  StatsDelta b0{race.stats, "race-b0"};
  auto r = race.resolve(make_query(N("example.com"), RecordType::A, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.rcode, ResponseCode::ServFail);
  EXPECT_EQ(r->header.id, 101);
  auto warns = log.matching("[quarnel_engine::dns] warn:");
  ASSERT_EQ(warns.size(), 4u);
  EXPECT_EQ(warns[3],
            "[quarnel_engine::dns] warn: All DNS providers for example.com.: returned a non-success response code; "
            "serving the first (ServFail) rather than erroring");
  // A SERVFAIL answer is an answer: it counts as ok.
  EXPECT_EQ(b0.ok(), 1u);
  EXPECT_EQ(b0.err(), 0u);
  // Nothing of it was cached.
  EXPECT_EQ(race.cache->entry_count(), 0u);
}

TEST(UpstreamRace, EveryProviderFailing) {
  LogCapture log;
  Race race{{provider("race-c0", {.delay = 1ms, .error = "DoT TCP connect timed out (no bootstrap address pinned)"})}};
  StatsDelta c0{race.stats, "race-c0"};
  auto r = race.resolve(make_query(N("example.com"), RecordType::A));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "All DNS providers failed for example.com.");
  EXPECT_EQ(log.matching("[quarnel_engine::dns] warn:"),
            std::vector<std::string>{"[quarnel_engine::dns] warn: Provider race-c0 (index 0) failed: DoT TCP connect "
                                     "timed out (no bootstrap address pinned)"});
  EXPECT_EQ(c0.err(), 1u);
}

// Offline, a provider fails for every query: its line is written once per
// interval, the next one with the count of those left out, and each
// provider has its own interval.
TEST(UpstreamRace, FailureLinesAreLimitedPerProviderPerInterval) {
  LogCapture log;
  auto clock = std::make_shared<common::ManualClock>();
  std::vector<std::shared_ptr<UpstreamProvider>> list{provider("race-g0", {.delay = 1ms, .error = "offline"}),
                                                      provider("race-g1", {.delay = 2ms, .error = "offline too"})};
  auto registry = std::make_shared<UpstreamRegistry>(std::move(list), nullptr, clock);
  const auto query_round = [&](int n) {
    for (int i = 0; i < n; ++i) EXPECT_FALSE(run_task(registry->resolve(make_query(N("example.com"), RecordType::A))));
  };
  query_round(5);
  EXPECT_EQ(log.matching("[quarnel_engine::dns] warn: Provider"),
            (std::vector<std::string>{"[quarnel_engine::dns] warn: Provider race-g0 (index 0) failed: offline",
                                      "[quarnel_engine::dns] warn: Provider race-g1 (index 1) failed: offline too"}));
  log.clear();
  clock->advance(kProviderWarnInterval - 1ns);
  query_round(3);
  EXPECT_TRUE(log.matching("[quarnel_engine::dns] warn: Provider").empty());
  clock->advance(1ns);
  query_round(2);
  EXPECT_EQ(log.matching("[quarnel_engine::dns] warn: Provider"),
            (std::vector<std::string>{
                "[quarnel_engine::dns] warn: Provider race-g0 (index 0) failed: offline (and 7 more failures not logged "
                "since its last line)",
                "[quarnel_engine::dns] warn: Provider race-g1 (index 1) failed: offline too (and 7 more failures not "
                "logged since its last line)"}));
}

TEST(UpstreamRace, FailureThenNoerror) {
  LogCapture log;
  Race race{{provider("race-d0", {.delay = 1ms, .error = "boom"}),
             provider("race-d1", {.delay = 10ms, .rcode = ResponseCode::NoError})}};
  StatsDelta d0{race.stats, "race-d0"}, d1{race.stats, "race-d1"};
  auto r = race.resolve(make_query(N("example.com"), RecordType::A));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.rcode, ResponseCode::NoError);
  EXPECT_EQ(d0.err(), 1u);
  EXPECT_EQ(d1.ok(), 1u);
}

TEST(UpstreamRace, WinnerCancelsTheLosersWork) {
  Race race{{provider("race-e0", {.never = true}), provider("race-e1", {.delay = 5ms}),
             provider("race-e2", {.delay = 120s})}};
  StatsDelta e0{race.stats, "race-e0"}, e1{race.stats, "race-e1"}, e2{race.stats, "race-e2"};
  auto start = std::chrono::steady_clock::now();
  auto r = race.resolve(make_query(N("example.com"), RecordType::A));
  ASSERT_TRUE(r);
  // run_task returns only once everything has ended: the losers were
  // cancelled, not waited out (race-e2 alone would take two minutes).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(race.providers[0]->cancelled.load(), 1);
  EXPECT_EQ(race.providers[2]->cancelled.load(), 1);
  EXPECT_EQ(race.providers[1]->completed.load(), 1);
  EXPECT_EQ(e0.ok() + e0.err(), 0u);
  EXPECT_EQ(e2.ok() + e2.err(), 0u);
  EXPECT_EQ(e1.ok(), 1u);
}

TEST(UpstreamRace, CacheHitAsksNoProvider) {
  LogCapture log;
  Race race{{provider("race-f0", {.delay = 1ms})}};
  Message cached = make_response(make_query(N("cached.example"), RecordType::A, 77), ResponseCode::NoError);
  cached.answers.push_back(make_a_record(N("cached.example"), 300, {10, 0, 0, 1}));
  race.cache->response_cache_insert(N("cached.example"), RecordType::A, cached);
  StatsDelta f0{race.stats, "race-f0"};
  auto r = race.resolve(make_query(N("CACHED.example"), RecordType::A, 5));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, cached);  // unchanged, with the stored ID
  EXPECT_EQ(race.providers[0]->started.load(), 0);
  EXPECT_EQ(f0.ok() + f0.err(), 0u);
  EXPECT_EQ(log.matching("[quarnel_engine::dns] debug: Global Cache hit for CACHED.example.").size(), 1u);
}

TEST(UpstreamRace, EmptyQueryAndNoProviders) {
  Race none;
  Message empty;
  auto r = none.resolve(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Empty DNS query");
  r = none.resolve(make_query(N("example.com"), RecordType::A));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No DNS providers configured");
}

}  // namespace
}  // namespace quarnel::dns::upstream_registry_test
