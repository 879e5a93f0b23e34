// The receive thread of the enforcing back end ("wd-recv"), the capture
// counters, and the packet checks shared with the sniff thread.
//
// The thread blocks in the divert library's receive and decides, for every
// diverted packet, whether the engine can evaluate it. Evaluable packets go
// on the capture channel (capacity 512, blocking send: the back-pressure
// point of the whole pipeline, while it blocks packets wait in the driver)
// with their flow key, filled in their ring slots; the back end is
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
#include <vector>

#include "common/channel.h"
#include "common/ring_channel.h"
#include "core/flow_model.h"
#include "interception/capture_metrics.h"
#include "interception/packet_buffer_pool.h"
#include "interception/pump_channels.h"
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

// The threads a diverted packet passes: receive, back end (which also sends
// it on), pump.
inline constexpr std::size_t kPipelineThreads = 3;
// How often a pipeline thread looks for its next item before it sleeps. At
// high rates the next burst is usually microseconds away and a look saves
// its producer a wake-up, but only when every pipeline thread has a CPU to
// itself: a thread that polls on a CPU a woken peer is waiting for holds
// that peer, and every packet behind it, for a scheduler slice
// (milliseconds). So: a short look (a few microseconds) when the process
// may run on more CPUs than the pipeline has threads, none otherwise.
unsigned handoff_polls() noexcept;

// Gives the calling pipeline thread the standing of a driver's worker (see
// os/thread_priority.h) where the process may.
void raise_pipeline_thread();

// One item of the capture channel. It carries the packet's flow key, not
// its context: the context is prefilled (prefill_context) where the packet
// enters the pump's slot, so it is written once, on the thread that hands
// it over. Built here, it was written three times per packet (made,
// moved into this slot, moved on into the pump's) and crossed between
// CPUs with the slot, which made the receive thread the pipeline's slowest
// at a million packets a second.
struct CapturedPacket {
  std::vector<std::uint8_t> data;  // the packet as received, IP header first
  core::FlowKey key;
  PayloadSpan payload;  // within `data`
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

// Hands a packet's context into a reused one (a ring slot's), so that in
// steady state a packet's texts cost no allocation and its payload prefix
// no copy.
class ContextBuffers {
 public:
  // Moves `next` into `slot` (whose packet is done with) and sets its
  // payload to a view of the transport payload prefix of `packet` (absent
  // when it has none): `packet` is the buffer that travels with `slot` and
  // must hold the packet as long as `slot` does. When `next` brings no
  // texts, `slot`'s emptied text buffer is kept for its.
  void hand_over(core::PacketContext& slot, core::PacketContext&& next, std::span<const std::uint8_t> packet);
  // The same context as prefill_context(key, packet, address, false) handed
  // over as above, for a packet sent `outbound` or not, written field by
  // field into `slot` (no context is built and moved), with the payload view
  // where `payload` says it is in `packet`.
  void hand_over(core::PacketContext& slot, const core::FlowKey& key, bool outbound,
                 std::span<const std::uint8_t> packet, PayloadSpan payload);
};

// The context the capture threads hand on: addresses and protocol from the
// key, direction from the address record, the payload prefix (when asked
// for) and the packet length; everything else absent or unknown.
core::PacketContext prefill_context(const core::FlowKey& key, std::span<const std::uint8_t> packet,
                                    const os::DivertAddress& address, bool with_payload);

// Packets one batch receive asks for at most: all the device hands over in
// one call, so a burst of a hundred packets costs one receive and one
// wake-up of the back end, not two.
inline constexpr std::size_t kRecvBatchMax = os::kDivertBatchMax;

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
