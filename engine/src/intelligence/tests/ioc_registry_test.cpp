#include "intelligence/ioc_registry.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "intel_test_support.h"
#include "intelligence/ioc_registry_state.h"

namespace quarnel::intelligence::ioc_registry_test {
namespace {

using testing::feed_of;

IpAddress ip(std::string_view text) { return *config::parse_ip_address(text); }

IocEntry feed_entry(std::string source) {
  IocEntry e;
  e.threat_type = "C2";
  e.source = std::move(source);
  e.confidence = 90;
  return e;
}

std::shared_ptr<common::ManualClock> day_clock() {
  // 2023-11-14T22:13:20Z
  return std::make_shared<common::ManualClock>(1'700'000'000'000'000'000);
}

IocRegistry empty_registry(std::shared_ptr<const common::Clock> clock = day_clock()) {
  IocRegistryOptions options;
  options.clock = std::move(clock);
  return new_ioc_registry({}, std::move(options));
}

TEST(IocRegistry, IndexEntryFilesUnderEveryKeyInFilingOrder) {
  auto registry = empty_registry();
  IocEntry both = feed_entry("a");
  both.ip = ip("203.0.113.7");
  both.domain = "evil.example";
  both.ja4 = "t13d1516h2_8daaf6152771_b0da82dd1658";
  both.sha256 = std::string(64, 'a');
  EXPECT_EQ(registry.index_entry(both), 4u);
  EXPECT_EQ(registry.index_entry(feed_entry("nothing")), 0u);
  IocEntry second = feed_entry("b");
  second.ip = ip("203.0.113.7");
  EXPECT_EQ(registry.index_entry(second), 1u);
  // index_entry leaves the count to its callers.
  EXPECT_EQ(registry.entry_count(), 0u);

  auto by_ip = registry.lookup_ip(ip("203.0.113.7"));
  ASSERT_TRUE(by_ip);
  ASSERT_EQ(by_ip->size(), 2u);
  EXPECT_EQ((*by_ip)[0].source, "a");
  EXPECT_EQ((*by_ip)[1].source, "b");
  EXPECT_EQ(registry.lookup_domain("evil.example")->to_vector(), IocList{both});
  EXPECT_EQ(registry.lookup_ja4("t13d1516h2_8daaf6152771_b0da82dd1658")->size(), 1u);
  EXPECT_EQ(registry.lookup_sha256(std::string(64, 'a'))->size(), 1u);
}

TEST(IocRegistry, AbsentKeysGiveNothingAndFamiliesAreDistinct) {
  auto registry = empty_registry();
  IocEntry e = feed_entry("a");
  e.ip = ip("10.1.2.3");
  registry.index_entry(e);
  EXPECT_TRUE(registry.lookup_ip(ip("10.1.2.3")));
  EXPECT_FALSE(registry.lookup_ip(ip("::ffff:10.1.2.3")));
  EXPECT_FALSE(registry.lookup_ip(ip("10.1.2.4")));
  EXPECT_FALSE(registry.lookup_domain("absent.example"));
  EXPECT_FALSE(registry.lookup_ja4(""));
  EXPECT_FALSE(registry.lookup_sha256("00"));
}

TEST(IocRegistry, OperatorIndicatorsAreNormalisedDatedAndDeduplicated) {
  auto clock = day_clock();
  auto registry = empty_registry(clock);
  registry.insert_custom_indicator(ip("198.51.100.9"), "custom", "user-added");
  registry.insert_custom_indicator(ip("198.51.100.9"), "custom", "user-added");
  EXPECT_EQ(registry.entry_count(), 1u);
  EXPECT_EQ(registry.last_refresh_ms(), 1'700'000'000'000u);

  registry.insert_custom_indicator(IndicatorDomain{"Evil.EXAMPLE"}, "custom", "user-added");
  registry.insert_custom_indicator(IndicatorDomain{"ÉVIL.example"}, "custom", "user-added");
  registry.insert_custom_indicator(IndicatorJa4{"T13D1516H2_8DAAF6152771_B0DA82DD1658"}, "custom", "user-added");
  registry.insert_custom_indicator(IndicatorSha256{std::string(64, 'F')}, "custom", "user-added");
  EXPECT_EQ(registry.entry_count(), 5u);

  auto domain = registry.lookup_domain("evil.example");
  ASSERT_TRUE(domain);
  const IocEntry& d = (*domain)[0];
  EXPECT_EQ(d.domain, "evil.example");
  EXPECT_EQ(d.source, "custom");
  EXPECT_EQ(d.threat_type, "custom");
  EXPECT_EQ(d.malware, "user-added");
  EXPECT_EQ(d.confidence, 80);
  EXPECT_EQ(d.first_seen, "2023-11-14");
  EXPECT_EQ(d.last_seen, "2023-11-14");
  EXPECT_FALSE(d.port || d.external_id || d.tlp || d.expires_at);
  EXPECT_TRUE(registry.lookup_domain("évil.example"));
  // JA4 keeps its case: the lower-case text is another key.
  EXPECT_TRUE(registry.lookup_ja4("T13D1516H2_8DAAF6152771_B0DA82DD1658"));
  EXPECT_FALSE(registry.lookup_ja4("t13d1516h2_8daaf6152771_b0da82dd1658"));
  EXPECT_TRUE(registry.lookup_sha256(std::string(64, 'f')));
  EXPECT_EQ(registry.custom_entries().size(), 5u);
}

TEST(IocRegistry, OperatorAddressBesideAFeedAddressIsASecondEntry) {
  auto registry = empty_registry();
  IocEntry e = feed_entry("Feed");
  e.ip = ip("192.0.2.44");
  registry.index_entry(e);
  registry.insert_custom_indicator(ip("192.0.2.44"), "custom", "user-added");
  auto found = registry.lookup_ip(ip("192.0.2.44"));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].source, "Feed");
  EXPECT_EQ((*found)[1].source, "custom");
  EXPECT_EQ(registry.entry_count(), 1u);
}

TEST(IocRegistry, ConcurrentEqualInsertionsAddOneEntry) {
  auto registry = empty_registry();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) registry.insert_custom_indicator(IpAddress::v4(192, 0, 2, static_cast<std::uint8_t>(i)), "custom", "x");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(registry.entry_count(), 50u);
  EXPECT_EQ(registry.custom_entries().size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(registry.lookup_ip(IpAddress::v4(192, 0, 2, static_cast<std::uint8_t>(i)))->size(), 1u);
}

TEST(IocRegistry, LookupsDuringInsertionsSeeWholeLists) {
  auto registry = empty_registry();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      if (auto m = registry.lookup_ip(ip("192.0.2.1")))
        for (const auto& e : *m)
          if (e.source != "feed") bad.fetch_add(1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    IocEntry e = feed_entry("feed");
    e.ip = ip("192.0.2.1");
    registry.index_entry(e);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(registry.lookup_ip(ip("192.0.2.1"))->size(), 200u);
}

// Thousands of keys share each shard: every lookup finds exactly its own
// entries, in filing order, and keys that differ only in family, in a
// prefix or in a parent label are others.
TEST(IocRegistry, ManyKeysPerShardEachFindOnlyTheirOwn) {
  auto registry = empty_registry();
  constexpr int kKeys = 1500;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kKeys; ++i) {
      IocEntry e = feed_entry(fmt::format("r{}", round));
      e.ip = IpAddress::v4(10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
      e.port = static_cast<std::uint16_t>(i);
      registry.index_entry(e);
      IocEntry d = feed_entry(fmt::format("r{}", round));
      d.domain = fmt::format("h{}.evil.example", i);
      registry.index_entry(d);
    }
  for (int i = 0; i < kKeys; ++i) {
    auto found = registry.lookup_ip(IpAddress::v4(10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(found) << i;
    ASSERT_EQ(found->size(), 2u) << i;
    EXPECT_EQ((*found)[0].source, "r0");
    EXPECT_EQ((*found)[1].source, "r1");
    EXPECT_EQ((*found)[0].port, i);
    auto named = registry.lookup_domain(fmt::format("h{}.evil.example", i));
    ASSERT_TRUE(named) << i;
    ASSERT_EQ(named->size(), 2u);
    EXPECT_EQ((*named)[1].domain, fmt::format("h{}.evil.example", i));
  }
  // The IPv6 address whose first bytes are those of 10.1.2.3, and its
  // mapped form, are other keys.
  EXPECT_FALSE(registry.lookup_ip(ip("a01:203::")));
  EXPECT_FALSE(registry.lookup_ip(ip("::ffff:10.1.2.3")));
  EXPECT_FALSE(registry.lookup_domain("evil.example"));
  EXPECT_FALSE(registry.lookup_domain("x.h1.evil.example"));
  EXPECT_FALSE(registry.lookup_domain("h1.evil.example."));
  EXPECT_FALSE(registry.lookup_domain("h1.evil.exampl"));
}

// Indexes built from feed stores, as a refresh builds them: every key finds
// its entries in store order, each store's in its own order, duplicates
// included; expired entries are not filed.
TEST(IocRegistry, BuiltIndexesFindEveryKeyInStoreOrder) {
  constexpr int kKeys = 20'000;
  const auto address = [](int i) {
    return IpAddress::v4(10, 2, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
  };
  IocList a, b;
  for (int i = 0; i < kKeys; ++i) {
    IocEntry e = feed_entry("A");
    e.ip = address(i);
    e.port = static_cast<std::uint16_t>(i);
    a.push_back(e);
  }
  for (int i = 0; i < kKeys; i += 2) {
    IocEntry e = a[static_cast<std::size_t>(i)];
    e.port = static_cast<std::uint16_t>(i + 1);
    a.push_back(e);
  }
  for (int i = 0; i < kKeys; i += 3) {
    IocEntry e = feed_entry("B");
    e.ip = address(i);
    b.push_back(e);
  }
  IocEntry gone = feed_entry("B");
  gone.ip = ip("10.3.0.1");
  gone.expires_at = 10;
  b.push_back(gone);
  IocEntry named = feed_entry("B");
  named.domain = "evil.example";
  named.expires_at = 11;
  b.push_back(named);

  std::vector<std::uint64_t> filed;
  auto indexes = registry_detail::build_indexes(
      {std::make_shared<const IocStore>(make_ioc_store(a)), std::make_shared<const IocStore>(make_ioc_store(b))}, 10,
      filed);
  EXPECT_EQ(filed, (std::vector<std::uint64_t>{kKeys + kKeys / 2, (kKeys + 2) / 3 + 1}));
  auto registry = empty_registry();
  IocRegistry::state_of(registry).indexes.store(std::make_shared<const registry_detail::Indexes>(std::move(indexes)));

  for (int i = 0; i < kKeys; ++i) {
    IocList expected{a[static_cast<std::size_t>(i)]};
    if (i % 2 == 0) expected.push_back(a[static_cast<std::size_t>(kKeys + i / 2)]);
    if (i % 3 == 0) expected.push_back(b[static_cast<std::size_t>(i / 3)]);
    auto found = registry.lookup_ip(address(i));
    ASSERT_TRUE(found) << i;
    ASSERT_EQ(found->to_vector(), expected) << i;
  }
  EXPECT_FALSE(registry.lookup_ip(ip("10.3.0.1")));
  EXPECT_FALSE(registry.lookup_ip(address(kKeys)));
  EXPECT_EQ(registry.lookup_domain("evil.example")->to_vector(), IocList{named});
  // A direct filing afterwards goes after the built ones.
  IocEntry later = feed_entry("later");
  later.ip = address(0);
  registry.index_entry(later);
  EXPECT_EQ(registry.lookup_ip(address(0))->size(), 4u);
  EXPECT_EQ((*registry.lookup_ip(address(0)))[3].source, "later");
  EXPECT_EQ(registry.lookup_ip(address(1))->size(), 1u);
}

// Entries filed directly go after what a key held, whatever they hold.
TEST(IocRegistry, EqualEntriesAreFiledEachTime) {
  auto registry = empty_registry();
  IocEntry e = feed_entry("a");
  e.ip = ip("2001:db8::7");
  e.external_id = "x";
  e.expires_at = 5;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(registry.index_entry(e), 1u);
  auto found = registry.lookup_ip(ip("2001:db8::7"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->to_vector(), (IocList{e, e, e}));
  EXPECT_EQ(found->entries().size(), 3u);
  std::size_t seen = 0;
  for (const auto& m : *found) seen += m == e;
  EXPECT_EQ(seen, 3u);
}

TEST(IocRegistry, CustomFeedsAddReplaceAndReservedNamesAreRefused) {
  auto registry = new_ioc_registry({feodo_tracker_feed(), threatfox_feed()});
  auto before = registry.feeds();
  for (std::string name : {std::string(kFeodoTrackerFeedName), std::string("ABUSE.CH threatfox")}) {
    auto refused = register_custom_feed(registry, feed_of(name, "https://x.example/", FeedFormat::PlainIpList));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "that name is reserved for a built-in feed and cannot be overwritten");
  }
  ASSERT_TRUE(register_custom_feed(registry, feed_of("Mine", "https://a.example/", FeedFormat::PlainIpList)));
  ASSERT_TRUE(register_custom_feed(registry, feed_of("Other", "https://b.example/", FeedFormat::PlainDomainList)));
  ASSERT_TRUE(register_custom_feed(registry, feed_of("MINE", "https://c.example/", FeedFormat::PlainIpList)));
  auto feeds = registry.feeds();
  ASSERT_EQ(feeds->size(), 4u);
  EXPECT_EQ((*feeds)[2].name, "Other");
  EXPECT_EQ((*feeds)[3].name, "MINE");
  EXPECT_EQ((*feeds)[3].url, "https://c.example/");
  // A snapshot taken earlier is not changed by later registrations.
  EXPECT_EQ(before->size(), 2u);
}

TEST(IocRegistry, ConcurrentRegistrationsAreAllKept) {
  auto registry = new_ioc_registry({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(register_custom_feed(registry, feed_of(fmt::format("feed-{}-{}", t, i), "https://a.example/",
                                                           FeedFormat::PlainIpList)));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(registry.feeds()->size(), 160u);
}

}  // namespace
}  // namespace quarnel::intelligence::ioc_registry_test
