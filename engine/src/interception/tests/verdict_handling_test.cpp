#include "interception/verdict_handling.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "interception/tests/test_support.h"

namespace quarnel::interception {
namespace {

using core::Verdict;
using testing::ctx_of;

struct Case {
  Verdict verdict;
  bool log_accepted;
  bool log_blocked;
  bool with_path;
  std::vector<std::string> expected;
};

TEST(VerdictHandling, LogLineByVerdictAndSwitches) {
  const std::string p = "[quarnel_engine::interception::pump] ";
  const std::vector<Case> cases = {
      {Verdict::Accept, false, true, false, {}},
      {Verdict::Accept, true, false, false,
       {p + "debug: packet_id=7 src=192.168.1.5:5000 dst=8.8.8.8:53 proto=Tcp verdict=ACCEPT"}},
      {Verdict::Block, false, true, true,
       {p + "warn: BLOCKED packet_id=7 src=192.168.1.5:5000 dst=8.8.8.8:53 proto=Tcp "
            "process=\"C:\\\\Apps\\\\x.exe\" verdict=Block"}},
      {Verdict::Drop, false, true, false,
       {p + "warn: BLOCKED packet_id=7 src=192.168.1.5:5000 dst=8.8.8.8:53 proto=Tcp process=\"<unknown>\" "
            "verdict=Drop"}},
      {Verdict::Block, true, false, true, {}},
      {Verdict::Drop, false, false, false, {}},
      {Verdict::RerouteDNS, false, false, false,
       {p + "info: DNS REROUTE → ZariroDozodudo packet_id=7 src=192.168.1.5:5000 dst=8.8.8.8:53"}},
      {Verdict::RerouteTunnel, false, false, false,
       {p + "info: TUNNEL REROUTE → Tessaline Network packet_id=7 src=192.168.1.5:5000 dst=8.8.8.8:53"}},
      {Verdict::RateLimited, false, false, false,
       {p + "debug: RATE-LIMITED — excess connection dropped packet_id=7 src=192.168.1.5:5000 dst=8.8.8.8:53"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(core::verdict_text(c.verdict)));
    auto [tx, rx] = common::make_ring_channel<VerdictReply>(4);
    auto ctx = ctx_of("192.168.1.5", 5000, "8.8.8.8", 53);
    if (c.with_path) ctx.process_path = "C:\\Apps\\x.exe";
    common::testing::LogCapture logs;
    pump_handle_verdict(7, 0, c.verdict, ctx, {c.log_accepted, c.log_blocked}, tx);
    EXPECT_EQ(logs.lines(), c.expected);
    auto reply = rx.try_recv();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->packet_id, 7u);
    EXPECT_EQ(reply->verdict, c.verdict);
  }
}

TEST(VerdictHandling, FullChannelDropsReplyWithTraceAndNeverWaits) {
  auto [tx, rx] = common::make_ring_channel<VerdictReply>(1);
  auto ctx = ctx_of("10.0.0.1", 1, "10.0.0.2", 2);
  common::testing::LogCapture logs;
  pump_handle_verdict(1, 5, Verdict::Accept, ctx, {}, tx);
  pump_handle_verdict(2, 0, Verdict::Accept, ctx, {}, tx);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[quarnel_engine::interception::pump] trace: Verdict channel "
                                                   "full — dropping response for packet 2"});
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->packet_id, 1u);
  EXPECT_EQ(first->delay_ns, 5u);
  EXPECT_FALSE(rx.try_recv());
}

TEST(VerdictHandling, ClosedChannelDropsReply) {
  auto [tx, rx] = common::make_ring_channel<VerdictReply>(4);
  { auto gone = std::move(rx); }
  common::testing::LogCapture logs;
  pump_handle_verdict(9, 0, Verdict::Accept, ctx_of("10.0.0.1", 1, "10.0.0.2", 2), {}, tx);
  EXPECT_EQ(logs.matching("[quarnel_engine::interception::pump] trace: Verdict channel full").size(), 1u);
}

TEST(VerdictHandling, SocketAddressTexts) {
  EXPECT_EQ(core::socket_addr_text({testing::ip("1.2.3.4"), 80}), "1.2.3.4:80");
  EXPECT_EQ(core::socket_addr_text({testing::ip("2001:db8::1"), 443}), "[2001:db8::1]:443");
  EXPECT_EQ(core::socket_addr_text({testing::ip("fe80::1"), 5, 0, 3}), "[fe80::1%3]:5");
}

}  // namespace
}  // namespace quarnel::interception
