#include "common/broadcast.h"
#include "common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace quarnel::common {
namespace {
using namespace std::chrono_literals;

TEST(Channel, TrySendHandsTheItemBackWhenFull) {
  auto [tx, rx] = make_channel<std::string>(2);
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx.try_send("b"));
  auto r = tx.try_send("c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, SendFailure::Full);
  EXPECT_EQ(r.error().item, "c");
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_TRUE(tx.try_send("c"));  // room again after one receive
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_EQ(rx.recv(), "c");
}

TEST(Channel, ZeroCapacityIsTakenAsOne) {
  auto [tx, rx] = make_channel<int>(0);
  EXPECT_EQ(tx.capacity(), 1u);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));
}

TEST(Channel, ReceiversDrainThenSeeTheEndWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>(8);
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx2.send(2));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_finished());  // tx2 still alive
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, RecvBatchTakesUpToMaxInOrderThenSeesTheEnd) {
  auto [tx, rx] = make_channel<int>(8);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(tx.try_send(i));
  std::vector<int> got{0};  // appended to, not replaced
  EXPECT_EQ(rx.recv_batch(got, 3), 3u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  got.clear();
  EXPECT_EQ(rx.recv_batch(got, 0), 0u);  // nothing asked, nothing taken
  EXPECT_EQ(rx.recv_batch(got, 10), 2u);
  EXPECT_EQ(got, (std::vector<int>{4, 5}));
  { auto gone = std::move(tx); }
  got.clear();
  EXPECT_EQ(rx.recv_batch(got, 10), 0u);
  EXPECT_TRUE(got.empty());
}

// A batch that frees several places wakes every sender waiting for one.
TEST(Channel, RecvBatchWakesEveryWaitingSender) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.try_send(0));
  ASSERT_TRUE(tx.try_send(0));
  std::vector<std::thread> senders;
  for (int i = 1; i <= 2; ++i) {
    senders.emplace_back([tx = tx, i]() mutable { EXPECT_TRUE(tx.send(i)); });
  }
  { auto gone = std::move(tx); }
  std::vector<int> got;
  while (got.size() < 4) {
    if (rx.recv_batch(got, 4) == 0) break;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(rx.recv_batch(got, 4), 0u);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::accumulate(got.begin(), got.end(), 0), 3);
}

TEST(Channel, SendFailsOnceEveryReceiverIsGone) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));  // now full
  std::thread blocked([&tx = tx] {
    auto r = tx.send(2);  // blocks on the full channel, then learns it is closed
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, SendFailure::Closed);
    EXPECT_EQ(r.error().item, 2);
  });
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  blocked.join();
  auto r = tx.try_send(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, SendFailure::Closed);
}

// Closing the last receiver hands back what was queued (the caller counts
// what it drops) and refuses later sends; closing one of two hands back
// nothing and the other still reads.
TEST(Channel, CloseHandsBackTheQueuedItemsOfTheLastReceiver) {
  auto [tx, rx] = make_channel<int>(4);
  auto other = rx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_TRUE(other.close().empty());
  EXPECT_FALSE(other);
  EXPECT_EQ(rx.recv(), 1);
  ASSERT_TRUE(tx.try_send(3));
  EXPECT_EQ(rx.close(), (std::deque<int>{2, 3}));
  auto r = tx.try_send(4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, SendFailure::Closed);
  EXPECT_TRUE(rx.close().empty());  // twice: nothing more
}

TEST(Channel, RecvUntilTellsTimeoutFromTheEnd) {
  auto [tx, rx] = make_channel<int>(1);
  RecvStatus st{};
  EXPECT_EQ(rx.recv_for(10ms, &st), std::nullopt);
  EXPECT_EQ(st, RecvStatus::Timeout);
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(rx.recv_for(10ms, &st), 7);
  EXPECT_EQ(st, RecvStatus::Item);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv_for(1s, &st), std::nullopt);
  EXPECT_EQ(st, RecvStatus::Closed);
}

TEST(Channel, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 5000;
  auto [tx, rx] = make_channel<int>(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i));
    });
  }
  { auto gone = std::move(tx); }
  std::mutex mu;
  std::vector<int> seen;
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, rx = rx] mutable {
      std::vector<int> mine;
      while (auto v = rx.recv()) mine.push_back(*v);
      std::lock_guard lock(mu);
      seen.insert(seen.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : producers) t.join();
  { auto gone = std::move(rx); }
  for (auto& t : consumers) t.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kEach));
  std::sort(seen.begin(), seen.end());
  for (int i = 0; i < kProducers * kEach; ++i) ASSERT_EQ(seen[i], i);
}

TEST(Broadcast, EveryReceiverSeesEveryItemInOrder) {
  BroadcastSender<int> tx(4);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  for (auto* rx : {&a, &b}) {
    EXPECT_EQ(rx->recv().item, 1);
    EXPECT_EQ(rx->recv().item, 2);
    EXPECT_TRUE(rx->recv_for(5ms).timed_out);
  }
}

TEST(Broadcast, SlowReceiverLagsByTheItemsItLostAndResumesAtTheOldestKept) {
  BroadcastSender<int> tx(3);
  auto slow = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(i);  // never blocks
  auto r = slow.recv();
  EXPECT_FALSE(r.item);
  EXPECT_EQ(r.lagged, 7u);
  EXPECT_EQ(slow.recv().item, 7);
  EXPECT_EQ(slow.recv().item, 8);
  EXPECT_EQ(slow.recv().item, 9);
}

TEST(Broadcast, LateSubscriberSeesOnlyNewItemsAndNobodyListeningIsReported) {
  BroadcastSender<int> tx(8);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(rx.recv().item, 2);
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAfterDraining) {
  std::optional<BroadcastSender<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  tx->send(5);
  tx.reset();
  EXPECT_EQ(rx.recv().item, 5);
  EXPECT_TRUE(rx.recv().closed);
}

}  // namespace
}  // namespace quarnel::common
