#include "dns/response_cache.h"

#include <gtest/gtest.h>

#include "dns/cache_slot.h"
#include "dns/provider_stats.h"
#include "dns/query_log.h"

namespace quarnel::dns::response_cache_test {
namespace {

using namespace std::chrono_literals;

Name N(std::string_view text) { return *Name::from_text(text); }

Message answer_with_ttls(std::string_view name, std::initializer_list<std::uint32_t> ttls, std::uint16_t id = 99) {
  Message m = make_response(make_query(N(name), RecordType::A, id), ResponseCode::NoError);
  std::uint8_t last = 1;
  for (auto ttl : ttls) m.answers.push_back(make_a_record(N(name), ttl, {192, 0, 2, last++}));
  return m;
}

Message negative(std::string_view name, ResponseCode rcode, std::optional<std::uint32_t> soa_min) {
  Message m = make_response(make_query(N(name), RecordType::A), rcode);
  if (soa_min)
    m.authorities.push_back(
        make_soa_record(N("example.com"), 300, N("ns.example.com"), N("host.example.com"), 1, 2, 3, 4, *soa_min));
  return m;
}

class CacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  ResponseCache cache{clock, 4};

  // Seconds the entry stays: a hit one second before, a miss at the expiry.
  void expect_lifetime(const Message& answer, std::int64_t secs) {
    cache.response_cache_insert(N("life.example"), RecordType::A, answer);
    clock->advance(std::chrono::seconds(secs - 1));
    EXPECT_TRUE(cache.response_cache_get(N("life.example"), RecordType::A)) << "one second before " << secs;
    clock->advance(1s);
    EXPECT_FALSE(cache.response_cache_get(N("life.example"), RecordType::A)) << "at " << secs;
  }
};

TEST_F(CacheTest, LifetimesFollowTtlsAndSoaMinimum) {
  struct Case {
    const char* what;
    Message answer;
    std::int64_t secs;
  } cases[] = {
      {"TTLs 300 and 30", answer_with_ttls("a.example", {300, 30}), 30},
      {"TTL 0", answer_with_ttls("a.example", {0}), 5},
      {"TTL 86400", answer_with_ttls("a.example", {86400}), 3600},
      {"NXDOMAIN with SOA minimum 900", negative("a.example", ResponseCode::NXDomain, 900), 900},
      {"NXDOMAIN with SOA minimum 7200", negative("a.example", ResponseCode::NXDomain, 7200), 3600},
      {"NXDOMAIN with SOA minimum 1", negative("a.example", ResponseCode::NXDomain, 1), 5},
      {"NXDOMAIN without SOA", negative("a.example", ResponseCode::NXDomain, std::nullopt), 3600},
      {"NODATA without SOA", negative("a.example", ResponseCode::NoError, std::nullopt), 3600},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ResponseCache::lifetime_secs(c.answer), c.secs);
    expect_lifetime(c.answer, c.secs);
  }
}

TEST_F(CacheTest, FailureCodesAreNotStored) {
  for (auto rcode : {ResponseCode::ServFail, ResponseCode::Refused, ResponseCode::FormErr, ResponseCode::NotImp}) {
    cache.response_cache_insert(N("down.example"), RecordType::A, negative("down.example", rcode, 900));
    EXPECT_FALSE(cache.response_cache_get(N("down.example"), RecordType::A)) << response_code_name(rcode);
  }
  EXPECT_EQ(cache.entry_count(), 0u);
}

TEST_F(CacheTest, KeyIgnoresCaseAndClassButNotType) {
  Message a = answer_with_ttls("Mixed.Example", {60}, 4321);
  cache.response_cache_insert(N("Mixed.Example"), RecordType::A, a);
  auto hit = cache.response_cache_get(N("mixed.EXAMPLE."), RecordType::A);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, a);  // as stored: the upstream's ID and TTLs
  EXPECT_EQ(hit->header.id, 4321);
  EXPECT_FALSE(cache.response_cache_get(N("mixed.example"), RecordType::AAAA));
  cache.response_cache_insert(N("mixed.example"), RecordType::AAAA, a);
  EXPECT_EQ(cache.entry_count(), 2u);
  EXPECT_EQ(cache.hits(), 1u);
  EXPECT_EQ(cache.misses(), 1u);
}

TEST_F(CacheTest, ExpiredLookupEvictsAndReplaceKeepsCount) {
  cache.response_cache_insert(N("x.example"), RecordType::A, answer_with_ttls("x.example", {10}));
  cache.response_cache_insert(N("x.example"), RecordType::A, answer_with_ttls("x.example", {20}));
  EXPECT_EQ(cache.entry_count(), 1u);
  clock->advance(21s);
  EXPECT_FALSE(cache.response_cache_get(N("x.example"), RecordType::A));
  EXPECT_EQ(cache.misses(), 1u);
  EXPECT_EQ(cache.evictions(), 1u);
  EXPECT_EQ(cache.entry_count(), 0u);
}

TEST_F(CacheTest, PruneRemovesOnlyExpired) {
  for (int i = 0; i < 10; ++i) {
    std::string name = "n" + std::to_string(i) + ".example";
    cache.response_cache_insert(N(name), RecordType::A, answer_with_ttls(name, {i < 3 ? 10u : 100u}));
  }
  cache.response_cache_prune_expired();
  EXPECT_EQ(cache.evictions(), 0u);
  clock->advance(10s);
  cache.response_cache_prune_expired();
  EXPECT_EQ(cache.entry_count(), 7u);
  EXPECT_EQ(cache.evictions(), 3u);
  EXPECT_TRUE(cache.response_cache_get(N("n5.example"), RecordType::A));
}

TEST_F(CacheTest, PurgeAtFiftyThousandRemovesEarliestFiveThousand) {
  // Entry i expires after 5 + i/10 seconds, so the earliest 5,000 are i < 5,000.
  for (std::uint32_t i = 0; i < ResponseCache::kPurgeThreshold; ++i) {
    std::string name = "p" + std::to_string(i) + ".example";
    Message m = answer_with_ttls(name, {5 + i / 10});
    cache.response_cache_insert(N(name), RecordType::A, m);
  }
  ASSERT_EQ(cache.entry_count(), 50'000u);
  EXPECT_EQ(cache.evictions(), 0u);
  cache.response_cache_insert(N("new.example"), RecordType::A, answer_with_ttls("new.example", {60}));
  EXPECT_EQ(cache.entry_count(), 45'001u);
  EXPECT_EQ(cache.evictions(), 5'000u);
  EXPECT_FALSE(cache.response_cache_get(N("p4999.example"), RecordType::A));
  EXPECT_TRUE(cache.response_cache_get(N("p5000.example"), RecordType::A));
  EXPECT_TRUE(cache.response_cache_get(N("new.example"), RecordType::A));
}

TEST(DnsCacheSlot, WeakRegistrationLastWins) {
  DnsCacheSlot slot;
  EXPECT_FALSE(slot.lock().cache.lock());
  auto engine = std::make_shared<ResponseCache>();
  slot.set(engine);
  EXPECT_EQ(slot.lock().cache.lock(), engine);
  auto lite = std::make_shared<ResponseCache>();
  slot.set(lite);
  EXPECT_EQ(slot.lock().cache.lock(), lite);
  lite.reset();  // the slot does not keep it alive
  EXPECT_FALSE(slot.lock().cache.lock());
  // Another owner's slot is its own.
  DnsCacheSlot other;
  other.set(engine);
  EXPECT_FALSE(slot.lock().cache.lock());
}

TEST(DnsQueryLog, KeepsTheNewestTwoThousand) {
  DnsQueryLog log;
  for (std::uint32_t i = 0; i < kDnsQueryLogCapacity + 1; ++i)
    log.append(DnsQueryLogEntry{"q" + std::to_string(i) + ".", "A", "ok", i, 1});
  auto guard = log.lock();
  ASSERT_EQ(guard.entries.size(), kDnsQueryLogCapacity);
  EXPECT_EQ(guard.entries.front().domain, "q1.");
  EXPECT_EQ(guard.entries.back().domain, "q2000.");
}

TEST(ProviderStatsMap, CountsByNameInItsOwnMap) {
  ProviderStatsMap stats;
  ProviderStatsMap other;
  EXPECT_FALSE(stats.get("stats-test-provider"));
  stats.count("stats-test-provider", true);
  stats.count("stats-test-provider", true);
  stats.count("stats-test-provider", false);
  auto s = stats.get("stats-test-provider");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->queries_ok, 2u);
  EXPECT_EQ(s->queries_err, 1u);
  EXPECT_FALSE(stats.get("never-counted-provider"));
  EXPECT_FALSE(other.get("stats-test-provider"));
}

}  // namespace
}  // namespace quarnel::dns::response_cache_test
