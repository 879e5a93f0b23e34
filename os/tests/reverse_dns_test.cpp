// The reverse look-up's time limit and its cap on look-ups left running, over
// a look-up the test holds; the system look-up for the loopback address,
// which /etc/hosts answers without any traffic.
#include "common/testing/eventually.h"
#include "os/reverse_dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace quarnel::os {
namespace {

using namespace std::chrono_literals;

IpBytes v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpBytes out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

void wait_idle(const TimedReverseResolver& r) {
  (void)common::testing::eventually([&] { return r.in_flight() == 0; });
}

TEST(TimedReverseResolver, AnswersWhatTheLookupFinds) {
  std::atomic<int> calls{0};
  TimedReverseResolver r(
      [&](const IpBytes& a) -> std::optional<std::string> {
        ++calls;
        if (a == v4(203, 0, 113, 5)) return "host.example";
        return std::nullopt;
      },
      common::testing::kHangGuard);  // a limit no answering look-up meets, however loaded the machine
  EXPECT_EQ(r.name_of(v4(203, 0, 113, 5)), "host.example");
  EXPECT_EQ(r.name_of(v4(203, 0, 113, 6)), std::nullopt);
  EXPECT_EQ(calls.load(), 2);
  wait_idle(r);
  EXPECT_EQ(r.in_flight(), 0u);
}

TEST(TimedReverseResolver, ASilentLookupTimesOutAndTheCapRefusesMore) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  TimedReverseResolver r(
      [&calls, released](const IpBytes&) -> std::optional<std::string> {
        ++calls;
        released.wait();
        return "too-late.example";
      },
      30ms, 2);
  for (int i = 0; i < 2; ++i) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(r.name_of(v4(203, 0, 113, 5)), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  }
  EXPECT_EQ(r.in_flight(), 2u);
  // At the cap: answered at once, no third thread.
  EXPECT_EQ(r.name_of(v4(203, 0, 113, 5)), std::nullopt);
  (void)common::testing::eventually([&] { return calls.load() >= 2; });
  EXPECT_EQ(calls.load(), 2);
  release.set_value();
  wait_idle(r);
  EXPECT_EQ(r.in_flight(), 0u);
}

TEST(TimedReverseResolver, LookupsOutliveTheResolver) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  {
    TimedReverseResolver r(
        [released, finished](const IpBytes&) -> std::optional<std::string> {
          released.wait();
          finished->set_value();
          return std::nullopt;
        },
        10ms, 1);
    EXPECT_EQ(r.name_of(v4(203, 0, 113, 5)), std::nullopt);
  }
  release.set_value();
  EXPECT_EQ(done.wait_for(common::testing::kHangGuard), std::future_status::ready);
}

TEST(SystemReverseLookup, LoopbackFromTheHostsFile) {
  std::ifstream hosts("/etc/hosts");
  std::stringstream text;
  text << hosts.rdbuf();
  if (text.str().find("127.0.0.1") == std::string::npos) GTEST_SKIP() << "/etc/hosts does not name 127.0.0.1";
  const auto name = system_reverse_lookup(v4(127, 0, 0, 1));
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  EXPECT_LE(name->size(), kMaxReverseNameChars * 4);
}

}  // namespace
}  // namespace quarnel::os
