#include "core/flow_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quarnel::core {
namespace {

FlowKey key_of(std::uint32_t n) {
  return FlowKey{{config::IpAddress::v4(10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                        static_cast<std::uint8_t>(n)),
                  static_cast<std::uint16_t>(1024 + n % 50'000)},
                 {config::IpAddress::v4(198, 51, 100, 7), 443},
                 Protocol::Tcp};
}

// What a flow carries in these tests: its packet count and a heap text, so a
// flow dropped twice or never shows up under the sanitizers.
void fill(FlowEntry& e, std::uint32_t n) {
  e.packets.store(n);
  e.domain = "host-" + std::to_string(n) + ".example.internal";
}

TEST(FlowMapTest, RandomOperationsMatchAnOrderedMapThroughGrowthAndShrinking) {
  std::mt19937 rng(29);
  FlowMap map(64);  // small: the index grows several times
  std::map<std::uint32_t, std::uint64_t> model;
  std::uint32_t next = 0;
  for (int step = 0; step < 40'000; ++step) {
    const unsigned op = rng() % 10;
    // The live set swells to a few thousand and drains again twice.
    const bool grow_phase = (step / 10'000) % 2 == 0;
    if (op < (grow_phase ? 6u : 3u) || model.empty()) {
      const std::uint32_t n = next++;
      auto [it, made] = map.try_emplace(key_of(n));
      ASSERT_TRUE(made);
      fill(it->second, n);
      model[n] = n;
    } else if (op < 8) {
      auto pick = model.begin();
      std::advance(pick, static_cast<long>(rng() % model.size()));
      auto node = map.extract(key_of(pick->first));
      ASSERT_FALSE(node.empty());
      EXPECT_EQ(node.key(), key_of(pick->first));
      EXPECT_EQ(node.mapped().packets.load(), pick->second);
      model.erase(pick);
    } else {
      const std::uint32_t n = static_cast<std::uint32_t>(rng() % (next + 1));
      const auto it = map.find(key_of(n));
      ASSERT_EQ(it != map.end(), model.contains(n)) << n;
      if (it != map.end()) {
        EXPECT_EQ(it->second.packets.load(), n);
        // Found again, not made again.
        auto [again, made] = map.try_emplace(key_of(n));
        EXPECT_FALSE(made);
        EXPECT_EQ(&*again, &*it);
      }
    }
    ASSERT_EQ(map.size(), model.size());
  }
  std::set<std::uint32_t> visited;
  for (const auto& [key, entry] : map) {
    const auto n = static_cast<std::uint32_t>(entry.packets.load());
    EXPECT_EQ(key, key_of(n));
    EXPECT_TRUE(visited.insert(n).second) << "visited twice: " << n;
  }
  EXPECT_EQ(visited.size(), model.size());
  for (const auto& [n, packets] : model) EXPECT_TRUE(visited.contains(n));
}

TEST(FlowMapTest, NodesKeepTheirAddressWhileTheIndexGrows) {
  FlowMap map(16);
  const std::size_t first_slots = map.slot_count();
  std::vector<const FlowMap::value_type*> addresses;
  for (std::uint32_t n = 0; n < 5'000; ++n) {
    auto [it, made] = map.try_emplace(key_of(n));
    fill(it->second, n);
    addresses.push_back(&*it);
  }
  EXPECT_GT(map.slot_count(), first_slots);
  for (std::uint32_t n = 0; n < 5'000; ++n) {
    const auto it = map.find(HashedFlowKey(key_of(n)));
    ASSERT_NE(it, map.end());
    EXPECT_EQ(&*it, addresses[n]) << n;
  }
}

TEST(FlowMapTest, AnExtractedFlowStaysUntilDroppedAndItsBlockIsReusedThen) {
  FlowMap map(8);
  for (std::uint32_t n = 0; n < 3; ++n) fill(map.try_emplace(key_of(n)).first->second, n);
  const FlowMap::value_type* block = &*map.find(key_of(1));

  FlowMap::node_type held = map.extract(key_of(1));
  EXPECT_EQ(map.find(key_of(1)), map.end());
  EXPECT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.extract(key_of(1)).empty());
  // A new flow while the old one is held must not take its block.
  auto [other, made] = map.try_emplace(key_of(7));
  EXPECT_NE(&*other, block);
  EXPECT_EQ(*held.mapped().domain, "host-1.example.internal");

  FlowMap::node_type moved = std::move(held);
  EXPECT_TRUE(held.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  moved = FlowMap::node_type{};  // dropped here
  auto [reused, made_again] = map.try_emplace(key_of(8));
  EXPECT_TRUE(made_again);
  EXPECT_EQ(&*reused, block);
  EXPECT_FALSE(reused->second.domain.has_value()) << "a reused block starts as a new entry";
}

// Handles dropped on other threads, all at once, give their blocks back
// without a lock; the next inserts use exactly those blocks and make no new
// chunk.
TEST(FlowMapTest, BlocksDroppedOnOtherThreadsAreReused) {
  FlowMap map(512);
  for (std::uint32_t n = 0; n < 256; ++n) fill(map.try_emplace(key_of(n)).first->second, n);  // one whole chunk
  std::set<const FlowMap::value_type*> freed;
  std::vector<std::vector<FlowMap::node_type>> per_thread(4);
  for (std::uint32_t n = 0; n < 200; ++n) {
    freed.insert(&*map.find(key_of(n)));
    per_thread[n % 4].push_back(map.extract(key_of(n)));
  }
  {
    std::vector<std::jthread> threads;
    for (auto& handles : per_thread) threads.emplace_back([&handles] { handles.clear(); });
  }
  std::set<const FlowMap::value_type*> reused;
  for (std::uint32_t n = 1000; n < 1200; ++n) {
    auto [it, made] = map.try_emplace(key_of(n));
    ASSERT_TRUE(made);
    EXPECT_FALSE(it->second.domain.has_value());
    reused.insert(&*it);
  }
  EXPECT_EQ(reused, freed);
  EXPECT_EQ(map.size(), 256u);
}

TEST(FlowMapTest, EraseAndClearLeaveNoFlowBehind) {
  FlowMap map(100);
  for (std::uint32_t n = 0; n < 100; ++n) fill(map.try_emplace(key_of(n)).first->second, n);
  for (std::uint32_t n = 0; n < 100; n += 2) map.erase(map.find(key_of(n)));
  EXPECT_EQ(map.size(), 50u);
  for (std::uint32_t n = 0; n < 100; ++n) EXPECT_EQ(map.find(key_of(n)) != map.end(), n % 2 == 1) << n;
  const std::size_t slots = map.slot_count();
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.begin(), map.end());
  EXPECT_EQ(map.slot_count(), slots);
  for (std::uint32_t n = 0; n < 100; ++n) EXPECT_EQ(map.find(key_of(n)), map.end());
}

}  // namespace
}  // namespace quarnel::core
