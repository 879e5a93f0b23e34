// Which connection gives way when a small local server is full.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/connection_admission.h"

namespace quarnel::common {
namespace {

using namespace std::chrono_literals;
using Id = ConnectionAdmission::Id;
const auto t0 = ConnectionAdmission::Clock::time_point{} + 1h;

Id admit(ConnectionAdmission& a, const std::string& peer = "127.0.0.1") {
  const auto got = a.admit(peer);
  EXPECT_TRUE(got.has_value());
  EXPECT_FALSE(got && got->evict.has_value()) << "room was left";
  return got ? got->id : 0;
}

// Which connection makes room for a newcomer on a full host, given what
// each of three did before: looked at (when), served, or answered and
// waiting for its next request (since when).
TEST(ConnectionAdmission, TheConnectionQuietForLongestGivesWay) {
  enum class Did { nothing, seen, busy, answered };
  struct Step {
    Did did;
    std::chrono::seconds at;
  };
  struct Case {
    const char* name;
    std::vector<Step> three;      // in admission order
    std::optional<std::size_t> gives_way;  // none: the newcomer is refused
  };
  const std::vector<Case> cases{
      {"all looked at together: the first admitted", {{Did::seen, 1s}, {Did::seen, 1s}, {Did::seen, 1s}}, 0},
      {"looked at later than a younger one", {{Did::seen, 5s}, {Did::seen, 2s}, {Did::seen, 3s}}, 1},
      {"just answered, though admitted first", {{Did::answered, 9s}, {Did::seen, 2s}, {Did::seen, 3s}}, 1},
      {"one not yet looked at never gives way", {{Did::nothing, 0s}, {Did::seen, 7s}, {Did::busy, 0s}}, 1},
      {"being served never gives way", {{Did::busy, 0s}, {Did::busy, 0s}, {Did::seen, 8s}}, 2},
      {"none looked at: the newcomer is refused", {{Did::nothing, 0s}, {Did::nothing, 0s}, {Did::nothing, 0s}},
       std::nullopt},
      {"all served: the newcomer is refused", {{Did::busy, 0s}, {Did::busy, 0s}, {Did::busy, 0s}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionAdmission a(3, 3);
    std::vector<Id> ids;
    for (std::size_t i = 0; i < c.three.size(); ++i) ids.push_back(admit(a));
    for (std::size_t i = 0; i < c.three.size(); ++i) {
      const Step& s = c.three[i];
      if (s.did == Did::seen) a.seen(ids[i], t0 + s.at);
      if (s.did == Did::busy) a.set_busy(ids[i], true, t0);
      if (s.did == Did::answered) {
        a.seen(ids[i], t0);
        a.set_busy(ids[i], true, t0);
        a.set_busy(ids[i], false, t0 + s.at);
      }
    }
    const auto got = a.admit("127.0.0.1");
    ASSERT_EQ(got.has_value(), c.gives_way.has_value());
    if (!got) {
      EXPECT_EQ(a.size(), 3u);
      continue;
    }
    ASSERT_TRUE(got->evict.has_value());
    EXPECT_EQ(*got->evict, ids[*c.gives_way]);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(a.unseen(), 1u + static_cast<std::size_t>(std::count_if(c.three.begin(), c.three.end(), [](const Step& s) {
                                  return s.did == Did::nothing;
                                })));
  }
}

// Looking at a connection again, or marking an idle one idle again, does
// not make it younger: a connection that sends a byte now and then has no
// claim on its place.
TEST(ConnectionAdmission, QuietTimeCountsFromTheFirstLookOrTheAnswer) {
  ConnectionAdmission a(2, 2);
  const Id first = admit(a);
  const Id second = admit(a);
  a.seen(first, t0);
  a.seen(second, t0 + 1s);
  a.seen(first, t0 + 5s);
  a.set_busy(first, false, t0 + 6s);
  const auto got = a.admit("127.0.0.1");
  ASSERT_TRUE(got && got->evict);
  EXPECT_EQ(*got->evict, first);
  // A stalled answer is idle since it last moved, then busy again once it moves.
  a.seen(got->id, t0 + 2s);
  a.set_busy(second, true, t0);
  a.set_busy(second, false, t0 + 1500ms);
  const auto next = a.admit("127.0.0.1");
  ASSERT_TRUE(next && next->evict);
  EXPECT_EQ(*next->evict, second);
}

// Past its share a peer makes room from its own connections only, the one
// quiet for longest first; other peers' places stay.
TEST(ConnectionAdmission, APeerAtItsShareMakesRoomFromItsOwn) {
  ConnectionAdmission a(10, 2);
  const Id other = admit(a, "127.0.0.2");
  const Id mine1 = admit(a, "127.0.0.3");
  const Id mine2 = admit(a, "127.0.0.3");
  a.seen(other, t0);
  a.seen(mine1, t0 + 2s);
  a.seen(mine2, t0 + 1s);
  const auto got = a.admit("127.0.0.3");
  ASSERT_TRUE(got && got->evict);
  EXPECT_EQ(*got->evict, mine2);
  // The newcomer not yet looked at and the other busy: the peer is refused.
  a.set_busy(mine1, true, t0);
  EXPECT_FALSE(a.admit("127.0.0.3").has_value());
  EXPECT_TRUE(a.admit("127.0.0.4").has_value()) << "other peers still find room";
}

}  // namespace
}  // namespace quarnel::common
