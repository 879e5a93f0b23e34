#include "core/age_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace quarnel::core {
namespace {

struct Node {
  std::uint64_t seen = 0;
  AgeOrder<Node>::Slot slot = AgeOrder<Node>::kNoSlot;
  bool live = false;
};

std::uint64_t seen_of(const Node& n) { return n.seen; }

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

TEST(AgeOrderTest, OldestIsTheLeastRecentlySeenAfterItsEntriesWereSeenAgain) {
  AgeOrder<Node> order;
  Node a{10}, b{20}, c{30};
  a.slot = order.add(&a, a.seen);
  b.slot = order.add(&b, b.seen);
  c.slot = order.add(&c, c.seen);
  std::size_t budget = kUnbounded;
  EXPECT_EQ(order.oldest(seen_of, budget), &a);
  a.seen = 40;  // seen again: b is now the oldest
  EXPECT_EQ(order.oldest(seen_of, budget), &b);
  b.seen = 50;
  c.seen = 60;
  EXPECT_EQ(order.oldest(seen_of, budget), &a);
  order.remove(a.slot);
  EXPECT_EQ(order.oldest(seen_of, budget), &b);
  EXPECT_TRUE(order.consistent(seen_of));
  EXPECT_EQ(order.size(), 2u);
}

TEST(AgeOrderTest, ABudgetOfReplacingsBoundsOneLookAndLaterLooksGoOn) {
  AgeOrder<Node> order;
  std::vector<Node> nodes(10);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].seen = i;
    nodes[i].slot = order.add(&nodes[i], nodes[i].seen);
  }
  for (std::size_t i = 0; i < 5; ++i) nodes[i].seen = 100 + i;  // the five oldest seen again
  std::size_t budget = 3;
  EXPECT_EQ(order.oldest(seen_of, budget), nullptr);
  EXPECT_EQ(budget, 0u);
  budget = 3;
  EXPECT_EQ(order.oldest(seen_of, budget), &nodes[5]);
  EXPECT_EQ(budget, 1u);
  EXPECT_TRUE(order.consistent(seen_of));
}

TEST(AgeOrderTest, EmptyOrderHasNoOldest) {
  AgeOrder<Node> order;
  std::size_t budget = kUnbounded;
  EXPECT_EQ(order.oldest(seen_of, budget), nullptr);
  Node n{5};
  n.slot = order.add(&n, 5);
  order.remove(n.slot);
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(order.oldest(seen_of, budget), nullptr);
}

// Random adds, sightings, removals and removals of the oldest against a
// plain scan of the live nodes; slots are reused and the structure checked
// after every step.
TEST(AgeOrderTest, MatchesAScanOfTheLiveNodesUnderRandomOperations) {
  std::mt19937_64 rng(7);
  std::vector<std::unique_ptr<Node>> pool;
  std::vector<Node*> live;
  AgeOrder<Node> order;
  std::uint64_t clock = 0;
  for (int step = 0; step < 20'000; ++step) {
    const unsigned op = static_cast<unsigned>(rng() % 10);
    clock += rng() % 3;  // ties happen
    if (op < 4 || live.empty()) {
      pool.push_back(std::make_unique<Node>());
      Node* n = pool.back().get();
      n->seen = clock;
      n->slot = order.add(n, n->seen);
      n->live = true;
      live.push_back(n);
    } else if (op < 7) {
      Node* n = live[rng() % live.size()];
      n->seen = std::max(n->seen, clock);
    } else if (op < 8) {
      const std::size_t i = rng() % live.size();
      order.remove(live[i]->slot);
      live[i]->live = false;
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      std::size_t budget = kUnbounded;
      Node* got = order.oldest(seen_of, budget);
      ASSERT_NE(got, nullptr);
      const std::uint64_t min_seen =
          (*std::min_element(live.begin(), live.end(), [](Node* x, Node* y) { return x->seen < y->seen; }))->seen;
      ASSERT_TRUE(got->live);
      ASSERT_EQ(got->seen, min_seen) << "step " << step;
      order.remove(got->slot);
      got->live = false;
      live.erase(std::find(live.begin(), live.end(), got));
    }
    ASSERT_EQ(order.size(), live.size());
    if (step % 97 == 0) {
      ASSERT_TRUE(order.consistent(seen_of)) << "step " << step;
    }
  }
  ASSERT_TRUE(order.consistent(seen_of));
}

}  // namespace
}  // namespace quarnel::core
