// The capture counters of the enforcing divert path, as the status replies
// report them under these names: what the receive thread forwarded or
// settled itself, what the back end sent, dropped, lost or answered with
// resets, and the moving average of the verdict latency. Kept apart
// from the threads' header so that readers (the control pipe) include
// nothing more.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarnel::common {
template <typename T>
class RecordSpec;
template <typename T>
struct Tag;
}  // namespace quarnel::common

namespace quarnel::interception {

// Capture counters of one engine (its CaptureState), never reset while it
// runs. Every update but the latency average is an atomic increment; readers
// take snapshots.
//
// The counters are grouped by the thread that writes them, each group on
// cache lines of its own: the receive thread and the back end each count
// every packet, and counters of different writers on one line would pull
// that line from core to core at every packet.
struct CaptureMetrics {
  // Written by the receive thread.
  alignas(64) std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> oversized_skipped{0};
  std::atomic<std::uint64_t> passed_unevaluated{0};
  std::atomic<std::uint64_t> ext_header_dropped{0};
  std::atomic<std::uint64_t> fragments_forwarded{0};
  // Written by the back end, as it carries out its verdicts.
  alignas(64) std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> reinject_failed{0};
  std::atomic<std::uint64_t> rst_injected{0};
  std::atomic<std::uint64_t> latency_us_ewma{0};

  struct Snapshot {
    std::uint64_t received = 0, accepted = 0, dropped = 0, reinject_failed = 0, oversized_skipped = 0,
                  rst_injected = 0, passed_unevaluated = 0, ext_header_dropped = 0, fragments_forwarded = 0,
                  latency_us_ewma = 0;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() const noexcept;
};
static_assert(alignof(CaptureMetrics) == 64);

// The counters as the status replies write them (common/typed_read.h).
const common::RecordSpec<CaptureMetrics::Snapshot>& record_spec(common::Tag<CaptureMetrics::Snapshot>);

// Adds `n` to a counter that only the calling thread writes, returning the
// value before: a plain load and store, not a locked add. On x86 a locked
// add is a full barrier: it waits until every earlier store of the thread
// (the packet copy just made) has drained, which at a few per packet cost
// the receive thread more than everything else it does. Readers on other
// threads still see whole values; a second writer would lose counts.
inline std::uint64_t add_as_only_writer(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) noexcept {
  const std::uint64_t before = counter.load(std::memory_order_relaxed);
  counter.store(before + n, std::memory_order_relaxed);
  return before;
}

}  // namespace quarnel::interception
