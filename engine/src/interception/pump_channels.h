// The two channels between the packet pump and its capture back end, and the
// interface every back end implements.
//
// Captured packets travel to the pump as PumpPackets; one VerdictReply per
// packet travels back. Both channels are bounded so memory stays flat under
// load: a back end waits on a full packet channel, while the pump never waits
// on the verdict channel (it drops the reply instead). The back end runs on a
// thread of its own; when its `run` returns, its channel ends are released so
// the pump sees the end of the packet channel and drains what is left.
//
// Both channels are preallocated rings (common/ring_channel.h): a back end
// fills a packet slot in place (`send_with`), copying the bytes into the
// slot's own buffer or moving its own buffer in, and the pump reads batches
// of slots in place, so in
// steady state a packet crosses with no allocation and no lock; the verdict
// ring carries the packet's buffer back the same way. Because the
// slots exist from the start, a ring holds at most kMaxRingCapacity. Each
// channel has one producer for its life (the back end's thread, the pump),
// so its sender can be moved but not copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/ring_channel.h"
#include "common/result.h"
#include "core/flow_model.h"

namespace quarnel::interception {

inline constexpr std::string_view kPumpLogTarget = "quarnel_engine::interception::pump";

// Where a packet's payload prefix (transport_payload_range,
// interception/windivert_recv.h) lies in its bytes, as offsets, so that it
// holds for a copy of the bytes as well. The divert receive thread finds it
// right after the flow key, while the headers are still in its cache; the
// back end and the pump would otherwise read them again from another CPU
// only to find it.
struct PayloadSpan {
  std::uint16_t at = 0;
  std::uint16_t len = 0;  // 0: no payload

  static PayloadSpan of(std::span<const std::uint8_t> packet) noexcept;
  // The view into `packet`, which holds the bytes it was found in; nothing
  // when there is no payload or `packet` is too short for it.
  std::optional<std::span<const std::uint8_t>> in(std::span<const std::uint8_t> packet) const noexcept;
};

// What a capture back end knows of a packet when it leaves the packet's
// context to the pump (complete_context): its flow key, where its payload
// lies in `data`, and its direction.
struct CaptureFacts {
  core::FlowKey key;
  PayloadSpan payload;
  bool outbound = false;
};

// One captured packet. `data` may be empty (connection-table polling has no
// packet bytes); `packet_id` comes back unchanged in the VerdictReply. A back
// end that needs the bytes after the verdict (to send the packet on) hands
// over its own buffer, and the pump gives it back in the reply: the bytes
// are never copied on the way, and each side holds the buffer only while
// the other cannot touch it. `ctx.payload` may view `data`.
//
// A back end either fills `ctx` itself or leaves it to the pump with `facts`
// set, and then the pump makes the context from them (complete_context)
// before anything reads it. The context is most of the slot: written by the
// back end, each of its cache lines crossed to the pump's CPU per packet
// (the divert back end's costliest step at a million packets a second);
// made by the pump, in a slot whose context only the pump touches, it stays
// in the pump's cache and the back end writes the first two lines only.
struct PumpPacket {
  std::vector<std::uint8_t> data;
  std::uint64_t packet_id = 0;
  std::optional<CaptureFacts> facts;
  core::PacketContext ctx;
};

// Makes `packet.ctx` from `packet.facts` when they are set (as
// prefill_context with no payload copy, the payload a view into `data`),
// and clears them; nothing otherwise. The pump's first step with a packet.
void complete_context(PumpPacket& packet);

struct VerdictReply {
  std::uint64_t packet_id = 0;
  std::uint64_t delay_ns = 0;  // shaping delay before reinjection; 0 when none
  core::Verdict verdict = core::Verdict::Accept;
  std::vector<std::uint8_t> data;  // the packet's buffer, handed back (empty when the pump kept none)
};

using PacketSender = common::RingSender<PumpPacket>;
using PacketReceiver = common::RingReceiver<PumpPacket>;
using VerdictSender = common::RingSender<VerdictReply>;
using VerdictReceiver = common::RingReceiver<VerdictReply>;

// Ends of the two channels, split by owner.
struct InterceptorEnds {
  PacketSender packets;
  VerdictReceiver verdicts;
};
struct PumpEnds {
  PacketReceiver packets;
  VerdictSender verdicts;
};

// Largest capacity a channel accepts; a bounded queue cannot hold 2^61 items.
inline constexpr std::uint64_t kMaxChannelCapacity = (std::uint64_t{1} << 61) - 1;
// Largest ring made: its slots are allocated at once (a few hundred bytes
// each for packets).
inline constexpr std::size_t kMaxRingCapacity = 65'536;

// The capacity actually used: 0 becomes 1 and values at or above 2^61 become
// 2^61 - 1, each with a WARN line.
std::size_t effective_channel_capacity(std::uint64_t configured);

// Creates the packet channel, then the verdict channel, both bounded by
// `effective_channel_capacity(capacity)`, at most kMaxRingCapacity (with a
// WARN line when that cuts it).
std::pair<InterceptorEnds, PumpEnds> make_pump_channels(std::uint64_t capacity);

// A capture back end. `run` owns its settings (given at construction) and
// returns when it stops; the ends it was given are released by the caller
// right after it returns.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual common::Result<void> run(PacketSender& packets, VerdictReceiver& verdicts) = 0;
};

// Starts the back end on its own thread: runs it to its end, logs ERROR
// "Interceptor failed: {}" when it fails, then releases the back end and both
// channel ends (which closes the packet channel for the pump).
std::jthread run_interceptor_task(std::unique_ptr<Interceptor> backend, InterceptorEnds ends);

}  // namespace quarnel::interception
