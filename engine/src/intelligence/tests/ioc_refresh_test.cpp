#include "intelligence/ioc_refresh.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/testing/log_capture.h"
#include "intel_test_support.h"

namespace quarnel::intelligence::ioc_refresh_test {
namespace {

using common::testing::HttpsTestServer;
using common::testing::LogCapture;
using testing::feed_of;
using testing::FeedServer;
using namespace std::chrono_literals;

IpAddress ip(std::string_view text) { return *config::parse_ip_address(text); }

HttpsTestServer::Reply reply(int status, std::string body) {
  HttpsTestServer::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

constexpr std::int64_t kStartNs = 1'700'000'000'000'000'000;

class Refresh : public ::testing::Test {
 protected:
  IocRegistry registry(FeedList feeds) {
    return new_ioc_registry(std::move(feeds), IocRegistryOptions{.clock = clock, .fetch = fs.env(clock)});
  }
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>(kStartNs);
  FeedServer fs;
};

TEST_F(Refresh, FailedFeedKeepsItsPreviousEntries) {
  fs.server.set("/a", {reply(200, "198.51.100.1\n198.51.100.2\n"), reply(500, "<html>198.51.100.99</html>")});
  fs.server.set("/b", {reply(200, "evil.example\n"), reply(200, "worse.example\n")});
  auto reg = registry({feed_of("A", fs.url("/a"), FeedFormat::PlainIpList),
                       feed_of("B", fs.url("/b"), FeedFormat::PlainDomainList)});
  LogCapture logs;
  auto first = testing::run_task(refresh_ioc_registry(reg));
  EXPECT_EQ(first.total_entries, 3u);
  EXPECT_EQ(first.per_feed, (std::map<std::string, std::uint64_t>{{"A", 2}, {"B", 1}}));
  EXPECT_EQ(reg.entry_count(), 3u);
  EXPECT_EQ(reg.last_refresh_ms(), 1'700'000'000'000u);
  EXPECT_EQ(logs.count("[quarnel_engine::intelligence::ioc_feed] info: IOC feed refreshed feed=A count=2"), 1u);
  EXPECT_EQ(logs.count("[quarnel_engine::intelligence::ioc_feed] info: IOC feed refreshed feed=B count=1"), 1u);

  clock->advance(1h);
  logs.clear();
  auto second = testing::run_task(refresh_ioc_registry(reg));
  EXPECT_EQ(second.per_feed, (std::map<std::string, std::uint64_t>{{"A", 0}, {"B", 1}}));
  EXPECT_EQ(second.total_entries, 3u);
  EXPECT_EQ(logs.count("[quarnel_engine::intelligence::ioc_feed] warn: IOC feed refresh failed feed=A "
                       "error=HTTP request failed: HTTP status server error (500 Internal Server Error) for url (" +
                       fs.url("/a") + ")"),
            1u)
      << ::testing::PrintToString(logs.lines());
  // The error page did not erase A's indicators; B's list was replaced.
  EXPECT_TRUE(reg.lookup_ip(ip("198.51.100.1")));
  EXPECT_TRUE(reg.lookup_ip(ip("198.51.100.2")));
  EXPECT_FALSE(reg.lookup_ip(ip("198.51.100.99")));
  EXPECT_FALSE(reg.lookup_domain("evil.example"));
  EXPECT_TRUE(reg.lookup_domain("worse.example"));
}

// A key's matches are the entries in feed order, each feed's in its own
// order, duplicates included, operator indicators last, every field as the
// parser made it; a feed whose next fetch fails keeps exactly those.
TEST_F(Refresh, MatchesKeepFeedOrderAndEveryFieldAcrossAFailedFetch) {
  const std::string csv =
      "2024-01-01 00:00:00,198.51.100.5,443,2024-01-02,Emotet\n"
      "2024-01-01 00:00:00,2001:db8::5,8080,2024-01-02,Dridex\n"
      "2024-01-03 00:00:00,198.51.100.5,80,2024-01-04,QakBot\n"
      "2024-01-01 00:00:00,198.51.100.5,443,2024-01-02,Emotet\n";
  fs.server.set("/csv", {reply(200, csv), reply(500, "down")});
  fs.server.set("/ips", {reply(200, "198.51.100.5\n2001:db8::5\n"), reply(200, "2001:db8::5\n")});
  fs.server.set("/names", {reply(200, "Evil.Example\nsub.evil.example\n"), reply(200, "other.example\n")});
  const FeedConfig csv_feed = feed_of("C", fs.url("/csv"), FeedFormat::FeodoCsv, 90);
  const FeedConfig ip_feed = feed_of("I", fs.url("/ips"), FeedFormat::PlainIpList);
  auto reg = registry({csv_feed, ip_feed, feed_of("N", fs.url("/names"), FeedFormat::PlainDomainList)});
  reg.insert_custom_indicator(ip("198.51.100.5"), "custom", "user-added");
  const IocEntry custom = reg.custom_entries().at(0);

  const IocList c = parse_feodo_csv(csv, csv_feed, "");
  const IocList i = parse_plain_ip_list("198.51.100.5\n2001:db8::5\n", ip_feed, "2023-11-14");
  ASSERT_EQ(c.size(), 4u);
  ASSERT_EQ(i.size(), 2u);
  auto first = testing::run_task(refresh_ioc_registry(reg));
  EXPECT_EQ(first.total_entries, 9u);
  EXPECT_EQ(reg.lookup_ip(ip("198.51.100.5"))->to_vector(), (IocList{c[0], c[2], c[3], i[0], custom}));
  EXPECT_EQ(reg.lookup_ip(ip("2001:db8::5"))->to_vector(), (IocList{c[1], i[1]}));
  EXPECT_FALSE(reg.lookup_ip(ip("::ffff:198.51.100.5")));
  ASSERT_TRUE(reg.lookup_domain("evil.example"));
  EXPECT_EQ(reg.lookup_domain("evil.example")->size(), 1u);
  EXPECT_EQ((*reg.lookup_domain("sub.evil.example"))[0].domain, "sub.evil.example");

  clock->advance(48h);
  auto second = testing::run_task(refresh_ioc_registry(reg));
  EXPECT_EQ(second.per_feed, (std::map<std::string, std::uint64_t>{{"C", 0}, {"I", 1}, {"N", 1}}));
  EXPECT_EQ(second.total_entries, 7u);
  EXPECT_EQ(reg.entry_count(), 7u);
  const IocList i2 = parse_plain_ip_list("2001:db8::5\n", ip_feed, "2023-11-16");
  EXPECT_EQ(reg.lookup_ip(ip("198.51.100.5"))->to_vector(), (IocList{c[0], c[2], c[3], custom}));
  EXPECT_EQ(reg.lookup_ip(ip("2001:db8::5"))->to_vector(), (IocList{c[1], i2[0]}));
  EXPECT_FALSE(reg.lookup_domain("evil.example"));
  EXPECT_TRUE(reg.lookup_domain("other.example"));
}

// A 2xx answer that parses to nothing (an error page, junk, a changed
// format) does not wipe a feed that delivered before; a feed that never
// delivered may well be empty.
TEST_F(Refresh, ZeroEntryFetchKeepsThePreviousEntriesAndWarns) {
  fs.server.set("/a", {reply(200, "198.51.100.1\n198.51.100.2\n"), reply(200, "<html><body>Sign in</body></html>"),
                       reply(200, "garbage line\n\n# comment only\n")});
  fs.server.set("/empty", {reply(200, ""), reply(200, "")});
  auto reg = registry({feed_of("A", fs.url("/a"), FeedFormat::PlainIpList),
                       feed_of("E", fs.url("/empty"), FeedFormat::PlainIpList)});
  LogCapture logs;
  auto first = testing::run_task(refresh_ioc_registry(reg));
  EXPECT_EQ(first.per_feed, (std::map<std::string, std::uint64_t>{{"A", 2}, {"E", 0}}));
  EXPECT_TRUE(logs.matching("[quarnel_engine::intelligence::ioc_feed] warn:").empty());
  for (const char* round : {"an HTML page", "junk lines"}) {
    SCOPED_TRACE(round);
    logs.clear();
    auto next = testing::run_task(refresh_ioc_registry(reg));
    EXPECT_EQ(next.per_feed.at("A"), 0u);
    EXPECT_EQ(next.total_entries, 2u);
    EXPECT_TRUE(reg.lookup_ip(ip("198.51.100.1")));
    EXPECT_TRUE(reg.lookup_ip(ip("198.51.100.2")));
    EXPECT_EQ(logs.count("[quarnel_engine::intelligence::ioc_feed] warn: IOC feed fetch parsed to 0 indicators (error "
                         "page or changed format?); keeping its 2 previous indicators feed=A"),
              1u)
        << ::testing::PrintToString(logs.lines());
    // The feed that was empty before is empty again, without a word.
    EXPECT_TRUE(logs.matching("[quarnel_engine::intelligence::ioc_feed] warn: IOC feed fetch parsed to 0 indicators "
                              "(error page or changed format?); keeping its 0")
                    .empty());
  }
}

// Each feed's body and parse take memory at their peak: never more than two
// feeds are in flight at once, however many are configured.
TEST_F(Refresh, AtMostTwoFeedsAreFetchedAtOnce) {
  FeedList feeds;
  for (int i = 0; i < 5; ++i) {
    HttpsTestServer::Reply slow = reply(200, fmt::format("198.51.100.{}\n", 10 + i));
    slow.delay = 200ms;  // long enough for every fetch started at once to overlap
    const std::string path = fmt::format("/f{}", i);
    fs.server.set(path, {slow});
    feeds.push_back(feed_of(fmt::format("F{}", i), fs.url(path), FeedFormat::PlainIpList));
  }
  auto reg = registry(std::move(feeds));
  auto out = testing::run_task(refresh_ioc_registry(reg));
  EXPECT_EQ(out.total_entries, 5u);
  EXPECT_EQ(fs.server.requests().size(), 5u);
  EXPECT_LE(fs.server.max_concurrent(), 2);
}

// A stopping engine aborts the downloads under way and starts no more; every
// feed keeps what it had.
TEST_F(Refresh, AbortEndsTheFetchesAtOnceAndKeepsTheEntries) {
  fs.server.set("/a", {reply(200, "198.51.100.1\n")});
  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto env = fs.env(clock);
  env.abort = abort;
  FeedList feeds{feed_of("A", fs.url("/a"), FeedFormat::PlainIpList)};
  for (int i = 0; i < 3; ++i) {
    HttpsTestServer::Reply hung = reply(200, "198.51.100.9\n");
    hung.delay = 60s;  // past the fetch's own time limit: only the abort ends it in time
    fs.server.set(fmt::format("/hung{}", i), {hung});
    feeds.push_back(feed_of(fmt::format("H{}", i), fs.url(fmt::format("/hung{}", i)), FeedFormat::PlainIpList));
  }
  auto reg = new_ioc_registry(FeedList{feeds[0]}, IocRegistryOptions{.clock = clock, .fetch = env});
  ASSERT_EQ(testing::run_task(refresh_ioc_registry(reg)).total_entries, 1u);
  for (std::size_t i = 1; i < feeds.size(); ++i) ASSERT_TRUE(register_custom_feed(reg, feeds[i]));
  abort->store(true);
  LogCapture logs;
  auto out = testing::run_task(refresh_ioc_registry(reg));
  EXPECT_EQ(out.total_entries, 1u);
  EXPECT_TRUE(reg.lookup_ip(ip("198.51.100.1")));
  const auto failed = logs.matching("[quarnel_engine::intelligence::ioc_feed] warn: IOC feed refresh failed feed=");
  EXPECT_EQ(failed.size(), 4u) << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(logs.count("[quarnel_engine::intelligence::ioc_feed] warn: IOC feed refresh failed feed=H2 error=refresh "
                       "stopped before this feed"),
            1u);
  for (const auto& line : failed) EXPECT_EQ(line.find("timed out"), std::string::npos) << line;
}

TEST_F(Refresh, ExpiredEntriesAreDroppedButCounted) {
  fs.server.set("/misp/attributes/restSearch",
                {reply(200, R"({"response":{"Attribute":[{"type":"ip-dst","value":"198.51.100.3"},)"
                            R"({"type":"domain","value":"gone.example"}]}})")});
  FeedConfig misp = feed_of("MISP", fs.url("/misp"), FeedFormat::MispJson);
  misp.auth_token = "k";
  misp.ttl_secs = 0;
  auto reg = registry({misp});
  LogCapture logs;
  auto out = testing::run_task(refresh_ioc_registry(reg));
  EXPECT_EQ(out.per_feed.at("MISP"), 2u);
  EXPECT_EQ(out.total_entries, 0u);
  EXPECT_FALSE(reg.lookup_ip(ip("198.51.100.3")));
  EXPECT_FALSE(reg.lookup_domain("gone.example"));
  EXPECT_EQ(logs.count("[quarnel_engine::intelligence::ioc_feed] info: IOC registry refresh complete total_entries=0 "
                       "custom_entries=0"),
            1u);
}

TEST_F(Refresh, OperatorIndicatorsAloneAndAcrossRebuilds) {
  auto reg = registry({});
  reg.insert_custom_indicator(ip("198.51.100.5"), "custom", "user-added");
  reg.insert_custom_indicator(IndicatorDomain{"a.example"}, "custom", "user-added");
  reg.insert_custom_indicator(IndicatorSha256{std::string(64, 'c')}, "custom", "user-added");
  LogCapture logs;
  for (int round = 0; round < 3; ++round) {
    auto out = testing::run_task(refresh_ioc_registry(reg));
    EXPECT_EQ(out.total_entries, 3u);
    EXPECT_TRUE(out.per_feed.empty());
    EXPECT_EQ(reg.entry_count(), 3u);
    EXPECT_EQ(reg.lookup_ip(ip("198.51.100.5"))->size(), 1u);
  }
  EXPECT_EQ(logs.count("[quarnel_engine::intelligence::ioc_feed] info: IOC registry refresh complete total_entries=3 "
                       "custom_entries=3"),
            3u);
}

TEST_F(Refresh, ConcurrentRefreshesRunOneAtATime) {
  HttpsTestServer::Reply slow = reply(200, "198.51.100.6\n");
  slow.delay = 150ms;
  fs.server.set("/slow", {slow});
  auto reg = registry({feed_of("Slow", fs.url("/slow"), FeedFormat::PlainIpList)});
  reg.insert_custom_indicator(ip("198.51.100.6"), "custom", "user-added");

  boost::asio::io_context ctx;
  int finished = 0;
  for (int i = 0; i < 3; ++i)
    boost::asio::co_spawn(ctx, refresh_ioc_registry(reg), [&](std::exception_ptr e, RefreshOutcome out) {
      EXPECT_FALSE(e);
      EXPECT_EQ(out.total_entries, 2u);
      ++finished;
    });
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&] { ctx.run(); });
  for (auto& w : workers) w.join();
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(fs.server.requests().size(), 3u);
  EXPECT_EQ(fs.server.max_concurrent(), 1);
  EXPECT_EQ(reg.entry_count(), 2u);
  auto both = reg.lookup_ip(ip("198.51.100.6"));
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);  // the feed's entry, then the operator's: filed once
  EXPECT_EQ((*both)[0].source, "Slow");
  EXPECT_EQ((*both)[1].source, "custom");
}

TEST_F(Refresh, LookupsSeeTheOldRegistryUntilTheSwap) {
  HttpsTestServer::Reply slow = reply(200, "198.51.100.8\n");
  slow.delay = 300ms;
  fs.server.set("/list", {reply(200, "198.51.100.7\n"), slow});
  auto reg = registry({feed_of("L", fs.url("/list"), FeedFormat::PlainIpList)});
  testing::run_task(refresh_ioc_registry(reg));
  ASSERT_TRUE(reg.lookup_ip(ip("198.51.100.7")));

  std::atomic<bool> done{false};
  std::atomic<int> misses{0}, lookups{0};
  std::thread reader([&] {
    while (!done) {
      const bool old_one = reg.lookup_ip(ip("198.51.100.7")).has_value();
      const bool new_one = reg.lookup_ip(ip("198.51.100.8")).has_value();
      if (!old_one && !new_one) misses.fetch_add(1);
      lookups.fetch_add(1);
    }
  });
  testing::run_task(refresh_ioc_registry(reg));
  done = true;
  reader.join();
  EXPECT_GT(lookups.load(), 0);
  EXPECT_EQ(misses.load(), 0);
  EXPECT_TRUE(reg.lookup_ip(ip("198.51.100.8")));
  EXPECT_FALSE(reg.lookup_ip(ip("198.51.100.7")));
}

TEST(IntelStatus, RecordAndStatusesAreLimitedTo32Bits) {
  common::ManualClock clock(kStartNs);
  IntelStatusBoard board;
  std::vector<std::pair<std::string, std::string>> emitted;
  EventEmitter emit = [&](std::string_view name, std::string payload) -> common::Result<void> {
    emitted.emplace_back(name, std::move(payload));
    return common::fail("window refused");  // dropped by the caller
  };
  record_intel_refresh(board, emit, 5'000'000'000ull, clock);
  EXPECT_EQ(board.intel_stats(), (IntelStats{4'294'967'295u, 1'700'000'000'000u}));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, "intel-feed-refreshed");
  EXPECT_EQ(emitted[0].second, R"({"entry_count":4294967295,"last_updated":1700000000000})");

  update_feed_statuses(board, {{"abuse.ch Feodo Tracker", 12}, {"My Feed", 5'000'000'000ull}}, clock);
  const auto statuses = board.feed_statuses();
  ASSERT_EQ(statuses.size(), 2u);  // in the order of the names' bytes
  EXPECT_EQ(statuses[1].preset.id, "feodo");
  EXPECT_EQ(statuses[1].entry_count, 12u);
  EXPECT_EQ(statuses[1].last_refresh, 1'700'000'000'000u);
  EXPECT_EQ(statuses[0].entry_count, 4'294'967'295u);
  EXPECT_EQ(feed_status_json(statuses[0]),
            R"({"id":"my_feed","name":"My Feed","format":"custom","url":"","entry_count":4294967295,)"
            R"("last_refresh":1700000000000})");
  update_feed_statuses(board, {}, clock);
  EXPECT_TRUE(board.feed_statuses().empty());
}

// A wait that moves the manual clock instead of sleeping, records each
// delay, and reports cancellation once `rounds` waits have passed.
struct ManualWaits {
  std::shared_ptr<common::ManualClock> clock;
  int rounds;
  std::vector<std::chrono::nanoseconds> delays;
  std::vector<std::int64_t> woke_at_mono;
  FeedTaskOptions options() {
    FeedTaskOptions o;
    o.clock = clock;
    o.wait = [this](std::chrono::nanoseconds d, const common::CancellationToken&) -> Task<bool> {
      delays.push_back(d);
      if (static_cast<int>(delays.size()) > rounds) co_return true;
      clock->advance(d);
      woke_at_mono.push_back(clock->mono_ns());
      co_return false;
    };
    return o;
  }
};

TEST_F(Refresh, DesktopTaskFirstAfterAMinuteThenHourly) {
  fs.server.set("/a", {reply(200, "198.51.100.1\n")});
  auto reg = registry({feed_of("A", fs.url("/a"), FeedFormat::PlainIpList)});
  auto board = std::make_shared<IntelStatusBoard>();
  int events = 0;
  EventEmitter emit = [&](std::string_view, std::string) -> common::Result<void> {
    ++events;
    // A refresh that takes time: the next tick still comes an hour after
    // the previous one.
    clock->advance(7s);
    return {};
  };
  ManualWaits waits{clock, 3, {}, {}};
  const std::int64_t start = clock->mono_ns();
  LogCapture logs;
  testing::run_task(run_ioc_feed_task(emit, reg, board, true, true, waits.options()));
  ASSERT_EQ(waits.delays.size(), 4u);
  EXPECT_EQ(waits.delays[0], 60s);
  // The hour is counted from the end of the first refresh, and each later
  // tick comes an hour after the one before, however long refreshes take.
  EXPECT_EQ(waits.delays[1], 3600s);
  EXPECT_EQ(waits.delays[2], 3600s - 7s);
  EXPECT_EQ(waits.woke_at_mono[1] - waits.woke_at_mono[0], std::chrono::nanoseconds(3607s).count());
  EXPECT_EQ(waits.woke_at_mono[2] - waits.woke_at_mono[1], std::chrono::nanoseconds(3600s).count());
  EXPECT_EQ(waits.woke_at_mono[0] - start, std::chrono::nanoseconds(60s).count());
  EXPECT_EQ(events, 3);
  EXPECT_EQ(fs.server.requests().size(), 3u);
  EXPECT_EQ(logs.count("[intel] info: initial IOC feed load complete — 1 entries"), 1u);
  EXPECT_EQ(logs.count("[intel] info: periodic IOC refresh — 1 entries"), 2u);
  EXPECT_EQ(board->intel_stats().entry_count, 1u);
  ASSERT_EQ(board->feed_statuses().size(), 1u);
  EXPECT_EQ(board->feed_statuses()[0].preset.name, "A");
}

TEST_F(Refresh, DesktopTaskDisabledSaysWhyAndFetchesNothing) {
  auto reg = registry({feed_of("A", fs.url("/a"), FeedFormat::PlainIpList)});
  auto board = std::make_shared<IntelStatusBoard>();
  for (const auto& [settings_enabled, reason] :
       {std::pair{false, "Settings toggle"}, std::pair{true, "config.toml threat_intel.enabled=false"}}) {
    ManualWaits waits{clock, 5, {}, {}};
    LogCapture logs;
    testing::run_task(run_ioc_feed_task(nullptr, reg, board, false, settings_enabled, waits.options()));
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{fmt::format("[intel] info: threat-intel feeds disabled ({}) — no feed fetch", reason)});
    EXPECT_TRUE(waits.delays.empty());
  }
  EXPECT_EQ(fs.server.connections(), 0);
}

}  // namespace
}  // namespace quarnel::intelligence::ioc_refresh_test
