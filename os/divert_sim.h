// The simulated divert device: the in-process stand-in for the packet-divert
// driver, which the shipped divert library (os/divert_standin) forwards to.
//
// It keeps the driver's semantics in memory. Handles are opened with a
// filter, layer, priority and flags; every open handle that may receive gets
// each injected packet, in order, with its address record; a receive blocks
// until a packet, a scripted failure or the close of the handle arrives
// (close wakes it with code 995, later receives get 232); sends on a closed
// handle fail with code 6. Tests and the demo mode drive it: they inject raw
// packets, queue an oversized packet or a receive failure, make opens fail
// with a code, and read back what the program did with each delivered
// packet: reinjected (sent back byte for byte), dropped (never sent back) or
// answered with injected packets such as TCP resets, each with its address
// and whether its checksums are right.
//
// The filter text is recorded but not evaluated: the caller injects only the
// packets a filter would match.
//
// Sends come one at a time or as a batch (packets back to back, one address
// record each): a batch takes the device's locks once and wakes the waiters
// on its counters once. A send failure can be scripted for the n-th packet
// from now, so a batch that fails part-way can be made on purpose.
//
// Recording can be switched off for load runs, which then keep counters only.
//
// Each handle's queue is bounded as the driver bounds it (its defaults: 4096
// packets, 4 MiB of packet bytes, 2 s in the queue): a packet that finds the
// queue full is dropped at injection and one that waited longer than the
// time limit is dropped before a receive could take it. Both are counted by
// the device, never delivered, and a receive meets the next packet.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "os/divert.h"

namespace quarnel::os {

struct DivertOpenRecord {
  std::string filter;
  int layer = 0;
  std::int16_t priority = 0;
  std::uint64_t flags = 0;
};

enum class DivertSendKind : std::uint8_t {
  Reinjected,  // byte-identical to a packet delivered to the program and not yet sent back
  Injected,    // any other packet the program sent (a TCP reset, for instance)
};

struct DivertSentPacket {
  common::Bytes data;
  DivertAddress address;
  DivertSendKind kind = DivertSendKind::Injected;
  bool checksums_valid = false;  // IPv4 header and transport checksums verified
};

struct DivertDeliveredPacket {
  common::Bytes data;
  DivertAddress address;
  bool sent_back = false;
};

// A handle's queue bounds; the defaults are the driver's.
struct DivertQueueLimits {
  std::size_t length = 4096;                  // packets
  std::chrono::milliseconds time{2000};       // in the queue before a receive takes it
  std::size_t size = std::size_t{4} << 20;    // packet bytes
};

struct DivertCounters {
  std::uint64_t injected = 0;   // packets offered by inject() and inject_batch(), queued or dropped
  std::uint64_t queue_full = 0;  // of them, dropped at injection: the queue held its length or size limit
  std::uint64_t queue_expired = 0;  // of them, dropped after waiting past the time limit, never received
  std::uint64_t delivered = 0;  // packets returned by a receive
  std::uint64_t sent = 0;       // packets sent
  std::uint64_t send_failed = 0;  // packets whose send failed
  std::uint64_t send_calls = 0;   // successful or partly successful send calls (single or batch)
};

class DivertDevice {
 public:
  // The process's one device, the one the shipped library forwards to.
  static DivertDevice& instance();

  // --- driving the device -------------------------------------------------

  // Queues the packet for every open handle that may receive.
  void inject(common::Bytes packet, const DivertAddress& address);
  // Queues the packets in order, all with `address`, as a burst that a
  // network card hands over at once: one wake-up per handle for the whole
  // burst, and the handle's lock is not held while the bytes are copied.
  // Without recording, the bytes go into buffers of packets already
  // received, so a steady load costs no allocation.
  void inject_batch(std::span<const common::Bytes> packets, const DivertAddress& address);
  // Queues a packet larger than any receive buffer: the receive that meets
  // it fails with code 122 and the packet is gone.
  void inject_oversized(const DivertAddress& address);
  // Queues a failure: the receive that meets it fails with `code`.
  void inject_recv_failure(std::uint32_t code);
  // The send of the packet `after` packets from now (0: the next one), in a
  // single or a batch send, fails with `code`, once: a batch sends the
  // packets before it and fails there.
  void fail_send(std::uint64_t after, std::uint32_t code);
  // Every open fails with `code` from now on; nothing clears it but
  // `clear_open_failure` or `reset`.
  void fail_opens(std::uint32_t code);
  void clear_open_failure();
  // Keep full records (default) or counters only.
  void set_recording(bool on);
  // While held, receives find no packet, as if the receiver had stalled:
  // injected packets queue up, to the queue's limits. Releasing wakes the
  // waiting receives.
  void hold_receives(bool on);
  // Called under the device's lock with the address of every successful
  // send (load runs time packets through the address's timestamp); an empty
  // function removes it.
  void set_send_probe(std::function<void(const DivertAddress&)> probe);
  // The queue bounds of every handle, open or opened later (reset() puts
  // the driver's defaults back); packets queued already stay.
  void set_queue_limits(const DivertQueueLimits& limits);
  DivertQueueLimits queue_limits() const;
  // Called under the device's lock with the address of every packet a
  // receive takes, just after it was taken (load runs time the wait before
  // the receive through the address's timestamp); an empty function removes it.
  void set_receive_probe(std::function<void(const DivertAddress&)> probe);
  // Forgets records, counters, probes, queue limits and scripted failures;
  // open handles stay.
  void reset();

  // --- reading back -------------------------------------------------------

  std::vector<DivertOpenRecord> opens() const;
  std::size_t open_handle_count() const;
  std::vector<DivertSentPacket> sent() const;
  std::vector<DivertDeliveredPacket> delivered() const;
  // Delivered packets not (yet) sent back.
  std::vector<DivertDeliveredPacket> dropped() const;
  DivertCounters counters() const;

  // Waits until `pred(counters)` holds or the timeout passes; true when it held.
  // The counters are looked at every millisecond (and at once when a handle
  // opens or closes): the per-packet paths never wake a waiter, so a test or
  // a load run that waits on the counters does not cost the threads it
  // watches a wake-up (and, with as many threads as CPUs, a preemption) per
  // receive or send.
  template <typename Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    for (;;) {
      if (pred(counters_locked())) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, kCounterLook));
    }
  }
  static constexpr std::chrono::milliseconds kCounterLook{1};
  bool wait_for_open_handles(std::size_t n, std::chrono::milliseconds timeout) const;

  // --- the entry points the shipped library forwards to --------------------

  void* open(const char* filter, int layer, std::int16_t priority, std::uint64_t flags);
  bool recv(void* handle, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len, DivertAddress* address);
  bool recv_ex(void* handle, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len, std::uint64_t flags,
               DivertAddress* addresses, std::uint32_t* addr_len, void* overlapped);
  bool send(void* handle, const void* packet, std::uint32_t packet_len, std::uint32_t* send_len,
            const DivertAddress* address);
  bool send_ex(void* handle, const void* packet, std::uint32_t packet_len, std::uint32_t* send_len,
               std::uint64_t flags, const DivertAddress* addresses, std::uint32_t addr_len, void* overlapped);
  bool close(void* handle);
  static bool calc_checksums(void* packet, std::uint32_t packet_len, DivertAddress* address, std::uint64_t flags);

 private:
  DivertDevice() = default;

  using QueueClock = std::chrono::steady_clock;
  struct QueueItem {
    enum class Kind : std::uint8_t { Packet, Oversized, Failure } kind = Kind::Packet;
    common::Bytes data;
    DivertAddress address;
    std::uint32_t code = 0;
    QueueClock::time_point queued_at{};  // packets only: when it entered the queue
  };
  struct Handle {
    DivertOpenRecord record;
    std::mutex mu;
    std::condition_variable ready;
    std::deque<QueueItem> queue;
    // The packets in `queue` and their bytes, held to the limits (scripted
    // failures and oversized markers are not packets and do not count).
    std::size_t packets = 0;
    std::size_t bytes = 0;
    DivertQueueLimits limits;  // the device's, copied under both locks
    std::vector<common::Bytes> spare;  // buffers of received packets, for the next injections
    bool closed = false;
    bool woken_by_close = false;
  };

  Handle* find(void* handle) const;
  // Under the handle's lock: queues `item` (a packet, stamped `now`) unless
  // the queue is at its limits; returns whether it was queued. A packet
  // refused is counted, and its buffer kept as a spare.
  bool admit(Handle& h, QueueItem&& item, QueueClock::time_point now);
  // Under the handle's lock: drops the packets at the head of the queue
  // that have waited past the time limit, counting them.
  void expire(Handle& h, QueueClock::time_point now);
  // Under the handle's lock: takes the head item off the queue.
  void pop_front(Handle& h);
  // Under the handle's lock: keeps a dropped packet's buffer for later injections.
  static void keep_spare(Handle& h, common::Bytes&& buffer);
  // Every handle still open receives its own copy of `item`.
  void queue_on_open_handles(const QueueItem& item);
  // The handles that may receive (handles are never destroyed, so plain
  // pointers stay valid; a few fit on the stack).
  struct Targets {
    std::array<Handle*, 8> few{};
    std::vector<Handle*> many;
    std::size_t n = 0;
    Handle* const* data() const { return many.empty() ? few.data() : many.data(); }
  };
  // Counts `injected` more packets and names the handles that receive them.
  Targets take_targets(std::uint64_t injected);
  // Under mu_: the counters, with the delivered count kept outside it.
  DivertCounters counters_locked() const {
    DivertCounters c = counters_;
    c.delivered = delivered_count_.load(std::memory_order_relaxed);
    c.queue_full = queue_full_.load(std::memory_order_relaxed);
    c.queue_expired = queue_expired_.load(std::memory_order_relaxed);
    return c;
  }
  // Under mu_: one packet sent (counters, probe, records); no wake-up.
  void record_send(const std::uint8_t* data, std::size_t len, const DivertAddress& address);
  // Under mu_: whether the scripted failure hits the next packet; counts
  // the packet down otherwise.
  std::optional<std::uint32_t> take_send_failure();
  // Whether the handle cannot send (closed, or opened to receive only).
  static bool cannot_send(Handle& h);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // opens and closes; counters are polled
  std::vector<std::shared_ptr<Handle>> handles_;  // index + 1 is the handle value
  std::optional<std::uint32_t> open_error_;
  struct SendFailure {
    std::uint64_t after = 0;
    std::uint32_t code = 0;
  };
  std::optional<SendFailure> send_failure_;
  std::atomic<bool> recording_{true};  // read without mu_ by receives
  std::atomic<bool> held_{false};      // read under each handle's lock by receives
  std::function<void(const DivertAddress&)> send_probe_;
  std::function<void(const DivertAddress&)> receive_probe_;
  std::atomic<bool> receive_probe_set_{false};  // read without mu_ by receives
  DivertQueueLimits limits_;  // for handles opened from now; each handle holds its copy
  DivertCounters counters_;  // but `delivered`, which is delivered_count_
  // Counted by receives without mu_: a receive that took the device's lock
  // only for this waited behind every send batch and injection, and a
  // waiting receive is a sleep and a wake-up of the capture thread.
  std::atomic<std::uint64_t> delivered_count_{0};
  // Counted under a handle's lock, not mu_, for the same reason.
  std::atomic<std::uint64_t> queue_full_{0};
  std::atomic<std::uint64_t> queue_expired_{0};
  std::vector<DivertOpenRecord> opens_;
  std::vector<DivertDeliveredPacket> delivered_;
  std::unordered_multimap<std::uint64_t, std::size_t> unsent_by_hash_;  // delivered_ index by content hash
  std::vector<DivertSentPacket> sent_;
};

}  // namespace quarnel::os

// The table the shipped library looks up in the process by this name.
extern "C" {
struct QuarnelDivertDeviceV1 {
  std::uint32_t version;
  quarnel::os::DivertOpenFn open;
  quarnel::os::DivertRecvFn recv;
  quarnel::os::DivertSendFn send;
  quarnel::os::DivertCloseFn close;
  quarnel::os::DivertCalcChecksumsFn calc_checksums;
  quarnel::os::DivertRecvExFn recv_ex;  // from version 2
  quarnel::os::DivertSendExFn send_ex;  // from version 3
};
const QuarnelDivertDeviceV1* quarnel_divert_device_v1();
}
