#include "common/sharded_map.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quarnel::common {
namespace {

// try_upsert neither waits for nor disturbs a shard another thread holds.
TEST(ShardedMap, TryUpsertGivesUpOnAHeldShardAndUpsertsOtherwise) {
  ShardedMap<int, std::string> map(1);
  auto try_from_another_thread = [&] {
    bool done = false;
    std::thread([&] {
      done = map.try_upsert(5, [] { return std::string("new"); }, [](std::string& v, bool) { v += "+"; });
    }).join();
    return done;
  };
  map.with_shard(0, [&](auto&) { EXPECT_FALSE(try_from_another_thread()); });
  EXPECT_EQ(map.get(5), std::nullopt);
  EXPECT_TRUE(try_from_another_thread());
  EXPECT_TRUE(try_from_another_thread());
  EXPECT_EQ(map.get(5), "new++");
}

TEST(ShardedMap, BasicOperationsAcrossShards) {
  ShardedMap<int, std::string> map(4);
  EXPECT_EQ(map.shard_count(), 4u);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(map.insert_or_assign(i, std::to_string(i)));
  EXPECT_FALSE(map.insert_or_assign(7, "seven"));
  EXPECT_EQ(map.size(), 100u);
  EXPECT_EQ(map.get(7), "seven");
  EXPECT_EQ(map.get(1000), std::nullopt);
  EXPECT_TRUE(map.update(8, [](std::string& v) { v += "!"; }));
  EXPECT_FALSE(map.update(1000, [](std::string&) { FAIL() << "absent key must not be visited"; }));
  EXPECT_EQ(map.get(8), "8!");
  EXPECT_TRUE(map.erase(8));
  EXPECT_FALSE(map.erase(8));
  std::size_t visited = 0;
  map.for_each([&](int, const std::string&) { ++visited; });
  EXPECT_EQ(visited, 99u);
  std::size_t in_shards = 0;
  for (std::size_t s = 0; s < map.shard_count(); ++s) map.with_shard(s, [&](auto& m) { in_shards += m.size(); });
  EXPECT_EQ(in_shards, 99u);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
}

TEST(ShardedMap, ConcurrentUpsertsCountExactly) {
  ShardedMap<int, int> map(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) map.upsert(i % 50, [] { return 0; }, [](int& v, bool) { ++v; });
    });
  }
  for (auto& t : threads) t.join();
  int total = 0;
  map.for_each([&](int, int v) { total += v; });
  EXPECT_EQ(total, 40000);
  EXPECT_EQ(map.size(), 50u);
}

TEST(ShardedMap, DefaultShardCountFollowsTheCpuCount) {
  ShardedMap<int, int> map;
  EXPECT_EQ(map.shard_count(), default_shard_count());
  EXPECT_GE(map.shard_count(), 1u);
}

TEST(ShardedMap, TryReadNeverWaitsForAWriter) {
  using Map = ShardedMap<int, std::string>;
  Map map(1);
  map.insert_or_assign(1, "one");
  std::string got;
  EXPECT_EQ(map.try_read(1, [&](const std::string& v) { got = v; }), Map::TryRead::Found);
  EXPECT_EQ(got, "one");
  EXPECT_EQ(map.try_read(2, [&](const std::string&) { FAIL(); }), Map::TryRead::Absent);
  // While the only shard is held for writing, a reader on another thread is
  // told Busy at once instead of waiting.
  Map::TryRead seen = Map::TryRead::Found;
  map.with_shard(0, [&](auto&) {
    std::thread([&] { seen = map.try_read(1, [](const std::string&) { FAIL(); }); }).join();
  });
  EXPECT_EQ(seen, Map::TryRead::Busy);
}

}  // namespace
}  // namespace quarnel::common
