#include "interception/windivert_enforcer.h"

#include <limits>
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

common::Result<void> WinDivertEnforcer::run(common::Sender<PumpPacket>& packets,
                                            common::Receiver<VerdictReply>& verdicts) {
  return run_windivert_enforcer(*settings_, packets, verdicts, *metrics_, *counters_);
}

common::Result<void> run_windivert_enforcer(const WinDivertSettings& settings, common::Sender<PumpPacket>& packets,
                                            common::Receiver<VerdictReply>& verdicts, CaptureMetrics& metrics,
                                            RecvCounters& counters) {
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

  auto [capture_tx, capture_rx] = common::make_channel<CapturedPacket>(kCaptureChannelCapacity);
  auto [reinject_tx, reinject_rx] = common::make_channel<ReinjectOrder>(kReinjectChannelCapacity);

  common::Result<void> outcome;
  auto shutdown = [&] {
    LOG_INFO(kWinDivertLogTarget, "WinDivert: enforcement interceptor shutting down");
    reinject_tx = {};  // the reinject thread finishes what is queued, then stops
    capture_rx = {};   // the receive thread's next send fails
    (*lib)->close(handle);
  };

  {
    RecvLoopArgs ra{*lib, std::move(capture_tx), handle, settings.priority, &metrics, &counters};
    auto spawned = spawn_detached("wd-recv", [ra = std::move(ra)]() mutable { windivert_recv_loop(std::move(ra)); });
    if (!spawned) {
      shutdown();
      return common::fail_with("Failed to spawn WinDivert recv thread", spawned.error());
    }
  }
  {
    ReinjectLoopArgs wa{*lib, std::move(reinject_rx), handle, settings.terminate_on_block, &metrics};
    auto spawned =
        spawn_detached("wd-reinject", [wa = std::move(wa)]() mutable { windivert_reinject_loop(std::move(wa)); });
    if (!spawned) {
      shutdown();
      return common::fail_with("Failed to spawn WinDivert reinject thread", spawned.error());
    }
  }

  using Clock = std::chrono::steady_clock;
  while (auto cp = capture_rx.recv()) {
    const auto stamp = Clock::now();
    PumpPacket pp{cp->data, std::move(cp->ctx), cp->packet_id};
    if (!packets.send(std::move(pp))) {
      LOG_WARN(kWinDivertLogTarget, "WinDivert: pump channel closed");
      break;
    }
    const auto deadline = Clock::now() + kVerdictWait;

    std::optional<VerdictReply> reply;
    for (;;) {
      common::RecvStatus st;
      auto r = verdicts.recv_until(deadline, &st);
      if (!r) break;  // time-out, or the pump is gone
      if (r->packet_id == cp->packet_id) {
        reply = *r;
        break;
      }
      // a late reply to an earlier packet: discarded, same deadline
    }

    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - stamp).count();
    const std::uint64_t sample = us < 0 ? 0 : static_cast<std::uint64_t>(us);
    metrics.latency_us_ewma.store(latency_ewma_update(metrics.latency_us_ewma.load(std::memory_order_relaxed), sample),
                                  std::memory_order_relaxed);

    ReinjectOrder order;
    order.address = cp->address;
    if (reply) {
      order.verdict = static_cast<std::uint8_t>(reply->verdict);
      order.delay_ns = reply->delay_ns;
    } else if (settings.fail_closed) {
      LOG_DEBUG(kWinDivertLogTarget, "WinDivert: verdict timeout → fail-closed DROP packet_id={}", cp->packet_id);
      order.verdict = static_cast<std::uint8_t>(core::Verdict::Drop);
    } else {
      order.verdict = kVerdictPassUnevaluated;
    }
    order.data = std::move(cp->data);
    if (!reinject_tx.send(std::move(order))) break;
  }

  shutdown();
  return outcome;
}

}  // namespace quarnel::interception
