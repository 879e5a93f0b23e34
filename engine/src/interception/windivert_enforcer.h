// The enforcing capture back end: every packet that matches the divert
// filter waits for the engine's verdict before it is sent on or discarded.
//
// Two threads and the pump form one first-in first-out pipeline: the
// receive thread "wd-recv" reads packets and queues the evaluable ones
// (capture channel, 512); this back end's `run` hands each to the pump,
// waits at most 50 ms for its verdict and then carries it out itself: sends
// it (batched), holds it for its shaping delay or drops it
// (interception/windivert_reinject.h). A verdict that does
// not come in time drops the packet when failing closed (the default) and
// passes it otherwise, so a stalled pump costs at most 50 ms per packet and
// never lets traffic through unjudged unless the operator chose that. A
// verdict that is in when its packet is settled is carried out, however
// late: this thread may itself have had no CPU past the deadline.
//
// The back end does not wait for one verdict before handing the pump the next
// packet: up to 256 packets are in flight, each with its own 50 ms deadline
// counted from its capture (the receive thread stamps it), and they are
// settled strictly in capture order. While it waits on the oldest, packets
// captured meanwhile are still taken in and handed on (never waiting on a
// full pump channel), so a slow verdict delays no other packet's turn with
// the pump, and no packet is settled later than 50 ms after its capture
// beyond the time this thread needs to run. A packet that timed out is
// dropped (failing closed) without resets: the engine never judged its
// connection, so a scheduler hiccup must not tear down healthy connections.
// One verdict at a time would cost two thread wake-ups per packet and cap
// the rate far below what the pump can judge; the window lets the pump work
// through a burst while it is awake. It holds a few bursts (a network card
// hands over a hundred packets or so at once), so that the pump is still
// busy with one while this back end settles the one before and takes in
// the next: with 64, the two threads took turns, each waking the other
// once per window. The pump answers in order, so a
// reply that arrives for a packet further back is kept for it, and a reply
// for a packet already settled (timed out) is discarded.
//
// Both hand-offs (capture, pump) and the verdicts are ring channels
// (common/ring_channel.h): no lock and no queue node per packet, and the
// captured buffers circulate between the receive thread and this back end
// through the buffer pool, so a packet costs no allocation in steady state.
// Every hand-off goes by the batch: the receive thread wakes this back end
// once per batch receive, this back end takes every captured packet and
// every reply that is ready at once, hands the pump all it can with one
// wake-up and settles every packet whose fate is known with one batch send,
// and the pump wakes it when it runs dry or its replies have waited (see
// `reply_wake_due`, interception/packet_pump.h). A wake-up is a system call and
// a context switch, which cost far more than a packet's work here.
//
// Why each thread: "wd-recv" blocks in the device's receive call, which
// cannot wait on our channels too; this back end keeps every packet's
// deadline and carries out the verdicts (a send is short, and a thread of
// its own for it cost a wake-up and two context switches per burst, and one
// more runnable thread for the packets to wait behind); the pump does the
// packet analysis and the rules, the costly part, which may stall without
// stalling the deadlines.
//
// The back end wakes for exactly the events it serves: the capture channel
// shares the verdict channel's wait point, so one sleep ends at a capture, a
// reply or the oldest packet's deadline, whichever comes first; no thread
// sleeps in time slices while work is queued. A shaped packet's due time
// ends the same sleep. The threads poll briefly
// before they sleep only when each can have a CPU of its own, and they run
// with a packet thread's scheduling standing (os/thread_priority.h).
//
// The pump gets the captured buffer itself, not a copy: it travels in the
// pump's slot (the payload prefix is a view into it) and comes back with
// the verdict, found by the packet's number, so the reinjected packet is the
// captured one byte for byte and no verdict meets another packet's bytes.
// Failing open, a packet whose verdict is late is sent on at its deadline,
// so then the bytes stay here and the pump gets a copy. The receive thread
// is detached: it ends on its own once the capture channel is released and
// the handle is closed, which every way out of `run` after the open does;
// packets still held for shaping are sent before that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "interception/capture_state.h"
#include "interception/pump_channels.h"
#include "interception/windivert_recv.h"
#include "interception/windivert_settings.h"

namespace quarnel::interception {

// Packets handed to the pump and still waiting for their verdicts, at most.
inline constexpr std::size_t kVerdictWindow = 256;

// The operator hint appended to an open failure's message ("" for codes
// without one).
std::string_view windivert_open_hint(std::uint32_t os_error) noexcept;

// The latency average after one more sample (weight 1/16; the first sample
// is taken as it is).
std::uint64_t latency_ewma_update(std::uint64_t ewma, std::uint64_t sample_us) noexcept;

// Called with each packet's verdict latency in nanoseconds (from its capture
// until the verdict or the time-out), on the back end's thread; for load
// measurements.
using VerdictLatencyProbe = std::function<void(std::uint64_t ns)>;

// `state` is the engine's capture state: its counters, packet numbering and
// armed connections, shared with the receive thread.
class WinDivertEnforcer final : public Interceptor {
 public:
  WinDivertEnforcer(std::shared_ptr<const WinDivertSettings> settings, std::shared_ptr<CaptureState> state,
                    VerdictLatencyProbe probe = {})
      : settings_(std::move(settings)), state_(std::move(state)), probe_(std::move(probe)) {}
  common::Result<void> run(PacketSender& packets, VerdictReceiver& verdicts) override;

 private:
  std::shared_ptr<const WinDivertSettings> settings_;
  std::shared_ptr<CaptureState> state_;
  VerdictLatencyProbe probe_;
};

common::Result<void> run_windivert_enforcer(const WinDivertSettings& settings, PacketSender& packets,
                                            VerdictReceiver& verdicts, const std::shared_ptr<CaptureState>& state,
                                            const VerdictLatencyProbe& probe = {});

}  // namespace quarnel::interception
