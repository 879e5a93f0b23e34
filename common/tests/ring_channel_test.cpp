#include "common/ring_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace quarnel::common {
namespace {

using namespace std::chrono_literals;

struct Packet {
  std::vector<std::uint8_t> data;
  std::uint64_t id = 0;
};

// Fills a slot in place the way a capture back end does.
auto fill(std::uint64_t id, std::size_t len) {
  return [id, len](Packet& p) {
    p.data.assign(len, static_cast<std::uint8_t>(id));
    p.id = id;
  };
}

TEST(RingChannelTest, ItemsComeOutInOrderOverManyLapsAndSlotsKeepTheirBuffers) {
  auto [tx, rx] = make_ring_channel<Packet>(3);
  EXPECT_EQ(tx.capacity(), 3u);
  std::vector<const std::uint8_t*> first_lap;
  std::uint64_t next_in = 0, next_out = 0;
  for (int lap = 0; lap < 10; ++lap) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send_with(fill(next_in++, 1500)));
    std::size_t got = 0;
    while (got < 3) {
      got += rx.recv_batch_with(2, [&](Packet& p) {
        EXPECT_EQ(p.id, next_out);
        EXPECT_EQ(p.data.size(), 1500u);
        EXPECT_EQ(p.data.front(), static_cast<std::uint8_t>(next_out));
        if (lap == 0) first_lap.push_back(p.data.data());
        else EXPECT_EQ(p.data.data(), first_lap[next_out % 3]) << "slot buffer was replaced";
        ++next_out;
      });
    }
  }
  EXPECT_EQ(next_out, 30u);
}

// One item at most, though the ring has two slots inside.
TEST(RingChannelTest, CapacityOfOneHoldsOneItem) {
  auto [tx, rx] = make_ring_channel<Packet>(0);
  EXPECT_EQ(tx.capacity(), 1u);
  for (std::uint64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(tx.try_send_with(fill(i, 4)));
    EXPECT_FALSE(tx.try_send_with(fill(99, 4)));
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, i);
  }
  std::thread producer([sender = tx]() mutable {
    for (std::uint64_t i = 10; i < 200; ++i) ASSERT_TRUE(sender.send_with(fill(i, 1)));
  });
  for (std::uint64_t i = 10; i < 200; ++i) {
    auto got = rx.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, i);
  }
  producer.join();
}

TEST(RingChannelTest, FullRingRefusesWithoutWaitingAndCountsTheRefusal) {
  auto [tx, rx] = make_ring_channel<Packet>(2);
  EXPECT_TRUE(tx.try_send_with(fill(1, 10)));
  EXPECT_TRUE(tx.try_send(Packet{{}, 2}).has_value());
  bool called = false;
  EXPECT_FALSE(tx.try_send_with([&](Packet&) { called = true; }));
  EXPECT_FALSE(called);
  auto r = tx.try_send(Packet{{7}, 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, SendFailure::Full);
  EXPECT_EQ(r.error().item.id, 3u);
  EXPECT_EQ(tx.rejected_full(), 2u);
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.try_recv()->id, 1u);
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_TRUE(tx.try_send_with(fill(3, 10)));
  EXPECT_EQ(rx.try_recv()->id, 2u);
  EXPECT_EQ(rx.try_recv()->id, 3u);
  EXPECT_FALSE(rx.try_recv());
}

// Batches stop at `max`, at the last ready item, and across the point where
// positions wrap to the first slot.
TEST(RingChannelTest, BatchesStopAtTheLimitAndAtTheLastReadyItem) {
  auto [tx, rx] = make_ring_channel<Packet>(5);
  std::vector<std::uint64_t> seen;
  auto take = [&](std::size_t max) { return rx.recv_batch_with(max, [&](Packet& p) { seen.push_back(p.id); }); };
  for (std::uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send_with(fill(i, 1)));
  EXPECT_EQ(take(3), 3u);
  EXPECT_EQ(take(3), 1u);  // only one ready
  for (std::uint64_t i = 4; i < 9; ++i) ASSERT_TRUE(tx.try_send_with(fill(i, 1)));  // positions 4..8 wrap
  EXPECT_FALSE(tx.try_send_with(fill(99, 1)));
  EXPECT_EQ(take(64), 5u);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  std::vector<Packet> out;
  ASSERT_TRUE(tx.try_send_with(fill(9, 3)));
  EXPECT_EQ(rx.recv_batch(out, 8), 1u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 9u);
  EXPECT_EQ(out[0].data, (std::vector<std::uint8_t>{9, 9, 9}));
}

TEST(RingChannelTest, ReceiverDrainsAfterTheLastSenderLeavesThenSeesTheEnd) {
  auto [tx, rx] = make_ring_channel<Packet>(4);
  {
    RingSender<Packet> second = tx;
    ASSERT_TRUE(second.send(Packet{{}, 1}));
  }
  ASSERT_TRUE(tx.send(Packet{{}, 2}));
  tx = RingSender<Packet>();
  EXPECT_FALSE(rx.is_finished());
  std::vector<Packet> out;
  EXPECT_EQ(rx.recv_batch(out, 8), 2u);
  EXPECT_TRUE(rx.is_finished());
  EXPECT_EQ(rx.recv_batch(out, 8), 0u);
  RecvStatus st = RecvStatus::Item;
  EXPECT_FALSE(rx.recv_until(std::chrono::steady_clock::now() + 1h, &st));
  EXPECT_EQ(st, RecvStatus::Closed);
}

TEST(RingChannelTest, SendersFailOnceTheReceiverIsGoneEvenWhileWaitingOnAFullRing) {
  auto [tx, rx] = make_ring_channel<Packet>(2);
  ASSERT_TRUE(tx.send(Packet{{}, 1}));
  ASSERT_TRUE(tx.send(Packet{{}, 2}));
  std::atomic<bool> done{false};
  std::thread blocked([&, sender = tx]() mutable {
    auto r = sender.send(Packet{{}, 3});  // waits: the ring is full
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().reason, SendFailure::Closed);
    done = true;
  });
  std::this_thread::sleep_for(5ms);  // let it reach the wait (it also works if not)
  rx = RingReceiver<Packet>();
  blocked.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send(Packet{}).has_value());
}

TEST(RingChannelTest, WaitWithADeadlineTimesOutOnAnEmptyRingAndWakesForAnItem) {
  auto [tx, rx] = make_ring_channel<Packet>(4);
  RecvStatus st = RecvStatus::Item;
  EXPECT_FALSE(rx.recv_until(std::chrono::steady_clock::now() + 2ms, &st));
  EXPECT_EQ(st, RecvStatus::Timeout);
  std::thread producer([sender = tx]() mutable { EXPECT_TRUE(sender.send(Packet{{1}, 42})); });
  auto got = rx.recv_until(std::chrono::steady_clock::now() + 1h, &st);
  producer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, 42u);
  EXPECT_EQ(st, RecvStatus::Item);
}

// Several producers through a small ring that is full most of the time: all
// items arrive, each producer's in its own order.
TEST(RingChannelTest, ManyProducersThroughASmallRingLoseNothingAndKeepEachOnesOrder) {
  constexpr int kProducers = 4;
  constexpr std::uint64_t kEach = 20'000;
  auto [tx, rx] = make_ring_channel<Packet>(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = tx]() mutable {
      for (std::uint64_t i = 0; i < kEach; ++i)
        ASSERT_TRUE(sender.send_with(fill((static_cast<std::uint64_t>(p) << 32) | i, 1 + i % 64)));
    });
  }
  tx = RingSender<Packet>();
  std::vector<std::uint64_t> next(kProducers, 0);
  std::uint64_t total = 0;
  while (rx.recv_batch_with(16, [&](Packet& pkt) {
    const auto p = static_cast<std::size_t>(pkt.id >> 32);
    const std::uint64_t i = pkt.id & 0xffffffffu;
    EXPECT_EQ(i, next[p]);
    EXPECT_EQ(pkt.data.size(), 1 + i % 64);
    next[p] = i + 1;
    ++total;
  }) > 0) {
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kEach);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[static_cast<std::size_t>(p)], kEach);
}

// A burst publishes each item at once (a consumer that polls sees it) but
// wakes a sleeping consumer only when it is flushed: the consumer sleeps
// through the burst and then finds all of it in one batch.
TEST(RingChannelTest, BurstItemsAreReadableAtOnceAndWakeTheSleeperOnceAtTheEnd) {
  auto [tx, rx] = make_ring_channel<Packet>(16);
  {
    auto burst = tx.burst();
    ASSERT_TRUE(burst.try_send_with(fill(1, 4)));
    EXPECT_TRUE(burst.unannounced());
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(rx.try_recv()->id, 1u);  // readable before any flush
    burst.flush();
    EXPECT_FALSE(burst.unannounced());
  }

  std::atomic<std::size_t> batches{0}, got{0};
  std::thread consumer([&, r = std::move(rx)]() mutable {
    while (got < 8) {
      const std::size_t n = r.recv_batch_with(64, [&](Packet&) {});
      if (n == 0) break;
      got += n;
      ++batches;
    }
  });
  while (!tx.receiver_asleep()) std::this_thread::sleep_for(1ms);  // it polls, then sleeps
  {
    auto burst = tx.burst();
    for (std::uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(burst.send_with(fill(i, 1)));
    std::this_thread::sleep_for(20ms);
    // Published, never announced: a sleeping consumer has not stirred.
    EXPECT_EQ(got.load(), 0u);
  }  // the end of the burst wakes it
  consumer.join();
  EXPECT_EQ(got.load(), 8u);
  EXPECT_EQ(batches.load(), 1u);
}

// A burst that runs into a full ring wakes the consumer before it waits for
// room: otherwise a consumer asleep on the burst's unannounced items and a
// producer waiting for the room only that consumer can make wait for ever.
TEST(RingChannelTest, BurstFacingAFullRingWakesTheConsumerBeforeWaiting) {
  auto [tx, rx] = make_ring_channel<Packet>(4);
  std::vector<std::uint64_t> seen;
  std::thread consumer([&, r = std::move(rx)]() mutable {
    while (r.recv_batch_with(3, [&](Packet& p) { seen.push_back(p.id); }) > 0) {
    }
  });
  while (!tx.receiver_asleep()) std::this_thread::sleep_for(1ms);  // asleep on an empty ring
  {
    auto burst = tx.burst();
    for (std::uint64_t i = 0; i < 1'000; ++i) ASSERT_TRUE(burst.send_with(fill(i, 2)));
  }
  tx = RingSender<Packet>();
  consumer.join();
  ASSERT_EQ(seen.size(), 1'000u);
  for (std::uint64_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i);
}

// Taking what is ready never waits, stops at `max`, and wakes a producer
// that waits on the full ring once for the whole batch.
TEST(RingChannelTest, TryBatchTakesWhatIsReadyAndFreesRoomForAWaitingProducer) {
  auto [tx, rx] = make_ring_channel<Packet>(4);
  std::vector<std::uint64_t> seen;
  auto take = [&](Packet& p) { seen.push_back(p.id); };
  EXPECT_EQ(rx.try_recv_batch_with(8, take), 0u);  // empty: back at once
  EXPECT_FALSE(rx.ready());
  for (std::uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send_with(fill(i, 1)));
  std::atomic<bool> sent{false};
  std::thread producer([&, sender = tx]() mutable {
    EXPECT_TRUE(sender.send_with(fill(4, 1)));  // waits: the ring is full
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(rx.try_recv_batch_with(3, take), 3u);
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(rx.try_recv_batch_with(8, take), 2u);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

// Producers hand over runs of items of several flows through bursts of
// varying length into a small ring; the consumer takes batches, waiting or
// not. Nothing is lost, and the items of each flow come out in the order
// they were sent.
TEST(RingChannelTest, BurstsOfManyProducersLoseNothingAndKeepEachFlowsOrder) {
  constexpr int kProducers = 3;
  constexpr int kFlows = 5;  // per producer
  constexpr std::uint64_t kEach = 30'000;
  auto [tx, rx] = make_ring_channel<Packet>(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, sender = tx]() mutable {
      std::uint64_t i = 0;
      std::uint64_t run = 1;
      while (i < kEach) {
        auto burst = sender.burst();
        for (std::uint64_t k = 0; k < run && i < kEach; ++k, ++i) {
          const std::uint64_t flow = static_cast<std::uint64_t>(p * kFlows) + i % kFlows;
          ASSERT_TRUE(burst.send_with(fill((flow << 32) | (i / kFlows), 1 + i % 32)));
        }
        run = run % 40 + 1;
      }
    });
  }
  tx = RingSender<Packet>();
  std::vector<std::uint64_t> next(kProducers * kFlows, 0);
  std::uint64_t total = 0;
  bool wait = false;
  auto take = [&](Packet& pkt) {
    const auto flow = static_cast<std::size_t>(pkt.id >> 32);
    const std::uint64_t n = pkt.id & 0xffffffffu;
    ASSERT_LT(flow, next.size());
    EXPECT_EQ(n, next[flow]) << "flow " << flow;
    next[flow] = n + 1;
    ++total;
  };
  for (;;) {
    wait = !wait;
    const std::size_t n = wait ? rx.recv_batch_with(7, take) : rx.try_recv_batch_with(7, take);
    if (n == 0 && rx.is_finished()) break;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kEach);
  for (auto n : next) EXPECT_EQ(n, kEach / kFlows);
}

// A channel with one producer claims slots without a locked instruction: it
// keeps the same order, fullness and capacity-of-one rules, loses nothing
// under a producer that sends in bursts of varying length, and refuses to
// make a second producer.
TEST(RingChannelTest, SingleProducerRingKeepsTheRulesAndRefusesASecondProducer) {
  {
    auto [tx, rx] = make_single_producer_ring_channel<Packet>(0);
    EXPECT_EQ(tx.capacity(), 1u);
    for (std::uint64_t i = 0; i < 5; ++i) {
      ASSERT_TRUE(tx.try_send_with(fill(i, 4)));
      EXPECT_FALSE(tx.try_send_with(fill(99, 4)));
      EXPECT_EQ(rx.try_recv()->id, i);
    }
  }
  auto [tx, rx] = make_single_producer_ring_channel<Packet>(4);
  for (std::uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send_with(fill(i, 1)));
  EXPECT_FALSE(tx.try_send_with(fill(99, 1)));
  EXPECT_EQ(tx.rejected_full(), 1u);
  std::vector<std::uint64_t> seen;
  EXPECT_EQ(rx.try_recv_batch_with(8, [&](Packet& p) { seen.push_back(p.id); }), 4u);

  constexpr std::uint64_t kItems = 100'000;
  std::thread producer([sender = std::move(tx)]() mutable {
    std::uint64_t i = 4, run = 1;
    while (i < kItems) {
      auto burst = sender.burst();
      for (std::uint64_t k = 0; k < run && i < kItems; ++k, ++i) ASSERT_TRUE(burst.send_with(fill(i, 1 + i % 16)));
      run = run % 9 + 1;
    }
  });
  while (rx.recv_batch_with(3, [&](Packet& p) {
    EXPECT_EQ(p.data.size(), 1 + p.id % 16);
    seen.push_back(p.id);
  }) > 0) {
  }
  producer.join();
  ASSERT_EQ(seen.size(), kItems);
  for (std::uint64_t i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], i);

  auto [one, other_rx] = make_single_producer_ring_channel<Packet>(2);
  EXPECT_DEATH({ RingSender<Packet> second = one; }, "");
}

// Two channels with one consumer share its sleep: an item on either, or
// either losing its last sender, wakes it; items of the first are ignored
// while the consumer has no room for them, and the deadline still ends the
// wait.
TEST(RingChannelTest, ChannelsSharingAWaitPointWakeTheirConsumerForEither) {
  auto [btx, brx] = make_ring_channel<int>(8);
  auto [atx, arx] = make_single_producer_ring_channel<int>(8, brx.wait_point());
  arx.set_wait_polls(0);
  const auto soon = [] { return std::optional(std::chrono::steady_clock::now() + 30ms); };

  EXPECT_FALSE(wait_either(arx, true, brx, soon(), 0));  // nothing came
  for (const bool via_a : {true, false}) {
    std::thread producer([&] {
      std::this_thread::sleep_for(20ms);  // the consumer is asleep by then, as a rule
      if (via_a)
        ASSERT_TRUE(atx.send(1).has_value());
      else
        ASSERT_TRUE(btx.send(2).has_value());
    });
    EXPECT_TRUE(wait_either(arx, true, brx, std::nullopt, 0)) << via_a;
    producer.join();
    EXPECT_EQ(via_a ? arx.try_recv() : brx.try_recv(), std::optional(via_a ? 1 : 2));
  }

  ASSERT_TRUE(atx.send(3).has_value());
  EXPECT_FALSE(wait_either(arx, false, brx, soon(), 0));  // no room: the first's item is left
  EXPECT_TRUE(wait_either(arx, true, brx, soon(), 0));
  EXPECT_EQ(arx.try_recv(), std::optional(3));

  std::thread leaving([tx = std::move(btx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx = {};
  });
  EXPECT_TRUE(wait_either(arx, false, brx, std::nullopt, 0));  // the second's sender left
  leaving.join();
  EXPECT_TRUE(brx.senders_gone());
}

}  // namespace
}  // namespace quarnel::common
