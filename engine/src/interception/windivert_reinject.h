// Carrying out reinject orders ("reinject" is the back end's last step), TCP
// resets, and the set of connections armed for a reset.
//
// Each reinject order is carried out on the divert handle: an accepted packet
// is sent on after its shaping delay, a blocked one is not sent, which drops
// it since the driver already took it out of the stack. With
// terminate-on-block, a blocked TCP segment is answered with a reset in each
// direction so both ends learn at once that the connection is gone. The
// desktop's connection-close commands arm connections the operating system
// cannot close itself; the next packet of an armed connection is dropped and
// answered with resets.
//
// The enforcing back end carries out its orders itself, on its own thread,
// as it settles them (`Reinjector`): a thread of its own for this cost a
// wake-up and two context switches per burst, and on a machine with fewer
// CPUs than pipeline threads every extra runnable thread is one more that a
// packet can wait behind. Carrying out an order is short (a send, or a
// reset pair), and the sends are batched.
//
// Shaping delays do not stall the back end. A delayed packet is held with its
// due time (at most 300 ms ahead) and the back end goes on with other flows'
// packets, waking for the earliest due time as it wakes for a verdict
// deadline; an order of a flow that still has packets held is held behind
// them, so packets of one flow leave in the order they came. At most
// `kReinjectHoldLimit` packets are held; an order that would need a place
// beyond that waits until the earliest is due (the back end then stops, as
// it stopped behind a full channel to a reinject thread), so memory stays
// bounded.
//
// Accepted packets leave in batches: the orders settled together are
// gathered back to back and sent with one batch send (WinDivertSendEx) where
// the library has it. A batch send that fails part-way costs only the
// packet it failed at: those before it have left, those after it are sent
// again. Without the batch send (an older library, or one that refuses it
// as unsupported) packets are sent one at a time. Resets and the packets
// gathered before them leave in the order their orders came.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/poison_lock.h"
#include "interception/packet_buffer_pool.h"
#include "interception/windivert_loader.h"
#include "interception/windivert_recv.h"
#include "os/divert.h"

namespace quarnel::interception {

inline constexpr std::uint64_t kMaxShapingDelayNs = 300'000'000;
inline constexpr std::size_t kReinjectHoldLimit = 4'096;

// Verdict byte of an order whose verdict wait timed out and that is passed
// without one (fail-open).
inline constexpr std::uint8_t kVerdictPassUnevaluated = 6;
// Verdict byte of an order whose verdict wait timed out and that is dropped
// without one (fail-closed): dropped only, never answered with resets, since
// nothing decided that its connection is blocked.
inline constexpr std::uint8_t kVerdictDropUnevaluated = 7;

struct ReinjectOrder {
  std::vector<std::uint8_t> data;  // the captured bytes, not the pump's copy
  os::DivertAddress address;
  std::uint64_t delay_ns = 0;
  std::uint8_t verdict = 0;  // a Verdict 0..5, kVerdictPassUnevaluated or kVerdictDropUnevaluated
};

// --- connections armed for a reset ------------------------------------------

struct FlowEndpoint {
  std::uint8_t family = 4;  // 4 or 6; IPv4 orders first
  std::array<std::uint8_t, 16> addr{};  // network order; IPv4 in the first four bytes
  std::uint16_t port = 0;

  auto operator<=>(const FlowEndpoint&) const = default;
};

// A TCP connection independent of direction: the smaller endpoint first.
struct FlowPairKey {
  FlowEndpoint first;
  FlowEndpoint second;
  bool operator==(const FlowPairKey&) const = default;
};

struct FlowPairKeyHash {
  std::size_t operator()(const FlowPairKey& k) const noexcept;
};

FlowPairKey make_flow_pair_key(const FlowEndpoint& a, const FlowEndpoint& b) noexcept;

inline constexpr std::size_t kRstArmedFlowsLimit = 8'192;

// The connections armed for a reset, one set per engine (its capture state),
// shared between the desktop's connection-close commands, which arm, and the
// enforcing back end, which disarms. The keys sit inside their lock; the
// non-empty flag is read without it, so the back end skips the lock
// entirely while nothing is armed (the normal case). The flag is true
// whenever the set may hold keys: the arming side sets it, still under the
// lock, after its insertions; whoever removes the last key clears it.
// A holder that failed half-way leaves a whole set (every change here is
// all or nothing), so a poisoned lock is simply taken over.
class RstArmedFlows {
 public:
  using Keys = std::unordered_set<FlowPairKey, FlowPairKeyHash>;
  using Guard = common::PoisonMutex<Keys>::Guard;

  Guard lock() { return keys_.lock(); }
  bool non_empty() const noexcept { return non_empty_.load(std::memory_order_acquire); }
  // Adds the keys not present while fewer than 8,192 are held, then sets the
  // flag to whether the set is non-empty. Returns how many were added.
  std::size_t arm(std::span<const FlowPairKey> keys);
  // Removes `key`; true when it was armed. Clears the flag with the last key.
  bool disarm(const FlowPairKey& key);
  // Empties the set and clears the flag (enforcement start-up).
  void clear();

 private:
  common::PoisonMutex<Keys> keys_;
  std::atomic<bool> non_empty_{false};
};

// The set, locked (for reading it whole; changes go through the members,
// which keep the flag).
inline RstArmedFlows::Guard lock_rst_armed_flows(RstArmedFlows& flows) { return flows.lock(); }
inline bool rst_armed_flows_non_empty(const RstArmedFlows& flows) noexcept { return flows.non_empty(); }
inline std::size_t arm_rst_flows(RstArmedFlows& flows, std::span<const FlowPairKey> keys) { return flows.arm(keys); }
inline void clear_rst_armed_flows(RstArmedFlows& flows) { flows.clear(); }

// The connection key of a TCP packet (IPv4, or IPv6 past its extension
// headers); nothing for anything else.
std::optional<FlowPairKey> tcp_flow_pair_key(std::span<const std::uint8_t> packet) noexcept;

// --- resets -----------------------------------------------------------------

// A reset segment, built on the stack: 40 bytes over IPv4, 60 over IPv6.
struct TcpReset {
  std::array<std::uint8_t, 60> bytes{};
  std::size_t length = 0;

  std::size_t size() const noexcept { return length; }
  std::uint8_t* data() noexcept { return bytes.data(); }
  const std::uint8_t* begin() const noexcept { return bytes.data(); }
  const std::uint8_t* end() const noexcept { return bytes.data() + length; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes[i]; }
  bool operator==(const std::vector<std::uint8_t>& other) const noexcept {
    return std::equal(begin(), end(), other.begin(), other.end());
  }
};

// One reset for captured segment P: `forward` in P's direction (seq = next,
// ack 0, RST) or the reverse (seq = P's ack, ack = next, RST+ACK).
// Checksums are left zero. Nothing when P is not a readable TCP segment with
// ACK set and RST clear, or its lengths do not add up.
std::optional<TcpReset> build_tcp_rst(std::span<const std::uint8_t> packet, bool forward);

// Sends the reset pair for P (nothing on loopback, for impostors or empty
// packets), counting in `metrics`.
void inject_tcp_rst(const WinDivertLibrary& lib, void* handle, std::span<const std::uint8_t> packet,
                    const os::DivertAddress& address, CaptureMetrics& metrics);

// --- holding delayed packets --------------------------------------------------

// Orders waiting for their time, per flow in arrival order. Times are
// nanoseconds on one monotonic clock.
class ReinjectScheduler {
 public:
  explicit ReinjectScheduler(std::size_t limit = kReinjectHoldLimit);

  // An order that can be carried out now comes straight back; one that must
  // wait (its own delay, or earlier packets of its flow held) is kept.
  std::optional<ReinjectOrder> admit(ReinjectOrder order, std::int64_t now_ns);
  // The next kept order whose time has come.
  std::optional<ReinjectOrder> pop_due(std::int64_t now_ns);
  std::optional<std::int64_t> next_due_ns() const;
  std::size_t held() const noexcept { return heap_.size(); }
  bool full() const noexcept { return heap_.size() >= limit_; }
  // Orders that can still be kept.
  std::size_t room() const noexcept { return heap_.size() >= limit_ ? 0 : limit_ - heap_.size(); }

 private:
  struct Held {
    std::int64_t due;
    std::uint64_t seq;
    std::uint64_t flow;
    ReinjectOrder order;
  };
  struct Later {
    bool operator()(const Held& a, const Held& b) const noexcept {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };
  struct FlowHold {
    std::int64_t last_due = 0;
    std::size_t count = 0;
  };

  std::size_t limit_;
  std::uint64_t seq_ = 0;
  std::vector<Held> heap_;
  std::unordered_map<std::uint64_t, FlowHold> flows_;
};

// Packets one batch send carries at most: all the device takes in one call.
inline constexpr std::size_t kSendBatchMax = os::kDivertBatchMax;

// Accepted packets gathered for one batch send, in a buffer made once. One
// thread uses it; every packet added is sent (or counted lost) by the next
// `flush`, which `add` also runs itself when the batch has no room left.
class SendBatch {
 public:
  SendBatch(const WinDivertLibrary& lib, void* handle);
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Gathers a packet to send; sends what is gathered first when it does not
  // fit. A packet whose IP header does not give its length closes the batch
  // (the send tells packets apart by that length).
  void add(std::span<const std::uint8_t> packet, const os::DivertAddress& address, CaptureMetrics& metrics);
  // Sends what is gathered: accepted packets are counted as such, each
  // packet the library fails is counted lost.
  void flush(CaptureMetrics& metrics);
  std::size_t size() const noexcept { return count_; }
  // False once the batch send is missing or refused: one send per packet.
  bool batched() const noexcept { return batched_; }

 private:
  void send_singly(std::size_t from, CaptureMetrics& metrics);

  const WinDivertLibrary& lib_;
  void* handle_;
  bool batched_;
  std::vector<std::uint8_t> bytes_;  // kDivertMaxPacket, made once
  std::array<os::DivertAddress, kSendBatchMax> addresses_{};
  std::array<std::uint32_t, kSendBatchMax> lengths_{};
  std::size_t count_ = 0;
  std::size_t used_ = 0;
  bool closed_ = false;  // the last packet added cannot be followed by another
};

// Carries out one order now (armed check, verdict, send).
void carry_out_reinject_order(const WinDivertLibrary& lib, void* handle, bool terminate_on_block,
                              const ReinjectOrder& order, CaptureMetrics& metrics, RstArmedFlows& armed);
// The same, with an accepted packet gathered into `batch` instead of sent at
// once (resets still leave at once, after what the batch holds).
void carry_out_reinject_order(const WinDivertLibrary& lib, void* handle, bool terminate_on_block,
                              const ReinjectOrder& order, CaptureMetrics& metrics, RstArmedFlows& armed,
                              SendBatch& batch);

// The back end's reinject step: carries out orders or holds them for their
// shaping delay, gathers accepted packets into batch sends and gives each
// carried-out packet's buffer back to the receive side's pool. One thread
// uses it. Nothing gathered leaves before `flush`.
class Reinjector {
 public:
  using Clock = std::chrono::steady_clock;

  // `buffers` may be null (the buffers are then freed).
  Reinjector(const WinDivertLibrary& lib, void* handle, bool terminate_on_block, CaptureState& state,
             std::shared_ptr<PacketBufferPool> buffers, std::size_t hold_limit = kReinjectHoldLimit);
  Reinjector(const Reinjector&) = delete;
  Reinjector& operator=(const Reinjector&) = delete;

  // Carries the order out (an accepted packet joins the batch) or holds it.
  // When it must be held and no place is free, sends what is gathered and
  // waits until the earliest held order is due, then carries that out.
  void take(ReinjectOrder& order, Clock::time_point now);
  // Carries out the held orders whose time has come by `now`.
  void release_due(Clock::time_point now);
  // Sends what is gathered.
  void flush();
  // When the earliest held order is due; nothing while none is held.
  std::optional<Clock::time_point> next_due() const;
  std::size_t held() const noexcept { return held_.held(); }
  // At the end: carries out every held order now, due or not (the handle
  // is about to close, and a packet sent early is better than one lost),
  // and sends what is gathered.
  void release_all();

 private:
  void carry(ReinjectOrder& order);

  const WinDivertLibrary& lib_;
  void* handle_;
  bool terminate_on_block_;
  CaptureMetrics& metrics_;
  RstArmedFlows& armed_;
  std::shared_ptr<PacketBufferPool> buffers_;
  ReinjectScheduler held_;
  SendBatch batch_;
};

}  // namespace quarnel::interception
