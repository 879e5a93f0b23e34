#include "interception/windivert_enforcer.h"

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

  common::Result<void> outcome;
  auto shutdown = [&] {
    LOG_INFO(kWinDivertLogTarget, "WinDivert: enforcement interceptor shutting down");
    reinject_tx = {};  // the reinject thread finishes what is queued, then stops
    capture_rx = {};   // the receive thread's next send fails
    (*lib)->close(handle);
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

  // Packets handed to the pump and not yet settled, oldest first, in a ring
  // allocated once. Each has its own deadline, 50 ms after its hand-off.
  using Clock = std::chrono::steady_clock;
  struct InFlight {
    std::vector<std::uint8_t> data;
    os::DivertAddress address;
    std::uint64_t packet_id = 0;
    Clock::time_point stamp, deadline;
    std::optional<VerdictReply> reply;
  };
  std::vector<InFlight> ring(kVerdictWindow);
  std::size_t head = 0, count = 0;
  bool capture_open = true;  // more packets may come from the receive thread
  bool pump_open = true;     // the pump still takes packets
  bool verdicts_open = true; // the pump may still answer

  auto in_flight = [&](std::uint64_t id) -> InFlight* {
    for (std::size_t i = 0; i < count; ++i) {
      InFlight& f = ring[(head + i) % ring.size()];
      if (f.packet_id == id) return &f;
    }
    return nullptr;  // a late reply to a packet already settled: discarded
  };

  for (;;) {
    // Hand every captured packet to the pump, as long as the window has room;
    // block for the next one only when nothing is in flight.
    while (capture_open && pump_open && count < ring.size()) {
      auto cp = count == 0 ? recv_after_spin(capture_rx, kHandOffSpin) : capture_rx.try_recv();
      if (!cp) {
        if (count == 0 || capture_rx.is_finished()) capture_open = false;
        break;
      }
      const auto stamp = Clock::now();
      // Into the slot's own buffer: the captured bytes stay here for reinjection.
      const bool handed = packets.send_with([&](PumpPacket& p) {
        p.data.assign(cp->data.begin(), cp->data.end());
        p.ctx = std::move(cp->ctx);
        p.packet_id = cp->packet_id;
      });
      if (!handed) {
        LOG_WARN(kWinDivertLogTarget, "WinDivert: pump channel closed");
        pump_open = false;  // this packet is released without a verdict
        break;
      }
      InFlight& f = ring[(head + count) % ring.size()];
      f.data = std::move(cp->data);
      f.address = cp->address;
      f.packet_id = cp->packet_id;
      f.stamp = stamp;
      f.deadline = Clock::now() + kVerdictWait;
      f.reply.reset();
      ++count;
    }
    if (count == 0) {
      if (!capture_open || !pump_open) break;
      continue;
    }

    // Settle the oldest: its reply, or its deadline (at once when the pump is gone).
    InFlight& f = ring[head];
    const auto spin_until = Clock::now() + kHandOffSpin;
    while (!f.reply && verdicts_open) {
      if (Clock::now() < spin_until) {
        if (auto r = verdicts.try_recv()) {
          if (InFlight* target = in_flight(r->packet_id)) target->reply = *r;
          continue;
        }
        if (!verdicts.is_finished()) continue;
      }
      common::RecvStatus st;
      auto r = verdicts.recv_until(f.deadline, &st);
      if (!r) {
        if (st == common::RecvStatus::Closed) verdicts_open = false;
        break;
      }
      if (InFlight* target = in_flight(r->packet_id)) target->reply = *r;
    }

    const auto elapsed = Clock::now() - f.stamp;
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
      order.verdict = static_cast<std::uint8_t>(core::Verdict::Drop);
    } else {
      order.verdict = kVerdictPassUnevaluated;
    }
    order.data = std::move(f.data);
    head = (head + 1) % ring.size();
    --count;
    if (!reinject_tx.send(std::move(order))) break;
  }

  shutdown();
  return outcome;
}

}  // namespace quarnel::interception
