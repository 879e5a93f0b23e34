#include "interception/windivert_enforcer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/thread.h"
#include "interception/windivert_loader.h"
#include "interception/windivert_reinject.h"

namespace quarnel::interception {

std::string_view windivert_open_hint(std::uint32_t os_error) noexcept {
  switch (os_error) {
    case os::kDivertErrFileNotFound:
      return ": WinDivert64.sys not found — reinstall Quarnel";
    case os::kDivertErrAccessDenied:
      return ": process must run as Administrator";
    case os::kDivertErrInvalidImageHash:
      return ": driver signature rejected by Secure Boot or strict code-signing policy. Enroll the WinDivert EV "
             "certificate or disable Secure Boot driver enforcement in UEFI";
    case os::kDivertErrServiceDoesNotExist:
      return ": WinDivert kernel service not registered — reinstall Quarnel";
    case os::kDivertErrDriverBlocked:
      return ": driver blocked by Hypervisor-Protected Code Integrity (HVCI) or Windows Defender Application "
             "Control (WDAC). On Enterprise/Server: check WDAC policy. On consumer Windows: go to Windows Security "
             "→ Device Security → Core Isolation and disable Memory Integrity, then reinstall";
    default:
      return "";
  }
}

std::uint64_t latency_ewma_update(std::uint64_t ewma, std::uint64_t sample_us) noexcept {
  if (ewma == 0) return sample_us;
  return ewma - ewma / 16 + sample_us / 16;
}

namespace {

// While the oldest packet waits for its verdict, how often the back end looks
// for newly captured packets to hand on (the verdict channel and the capture
// channel cannot be waited on together).
constexpr std::chrono::milliseconds kIntakeSlice{1};

// Starts a detached named thread; the system's refusal becomes an error.
template <typename Fn>
common::Result<void> spawn_detached(const char* name, Fn&& fn) {
  try {
    common::spawn_named(name, std::forward<Fn>(fn)).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(common::Error(e.what(), e.code().value()));
  }
}

}  // namespace

common::Result<void> WinDivertEnforcer::run(PacketSender& packets,
                                            VerdictReceiver& verdicts) {
  return run_windivert_enforcer(*settings_, packets, verdicts, *metrics_, *counters_, probe_);
}

common::Result<void> run_windivert_enforcer(const WinDivertSettings& settings, PacketSender& packets,
                                            VerdictReceiver& verdicts, CaptureMetrics& metrics,
                                            RecvCounters& counters, const VerdictLatencyProbe& probe) {
  auto lib = load_windivert_dll(settings.dll_path);
  if (!lib) return std::unexpected(lib.error());
  auto filter = windivert_filter_cstring(settings.filter);
  if (!filter) return std::unexpected(filter.error());

  void* handle = (*lib)->open(filter->c_str(), os::kDivertLayerNetwork, settings.priority, 0);
  if (!handle || handle == os::divert_invalid_handle()) {
    const std::uint32_t err = os::divert_last_error();
    return common::fail(fmt::format("WinDivertOpen failed (OS error {}){}", err, windivert_open_hint(err)),
                        static_cast<int>(err));
  }

  LOG_INFO(kWinDivertLogTarget,
           "WinDivert: enforcement interceptor active (Impostor-skip enabled; direction from kernel addr flags) "
           "filter={} priority={}",
           settings.filter, settings.priority);
  clear_rst_armed_flows();
  if (settings.priority == 0)
    LOG_WARN(kWinDivertLogTarget,
             "WinDivert priority is 0 (shared default). If another WinDivert tool is running at priority 0, "
             "blocking semantics are unreliable — each handle gets its own packet copy. Set "
             "interception.windivert_priority = 1000 in config.toml.");

  auto [capture_tx, capture_rx] = common::make_ring_channel<CapturedPacket>(kCaptureChannelCapacity);
  auto [reinject_tx, reinject_rx] = common::make_ring_channel<ReinjectOrder>(kReinjectChannelCapacity);

  DivertHandleCloser closer(**lib, handle, settings.stop);
  common::Result<void> outcome;
  auto shutdown = [&] {
    LOG_INFO(kWinDivertLogTarget, "WinDivert: enforcement interceptor shutting down");
    reinject_tx = {};  // the reinject thread finishes what is queued, then stops
    capture_rx = {};   // the receive thread's next send fails
    closer.close();
  };

  // Buffers of carried-out packets go back to the receive thread.
  auto buffers = std::make_shared<PacketBufferPool>();
  {
    RecvLoopArgs ra{*lib, std::move(capture_tx), handle, settings.priority, &metrics, &counters, buffers};
    auto spawned = spawn_detached("wd-recv", [ra = std::move(ra)]() mutable { windivert_recv_loop(std::move(ra)); });
    if (!spawned) {
      shutdown();
      return common::fail_with("Failed to spawn WinDivert recv thread", spawned.error());
    }
  }
  {
    ReinjectLoopArgs wa{*lib, std::move(reinject_rx), handle, settings.terminate_on_block, &metrics, buffers};
    auto spawned =
        spawn_detached("wd-reinject", [wa = std::move(wa)]() mutable { windivert_reinject_loop(std::move(wa)); });
    if (!spawned) {
      shutdown();
      return common::fail_with("Failed to spawn WinDivert reinject thread", spawned.error());
    }
  }

  // Packets taken from the capture channel and not yet settled, oldest
  // first, in a ring allocated once. Each has its own deadline, counted from
  // its capture. The first `handed` of them have been handed to the pump (or
  // passed over, when their time was up before the pump could take them).
  using Clock = std::chrono::steady_clock;
  struct InFlight {
    std::vector<std::uint8_t> data;
    os::DivertAddress address;
    std::uint64_t packet_id = 0;
    core::PacketContext ctx;  // until it goes to the pump
    Clock::time_point captured, deadline;
    std::optional<VerdictReply> reply;
  };
  std::vector<InFlight> ring(kVerdictWindow);
  std::size_t head = 0, count = 0, handed = 0;
  bool capture_open = true;  // more packets may come from the receive thread
  bool pump_open = true;     // the pump still takes packets
  bool verdicts_open = true; // the pump may still answer
  const auto at = [&](std::size_t i) -> InFlight& { return ring[(head + i) % ring.size()]; };

  auto in_flight = [&](std::uint64_t id) -> InFlight* {
    for (std::size_t i = 0; i < count; ++i)
      if (at(i).packet_id == id) return &at(i);
    return nullptr;  // a late reply to a packet already settled: discarded
  };
  auto note_reply = [&](const VerdictReply& r) {
    if (InFlight* target = in_flight(r.packet_id)) target->reply = r;
  };

  // Takes captured packets into the window while it has room, waiting for
  // one only when `wait` (nothing is in flight). Returns whether any came.
  auto take_captured = [&](bool wait) {
    bool took = false;
    while (capture_open && pump_open && count < ring.size()) {
      auto cp = wait && !took ? recv_after_spin(capture_rx, kHandOffSpin) : capture_rx.try_recv();
      if (!cp) {
        if ((wait && !took) || capture_rx.is_finished()) capture_open = false;
        break;
      }
      InFlight& f = at(count);
      f.data = std::move(cp->data);
      f.address = cp->address;
      f.packet_id = cp->packet_id;
      f.captured = cp->captured_at;
      f.deadline = cp->captured_at + settings.verdict_wait;
      f.reply.reset();
      f.ctx = std::move(cp->ctx);
      ++count;
      took = true;
    }
    return took;
  };

  // Hands the taken packets to the pump, in order, as long as its channel has
  // room: a full channel (a stalled pump) must not stop this thread from
  // settling deadlines. A packet whose time is already up is passed over.
  auto pump_gone = [&] {
    LOG_WARN(kWinDivertLogTarget, "WinDivert: pump channel closed");
    pump_open = false;  // what is left gets no verdict
  };
  auto hand_to_pump = [&]() {
    bool progressed = false;
    while (pump_open && handed < count) {
      // Looked at before any deadline: a pump that went is noticed even when
      // every waiting packet's time is up and none would be offered to it
      // (otherwise the back end waits for captures that may never come).
      if (packets.is_closed()) {
        pump_gone();
        break;
      }
      InFlight& f = at(handed);
      if (Clock::now() >= f.deadline) {
        ++handed;
        progressed = true;
        continue;
      }
      // Into the pump slot's own buffer: the captured bytes stay here for reinjection.
      const bool sent = packets.try_send_with([&](PumpPacket& p) {
        p.data.assign(f.data.begin(), f.data.end());
        p.ctx = std::move(f.ctx);
        p.packet_id = f.packet_id;
      });
      if (!sent) {
        if (packets.is_closed()) pump_gone();
        break;
      }
      ++handed;
      progressed = true;
    }
    return progressed;
  };

  for (;;) {
    take_captured(count == 0);
    hand_to_pump();
    if (count == 0) {
      if (!capture_open || !pump_open) break;
      continue;
    }

    // Settle the oldest: its reply, or its deadline (at once when the pump is
    // gone or will never see it). Meanwhile newly captured packets are still
    // taken in and handed on; when there may be some, the wait for replies is
    // cut into short slices to look for them.
    InFlight& f = ring[head];
    const auto spin_until = Clock::now() + kHandOffSpin;
    while (!f.reply && verdicts_open && (pump_open || handed > 0) && Clock::now() < f.deadline) {
      if (auto r = verdicts.try_recv()) {
        note_reply(*r);
        continue;
      }
      if (verdicts.is_finished()) {
        verdicts_open = false;
        break;
      }
      if (take_captured(false) | hand_to_pump()) continue;
      if (Clock::now() < spin_until) continue;
      auto wake = f.deadline;
      const bool more_may_come = capture_open && pump_open && count < ring.size();
      const bool more_to_hand = pump_open && handed < count;
      if (more_may_come || more_to_hand) wake = std::min(wake, Clock::now() + kIntakeSlice);
      common::RecvStatus st;
      if (auto r = verdicts.recv_until(wake, &st)) {
        note_reply(*r);
      } else if (st == common::RecvStatus::Closed) {
        verdicts_open = false;
      }
    }

    // The pump went before it ever saw this packet: released without a
    // verdict, as the packet in hand when the pump channel closes always was.
    if (!f.reply && handed == 0 && !pump_open) {
      head = (head + 1) % ring.size();
      --count;
      continue;
    }

    const auto elapsed = Clock::now() - f.captured;
    if (probe) probe(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    const std::uint64_t sample = us < 0 ? 0 : static_cast<std::uint64_t>(us);
    metrics.latency_us_ewma.store(latency_ewma_update(metrics.latency_us_ewma.load(std::memory_order_relaxed), sample),
                                  std::memory_order_relaxed);

    ReinjectOrder order;
    order.address = f.address;
    if (f.reply) {
      order.verdict = static_cast<std::uint8_t>(f.reply->verdict);
      order.delay_ns = f.reply->delay_ns;
    } else if (settings.fail_closed) {
      LOG_DEBUG(kWinDivertLogTarget, "WinDivert: verdict timeout → fail-closed DROP packet_id={}", f.packet_id);
      order.verdict = kVerdictDropUnevaluated;
    } else {
      order.verdict = kVerdictPassUnevaluated;
    }
    order.data = std::move(f.data);
    head = (head + 1) % ring.size();
    --count;
    if (handed > 0) --handed;
    if (!reinject_tx.send(std::move(order))) break;
  }

  shutdown();
  return outcome;
}

}  // namespace quarnel::interception
