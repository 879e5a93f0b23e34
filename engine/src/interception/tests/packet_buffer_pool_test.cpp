#include "interception/packet_buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>

namespace quarnel::interception {
namespace {

TEST(PacketBufferPool, ReusesGivenBuffersAndStaysBounded) {
  PacketBufferPool pool(2);
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  auto a = pool.take(bytes);  // nothing pooled: a fresh copy
  EXPECT_EQ(a, bytes);
  pool.give(std::move(a));
  EXPECT_EQ(pool.pooled(), 1u);
  auto b = pool.take(std::vector<std::uint8_t>(1500, 7));  // grown to a full frame when pooled
  EXPECT_EQ(b.size(), 1500u);
  EXPECT_GE(b.capacity(), PacketBufferPool::kPooledCapacity);
  EXPECT_EQ(pool.pooled(), 0u);

  // Full ring: the extra buffer is freed; an oversized one is never pooled.
  pool.give(std::vector<std::uint8_t>(10));
  pool.give(std::vector<std::uint8_t>(10));
  pool.give(std::vector<std::uint8_t>(10));
  EXPECT_EQ(pool.pooled(), 2u);
  pool.take(bytes);
  pool.give(std::vector<std::uint8_t>(PacketBufferPool::kPooledCapacityMax + 1));
  EXPECT_EQ(pool.pooled(), 1u);
}

TEST(PacketBufferPool, OneProducerOneConsumerKeepContents) {
  PacketBufferPool pool(64);
  std::thread producer([&] {
    for (int i = 0; i < 20'000; ++i) pool.give(std::vector<std::uint8_t>(8, static_cast<std::uint8_t>(i)));
  });
  for (int i = 0; i < 20'000; ++i) {
    const std::vector<std::uint8_t> want(static_cast<std::size_t>(1 + i % 100), static_cast<std::uint8_t>(i));
    ASSERT_EQ(pool.take(want), want);
  }
  producer.join();
}

}  // namespace
}  // namespace quarnel::interception
