// The receive thread of the enforcing back end ("wd-recv"), the capture
// counters, and the packet checks shared with the sniff thread.
//
// The thread blocks in the divert library's receive and decides, for every
// diverted packet, whether the engine can evaluate it. Evaluable packets go
// on the capture channel (capacity 512, blocking send: the back-pressure
// point of the whole pipeline, while it blocks packets wait in the driver)
// with a pre-filled context, filled in their ring slots; the back end is
// woken once for the packets of one batch receive. The rest are settled here without a verdict so
// they never sit in the 50 ms verdict wait: packets another divert handle
// injected (impostors), fragments without a transport header and other
// unparseable packets are sent on unchanged; IPv6 packets whose extension
// chain is truncated or too long are dropped, because rules cannot see past
// such a chain and passing them would pass every block unevaluated.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/ring_channel.h"
#include "core/flow_model.h"
#include "interception/capture_metrics.h"
#include "interception/packet_buffer_pool.h"
#include "interception/windivert_loader.h"
#include "os/divert.h"

namespace quarnel::interception {

inline constexpr std::size_t kCaptureChannelCapacity = 512;
inline constexpr std::size_t kPrefillPayloadMax = 2'048;

// The receive side's own state: packet numbering and the impostor
// statistics behind the conflict warning, written once per engine.
struct RecvCounters {
  std::atomic<std::uint64_t> next_packet_id{0};
  std::atomic<std::uint64_t> impostor_count{0};
  std::atomic<std::uint64_t> evaluable_total{0};
  std::atomic<std::uint64_t> conflict_warned{0};
};

struct CaptureState;

// One step of a bounded spin: every few polls the thread offers its CPU to
// any other runnable thread. The pipeline's threads can outnumber the CPUs
// they get, and a thread that spins on a CPU a peer is waiting for delays
// that peer by a whole scheduler slice (milliseconds), which is worse than
// the wake-up the spin saves.
inline void spin_pause(unsigned& polls) {
  if (++polls % 8 == 0) std::this_thread::yield();
}

// Takes the next item, spinning up to `budget` before blocking: at high
// packet rates the next item is usually microseconds away, and a thread that
// sleeps costs its producer a wake-up for every item.
template <typename Rx>
auto recv_after_spin(Rx& rx, std::chrono::nanoseconds budget) -> decltype(rx.try_recv()) {
  const auto until = std::chrono::steady_clock::now() + budget;
  unsigned polls = 0;
  do {
    if (auto item = rx.try_recv()) return item;
    if (rx.is_finished()) return std::nullopt;
    spin_pause(polls);
  } while (std::chrono::steady_clock::now() < until);
  return rx.recv();
}

inline constexpr std::chrono::microseconds kHandOffSpin{30};

// One item of the capture channel.
struct CapturedPacket {
  std::vector<std::uint8_t> data;  // the packet as received, IP header first
  core::PacketContext ctx;
  std::uint64_t packet_id = 0;
  os::DivertAddress address;
  std::chrono::steady_clock::time_point captured_at{};  // when the receive returned it: its verdict wait starts here
};

// What becomes of a packet that yields no flow key.
enum class UnparsedFate : std::uint8_t { Drop, Fragment, Other };

// The IPv6 extension-chain guard: at most eight walkable headers, each of
// which must lie inside the packet; a non-first fragment is Fragment; any
// other header type ends the walk as Other. `packet` holds at least 40 bytes.
UnparsedFate ipv6_chain_guard(std::span<const std::uint8_t> packet) noexcept;

// Classifies a packet without a flow key: IPv6 by the chain guard, an IPv4
// packet with a non-zero fragment offset as Fragment, anything else Other.
UnparsedFate classify_unparsed(std::span<const std::uint8_t> packet) noexcept;

// The first at most 2,048 bytes of the TCP or UDP payload, as a view into
// `packet`, or nothing when there is none or the headers cannot be read.
std::optional<std::span<const std::uint8_t>> transport_payload_range(std::span<const std::uint8_t> packet) noexcept;

// The same bytes, copied.
std::optional<std::vector<std::uint8_t>> transport_payload_prefix(std::span<const std::uint8_t> packet);

// The buffers of a reused packet context (a ring slot's), kept from one
// packet to the next so that in steady state a packet's payload prefix and
// texts cost no allocation. One owner thread.
class ContextBuffers {
 public:
  // Spare payload buffers held at most; more are freed.
  static constexpr std::size_t kSpareMax = 256;

  ContextBuffers() { spare_.reserve(kSpareMax); }
  // Moves `next` into `slot` (whose packet is done with) and sets its
  // payload to the transport payload prefix of `packet` (absent when it has
  // none). The prefix goes into a buffer an earlier packet used, and when
  // `next` brings no texts, `slot`'s emptied text buffer is kept for its.
  void hand_over(core::PacketContext& slot, core::PacketContext&& next, std::span<const std::uint8_t> packet);
  std::size_t spare() const noexcept { return spare_.size(); }

 private:
  std::vector<std::vector<std::uint8_t>> spare_;
};

// The context the capture threads hand on: addresses and protocol from the
// key, direction from the address record, the payload prefix (when asked
// for) and the packet length; everything else absent or unknown.
core::PacketContext prefill_context(const core::FlowKey& key, std::span<const std::uint8_t> packet,
                                    const os::DivertAddress& address, bool with_payload);

// Packets one batch receive asks for at most.
inline constexpr std::size_t kRecvBatchMax = 64;

// Splits the bytes of a batch receive that returned `count` address records
// into its packets, in order, into `out` (room for `count`): each but the
// last is as long as its IP header says; the last takes what is left. A
// length that is unreadable or runs past the bytes ends the split there
// with the rest as one packet. Returns how many packets were found.
std::size_t split_received_batch(std::span<const std::uint8_t> bytes, std::size_t count,
                                 std::span<std::span<const std::uint8_t>> out) noexcept;

struct RecvLoopArgs {
  std::shared_ptr<const WinDivertLibrary> lib;
  common::RingSender<CapturedPacket> packets;
  void* handle = nullptr;
  std::int16_t priority = 0;  // only for the conflict warning's text
  std::shared_ptr<CaptureState> state;  // the engine's counters (interception/capture_state.h)
  std::shared_ptr<PacketBufferPool> buffers;  // reused packet buffers; none: each copy is allocated
};

// The body of "wd-recv": runs until the handle is closed, the receive fails
// otherwise, or the capture channel's receiver is gone. Never closes the
// handle. Where the library has the batch receive, one call returns every
// packet waiting (up to kRecvBatchMax, within the same 65,536-byte buffer),
// and each is then dealt with exactly as a single receive's packet.
void windivert_recv_loop(RecvLoopArgs args);

}  // namespace quarnel::interception
