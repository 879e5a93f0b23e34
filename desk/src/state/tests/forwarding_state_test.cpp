// The delivery statistics' answers, byte for byte: every key in its place,
// absent times and errors as null, counters up to their largest value.
#include "state/forwarding_state.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quarnel::state {
namespace {

template <typename Stats>
std::string answer(const Stats& stats, void (*write)(common::JsonWriter&, const Stats&)) {
  common::JsonWriter out;
  write(out, stats);
  return out.take();
}

TEST(ForwardingStatsAnswer, SiemFiguresInTheirOrderWithNulls) {
  EXPECT_EQ(answer(SiemStats{}, &write_siem_stats),
            R"({"forwarded":0,"dropped":0,"last_ok":null,"last_err":null,"attempts":0,"retries":0,)"
            R"("consecutive_failures":0,"queue_depth":0,"truncated":0,"channel_full":0})");
  SiemStats s;
  s.forwarded = 1;
  s.dropped = 2;
  s.last_ok = 3;
  s.last_err = "refused \"x\"\n\u00e9";
  s.attempts = 4;
  s.retries = 5;
  s.consecutive_failures = 6;
  s.queue_depth = 7;
  s.truncated = 8;
  s.channel_full = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(answer(s, &write_siem_stats),
            R"({"forwarded":1,"dropped":2,"last_ok":3,"last_err":"refused \"x\"\n)"
            "\u00e9"
            R"(","attempts":4,"retries":5,"consecutive_failures":6,"queue_depth":7,"truncated":8,)"
            R"("channel_full":18446744073709551615})");
}

TEST(ForwardingStatsAnswer, WebhookFiguresInTheirOrderWithNulls) {
  EXPECT_EQ(answer(WebhookStats{}, &write_webhook_stats),
            R"({"sent":0,"dropped":0,"last_ok":null,"last_err":null,"channel_full":0})");
  const WebhookStats w{11, 12, 1'700'000'000'000, "HTTP 500\t(x)", 13};
  EXPECT_EQ(answer(w, &write_webhook_stats),
            R"x({"sent":11,"dropped":12,"last_ok":1700000000000,"last_err":"HTTP 500\t(x)","channel_full":13})x");
}

}  // namespace
}  // namespace quarnel::state
