#include "common/linear_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

namespace quarnel::common {
namespace {

// A key and the home it is forced to: tests choose homes so runs collide,
// wrap around the end of the table and interleave.
struct Slot {
  std::uint32_t key = 0;  // 0: empty
  std::uint32_t home = 0;
};
struct Policy {
  static bool empty(const Slot& s) noexcept { return s.key == 0; }
  static std::uint64_t hash(const Slot& s) noexcept { return s.home; }
};
using Index = LinearProbeIndex<Slot, Policy>;

std::size_t find_key(const Index& index, std::uint32_t key, std::uint32_t home) {
  return index.find(home, [&](const Slot& s) { return s.key == key; });
}

// Every key of the model is found at a slot of its own run, and nothing else is.
void expect_matches(const Index& index, const std::unordered_map<std::uint32_t, std::uint32_t>& model) {
  ASSERT_EQ(index.size(), model.size());
  std::size_t occupied = 0;
  for (const Slot& s : index.slots()) occupied += Policy::empty(s) ? 0 : 1;
  ASSERT_EQ(occupied, model.size());
  for (const auto& [key, home] : model) ASSERT_NE(find_key(index, key, home), Index::npos) << "key " << key;
}

TEST(LinearProbeIndexTest, EraseKeepsEveryOtherKeyReachableAcrossTheWrapAround) {
  // 16 slots, homes crowded at the end so runs wrap to the start.
  struct Case {
    const char* what;
    std::vector<std::uint32_t> homes;  // key i+1 has homes[i]
    std::vector<std::uint32_t> erase;  // keys, in order
  };
  const Case cases[] = {
      {"one run through the end", {14, 14, 14, 15, 15, 0, 1}, {1, 4, 2}},
      {"hole at the end, displaced at the start", {15, 15, 15, 0}, {1}},
      {"slot at home after the hole stays", {13, 14, 14, 15, 2}, {2, 1}},
      {"erase the last of a run", {3, 3, 3}, {3, 2, 1}},
      {"two interleaved runs", {5, 6, 5, 6, 5, 7}, {1, 3, 6, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Index index(8);
    ASSERT_EQ(index.slot_count(), 16u);
    std::unordered_map<std::uint32_t, std::uint32_t> model;
    for (std::uint32_t i = 0; i < c.homes.size(); ++i) {
      index.insert(Slot{i + 1, c.homes[i]});
      model[i + 1] = c.homes[i];
    }
    for (std::uint32_t key : c.erase) {
      const std::size_t pos = find_key(index, key, model.at(key));
      ASSERT_NE(pos, Index::npos);
      index.erase_at(pos);
      model.erase(key);
      EXPECT_EQ(find_key(index, key, c.homes[key - 1]), Index::npos);
      expect_matches(index, model);
    }
  }
}

TEST(LinearProbeIndexTest, RandomInsertsAndErasesMatchAMapAndReservedRoomNeverGrows) {
  std::mt19937 rng(7);
  Index index(500);
  const std::size_t slots = index.slot_count();
  ASSERT_GE(slots, 1000u);
  std::unordered_map<std::uint32_t, std::uint32_t> model;
  std::vector<std::uint32_t> keys;
  std::uint32_t next = 1;
  for (int step = 0; step < 50'000; ++step) {
    if (model.size() < 500 && (keys.empty() || rng() % 3 != 0)) {
      // Homes in a narrow band make long, overlapping runs.
      const std::uint32_t home = static_cast<std::uint32_t>(slots - 40 + rng() % 80);
      index.insert(Slot{next, home});
      model[next] = home;
      keys.push_back(next++);
    } else {
      const std::size_t k = rng() % keys.size();
      const std::uint32_t key = keys[k];
      index.erase_at(find_key(index, key, model.at(key)));
      model.erase(key);
      keys[k] = keys.back();
      keys.pop_back();
    }
    if (step % 997 == 0) expect_matches(index, model);
  }
  expect_matches(index, model);
  EXPECT_EQ(index.slot_count(), slots);
}

TEST(LinearProbeIndexTest, GrowingKeepsEveryKeyAndTheTableAtMostHalfFull) {
  Index index;
  EXPECT_EQ(index.find(3, [](const Slot&) { return true; }), Index::npos);  // nothing made yet
  std::unordered_map<std::uint32_t, std::uint32_t> model;
  for (std::uint32_t key = 1; key <= 3'000; ++key) {
    index.insert(Slot{key, key * 2654435761u});
    model[key] = key * 2654435761u;
    ASSERT_LE(index.size() * 2, index.slot_count());
  }
  expect_matches(index, model);
  index.clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(find_key(index, 5, model.at(5)), Index::npos);
}

}  // namespace
}  // namespace quarnel::common
