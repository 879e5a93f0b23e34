#include "bootstrap/ioc_feed_tasks.h"

#include <gtest/gtest.h>

#include "bootstrap/tests/virtual_time.h"
#include "common/testing/log_capture.h"

namespace quarnel::bootstrap {
namespace {

using namespace std::chrono_literals;
using common::testing::LogCapture;
using testing::run_to_end;
using testing::VirtualTime;

// Counts refreshes and answers with a summary that grows each time.
class CountingRefresher final : public IocFeedRefresher {
 public:
  explicit CountingRefresher(std::shared_ptr<common::ManualClock> clock) : clock_(std::move(clock)) {}
  Task<IocRefreshSummary> refresh() override {
    refreshed_at.push_back(clock_->mono_ns());
    const std::uint64_t n = refreshed_at.size();
    co_return IocRefreshSummary{n * 10, {{"feodo_tracker", n * 7}, {"threatfox", n * 3}}};
  }
  std::vector<std::int64_t> refreshed_at;

 private:
  std::shared_ptr<common::ManualClock> clock_;
};

TEST(IocFeedTasks, PerFeedMapIsWrittenInItsDebugForm) {
  EXPECT_EQ(per_feed_debug_text({}), "{}");
  EXPECT_EQ(per_feed_debug_text({{"feodo_tracker", 12}, {"my \"feed\"", 0}}),
            R"({"feodo_tracker": 12, "my \"feed\"": 0})");
}

TEST(IocFeedTasks, InitialLoadWaitsNinetySecondsThenRefreshesOnce) {
  LogCapture log;
  VirtualTime vt;
  auto feeds = std::make_shared<CountingRefresher>(vt.clock);
  const std::int64_t start = vt.clock->mono_ns();
  run_to_end(load_initial_ioc_feeds(feeds, common::CancellationToken(), vt.timing()));
  EXPECT_EQ(vt.sleeps, (std::vector<std::chrono::nanoseconds>{90s}));
  ASSERT_EQ(feeds->refreshed_at.size(), 1u);
  EXPECT_EQ(feeds->refreshed_at[0] - start, std::chrono::nanoseconds(90s).count());
  EXPECT_EQ(log.count("[quarnel_engine::bootstrap] info: Initial IOC feed load complete total_entries=10 "
                      "per_feed={\"feodo_tracker\": 7, \"threatfox\": 3}"),
            1u);
}

TEST(IocFeedTasks, PeriodicRefreshFirstTicksOnePeriodAfterStartAndEndsOnCancel) {
  LogCapture log;
  VirtualTime vt;
  auto feeds = std::make_shared<CountingRefresher>(vt.clock);
  common::CancellationToken cancel;
  vt.on_sleep = [&](std::size_t n) {
    if (n == 2) cancel.cancel();
  };
  const std::int64_t start = vt.clock->mono_ns();
  run_to_end(run_ioc_refresh(feeds, 21600, cancel, vt.timing()));
  const std::int64_t six_hours = std::chrono::nanoseconds(6h).count();
  EXPECT_EQ(feeds->refreshed_at, (std::vector<std::int64_t>{start + six_hours, start + 2 * six_hours}));
  EXPECT_EQ(log.count("[quarnel_engine::bootstrap] info: IOC feed periodic refresh complete total_entries=10"), 1u);
  EXPECT_EQ(log.count("[quarnel_engine::bootstrap] info: IOC feed periodic refresh complete total_entries=20"), 1u);
}

TEST(IocFeedTasks, StoppingTheEngineEndsThePeriodicTaskAndTheInitialLoad) {
  LogCapture log;
  VirtualTime vt;
  auto feeds = std::make_shared<CountingRefresher>(vt.clock);
  common::CancellationToken cancel;
  cancel.cancel();  // the engine stopped within the first 90 seconds
  run_to_end(run_ioc_refresh(feeds, 21600, cancel, vt.timing()));
  EXPECT_TRUE(feeds->refreshed_at.empty());
  run_to_end(load_initial_ioc_feeds(feeds, cancel, vt.timing()));
  EXPECT_TRUE(feeds->refreshed_at.empty());
  EXPECT_TRUE(log.matching("Initial IOC feed load complete").empty());
}

TEST(IocFeedTasks, StopDuringTheInitialWaitMeansNoLoad) {
  VirtualTime vt;
  auto feeds = std::make_shared<CountingRefresher>(vt.clock);
  common::CancellationToken cancel;
  vt.on_sleep = [&](std::size_t n) {
    if (n == 0) cancel.cancel();  // the stop arrives while the task waits
  };
  run_to_end(load_initial_ioc_feeds(feeds, cancel, vt.timing()));
  EXPECT_TRUE(feeds->refreshed_at.empty());
}

}  // namespace
}  // namespace quarnel::bootstrap
