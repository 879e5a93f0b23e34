// Packet hand-off between a capture thread and the pump thread: packets of
// 1,200 bytes through the preallocated ring (filled and read in place, taken
// in batches of up to 64) beside the mutex and condition-variable channel
// with a fresh byte vector per packet; and 16-byte verdict replies back the
// other way through each. Reports packets per second and heap allocations
// per packet over both threads (the ring must show 0 after its first lap).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "bench/alloc_counter.h"
#include "common/channel.h"
#include "common/ring_channel.h"

namespace {

using namespace quarnel;

constexpr std::uint64_t kPackets = 1'000'000;
constexpr std::size_t kCapacity = 4'096;
constexpr std::size_t kBatch = 64;
constexpr std::size_t kPacketBytes = 1'200;

struct Packet {
  std::vector<std::uint8_t> data;
  std::uint64_t packet_id = 0;
};

struct Reply {
  std::uint64_t packet_id = 0;
  std::uint64_t delay_ns = 0;
};

void report(benchmark::State& state, std::uint64_t allocs, std::uint64_t items) {
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
  state.counters["allocs/pkt"] = static_cast<double>(allocs) / static_cast<double>(items);
}

// Argument 1: a channel with one producer, which claims slots without a
// locked instruction; 0: the general one.
void BM_HandOffRing(benchmark::State& state) {
  const std::vector<std::uint8_t> captured(kPacketBytes, 0x45);
  auto [tx, rx] = state.range(0) != 0 ? common::make_single_producer_ring_channel<Packet>(kCapacity)
                                      : common::make_ring_channel<Packet>(kCapacity);
  // One lap first, so every slot has its buffer.
  for (std::size_t i = 0; i < kCapacity; ++i)
    tx.try_send_with([&](Packet& p) { p.data.assign(captured.begin(), captured.end()); });
  for (std::size_t drained = 0; drained < kCapacity;) drained += rx.recv_batch_with(kBatch, [](Packet&) {});
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::uint64_t before = bench::allocation_count();
    // The one sender, used by one thread at a time (a single-producer
    // sender cannot be copied).
    std::thread producer([&, &sender = tx] {
      for (std::uint64_t i = 0; i < kPackets; ++i) {
        sender.send_with([&](Packet& p) {
          p.data.assign(captured.begin(), captured.end());
          p.packet_id = i;
        });
      }
    });
    std::uint64_t got = 0, sum = 0;
    while (got < kPackets) got += rx.recv_batch_with(kBatch, [&](Packet& p) { sum += p.data[p.packet_id % kPacketBytes]; });
    producer.join();
    benchmark::DoNotOptimize(sum);
    allocs += bench::allocation_count() - before - 1;  // the producer thread's own start
  }
  report(state, allocs, kPackets * state.iterations());
}
BENCHMARK(BM_HandOffRing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandOffChannel(benchmark::State& state) {
  const std::vector<std::uint8_t> captured(kPacketBytes, 0x45);
  auto [tx, rx] = common::make_channel<Packet>(kCapacity);
  std::vector<Packet> batch;
  batch.reserve(kBatch);
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::uint64_t before = bench::allocation_count();
    std::thread producer([&, sender = tx]() mutable {
      for (std::uint64_t i = 0; i < kPackets; ++i) sender.send(Packet{captured, i});
    });
    std::uint64_t got = 0, sum = 0;
    while (got < kPackets) {
      got += rx.recv_batch(batch, kBatch);
      for (const Packet& p : batch) sum += p.data[p.packet_id % kPacketBytes];
      batch.clear();
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
    allocs += bench::allocation_count() - before - 1;
  }
  report(state, allocs, kPackets * state.iterations());
}
BENCHMARK(BM_HandOffChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

// Verdict replies, pump to back end.
void BM_ReplyRing(benchmark::State& state) {
  auto [tx, rx] = common::make_ring_channel<Reply>(kCapacity);
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::uint64_t before = bench::allocation_count();
    std::thread pump([&, sender = tx]() mutable {
      for (std::uint64_t i = 0; i < kPackets; ++i) sender.send_with([&](Reply& r) { r = Reply{i, 0}; });
    });
    std::uint64_t got = 0, sum = 0;
    while (got < kPackets) got += rx.recv_batch_with(kBatch, [&](Reply& r) { sum += r.packet_id; });
    pump.join();
    benchmark::DoNotOptimize(sum);
    allocs += bench::allocation_count() - before - 1;
  }
  report(state, allocs, kPackets * state.iterations());
}
BENCHMARK(BM_ReplyRing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplyChannel(benchmark::State& state) {
  auto [tx, rx] = common::make_channel<Reply>(kCapacity);
  std::vector<Reply> batch;
  batch.reserve(kBatch);
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    const std::uint64_t before = bench::allocation_count();
    std::thread pump([&, sender = tx]() mutable {
      for (std::uint64_t i = 0; i < kPackets; ++i) sender.send(Reply{i, 0});
    });
    std::uint64_t got = 0, sum = 0;
    while (got < kPackets) {
      got += rx.recv_batch(batch, kBatch);
      for (const Reply& r : batch) sum += r.packet_id;
      batch.clear();
    }
    pump.join();
    benchmark::DoNotOptimize(sum);
    allocs += bench::allocation_count() - before - 1;
  }
  report(state, allocs, kPackets * state.iterations());
}
BENCHMARK(BM_ReplyChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
