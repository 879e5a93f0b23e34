#include "common/published.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quarnel::common {
namespace {

TEST(Published, ReadSeesEveryStoreAndTheVersionMoves) {
  Published<std::string> p(std::make_shared<const std::string>("one"));
  EXPECT_EQ(p.read(), "one");
  const auto v = p.version();
  p.store(std::make_shared<const std::string>("two"));
  EXPECT_GT(p.version(), v);
  EXPECT_EQ(p.read(), "two");
  EXPECT_EQ(*p.load(), "two");
  const auto [value, version] = p.read_versioned();
  EXPECT_EQ(*value, "two");
  EXPECT_EQ(version, p.version());
}

// More objects than a thread keeps copies of: each read still finds its own
// object's value, never another's.
TEST(Published, ManyObjectsOnOneThreadKeepTheirOwnValues) {
  std::vector<std::unique_ptr<Published<int>>> all;
  for (int i = 0; i < 40; ++i) all.push_back(std::make_unique<Published<int>>(std::make_shared<const int>(i)));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)]->read(), i);
    for (int i = 0; i < 40; i += 3) all[static_cast<std::size_t>(i)]->store(std::make_shared<const int>(i));
  }
  // A destroyed object's id is never reused by a new one at the same place.
  all[0].reset();
  all[0] = std::make_unique<Published<int>>(std::make_shared<const int>(1000));
  EXPECT_EQ(all[0]->read(), 1000);
}

// Readers on several threads while a writer swaps: every value read is one
// that was stored, and (under the address sanitizer) none is read after free.
TEST(Published, ConcurrentReadersSeeWholeValues) {
  Published<std::vector<int>> p(std::make_shared<const std::vector<int>>(64, 0));
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto& v = p.read();
        for (int x : v)
          if (x != v.front()) bad.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) p.store(std::make_shared<const std::vector<int>>(64, i));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(p.read().front(), 2000);
}

}  // namespace
}  // namespace quarnel::common
