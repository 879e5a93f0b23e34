#include "bridge/sources/event_helpers.h"

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/tests/recording_sink.h"

namespace quarnel::bridge {
namespace {

TEST(EventSeq, EachCallTakesTheNextValue) {
  const std::uint64_t a = next_event_seq();
  const std::uint64_t b = next_event_seq();
  EXPECT_EQ(b, a + 1);
  const std::string id = make_event_id("det", 1'700'000'000'123);
  EXPECT_EQ(id, "det-1700000000123-" + std::to_string(b + 1));
}

TEST(EventSeq, ConcurrentCallersNeverShareAValue) {
  constexpr int kThreads = 4, kEach = 2'000;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(next_event_seq());
    });
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(RecentEventsRing, FullRingDropsItsOldestEntry) {
  std::deque<int> ring;
  for (int i = 0; i < static_cast<int>(kRecentEventsCap); ++i) {
    const std::size_t length = append_recent_event(ring, i);
    ASSERT_EQ(length, static_cast<std::size_t>(i) + 1);
  }
  ASSERT_EQ(ring.size(), kRecentEventsCap);
  EXPECT_EQ(append_recent_event(ring, -1), kRecentEventsCap);
  EXPECT_EQ(ring.front(), 1);  // the second oldest is now the oldest
  EXPECT_EQ(ring.back(), -1);
}

TEST(RecentEventsRing, OverfullRingIsTrimmedBackToTheCap) {
  std::deque<int> ring(kRecentEventsCap + 3, 7);
  ring.front() = 0;
  EXPECT_EQ(append_recent_event(ring, 9), kRecentEventsCap);
  EXPECT_EQ(ring.back(), 9);
  push_flow_log_entry(ring, 10);  // the plain append never drops
  EXPECT_EQ(ring.size(), kRecentEventsCap + 1);
}

TEST(EventNames, OnlyTheEventBusAlphabet) {
  for (const char* ok : {"packet-event", "ioc-auto-block", "a/b:c_d", "X9"}) EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  for (const char* bad : {"", "packet event", "a.b", "é", "x\n"}) EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST(Emitters, CompactJsonAndJsonStrings) {
  testing::RecordingSink ui;
  ASSERT_TRUE(emit_json_event(ui, "ioc-auto-block", nlohmann::json{{"ip", "8.8.8.8"}, {"blocked_count", 1}}));
  ASSERT_TRUE(emit_string_event(ui, "bypass-attempt-blocked", "tor \"x\".exe"));
  const auto events = ui.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "ioc-auto-block");
  EXPECT_EQ(events[0].second, R"({"blocked_count":1,"ip":"8.8.8.8"})");
  EXPECT_EQ(events[1].first, "bypass-attempt-blocked");
  EXPECT_EQ(events[1].second, R"("tor \"x\".exe")");
}

TEST(Emitters, RefusedNamesAndUnserialisablePayloadsSendNothing) {
  testing::RecordingSink ui;
  EXPECT_FALSE(emit_json_event(ui, "bad name", nlohmann::json(1)));
  EXPECT_FALSE(emit_string_event(ui, "bypass-attempt-blocked", std::string("\xff\xfe", 2)));
  EXPECT_TRUE(ui.events().empty());
}

TEST(EndpointHost, PartBeforeTheLastColon) {
  EXPECT_EQ(endpoint_host("10.0.0.5:51234"), "10.0.0.5");
  EXPECT_EQ(endpoint_host("[2001:db8::1]:443"), "[2001:db8::1]");
  EXPECT_EQ(endpoint_host("8.8.8.8"), "8.8.8.8");
  EXPECT_EQ(endpoint_host(""), "");
  EXPECT_EQ(endpoint_host(":80"), "");
}

TEST(EndpointAddress, BareAddress) {
  struct Case {
    std::string_view endpoint;
    std::string_view address;
  };
  const Case cases[] = {
      {"10.0.0.5:51234", "10.0.0.5"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[::ffff:1.2.3.4]:0", "::ffff:1.2.3.4"},
      {"2001:db8::1", "2001:db8::1"},  // no brackets: no port either
      {"8.8.8.8", "8.8.8.8"},
      {"host.example:80", "host.example"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_address(c.endpoint), c.address) << c.endpoint;
}

TEST(BypassCounts, LowestCountThenGreatestName) {
  BypassCounts counts{{"a.exe", 1}, {"b.exe", 1}, {"c.exe", 4}};
  EXPECT_EQ(lowest_count_entry(counts)->first, "b.exe");
  counts["d.exe"] = 0;
  EXPECT_EQ(lowest_count_entry(counts)->first, "d.exe");
  // The starting entry competes like any other.
  auto start = counts.find("c.exe");
  EXPECT_EQ(lowest_count_entry(counts.begin(), counts.begin(), start)->first, "c.exe");
  const BypassCounts none;
  EXPECT_EQ(lowest_count_entry(none), none.end());
  remove_count_entry(counts, "d.exe");
  remove_count_entry(counts, "missing.exe");
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_EQ(lowest_count_entry(counts)->first, "b.exe");
}

}  // namespace
}  // namespace quarnel::bridge
