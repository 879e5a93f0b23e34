#include "interception/capture_mode.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "common/log.h"
#include "common/thread.h"
#include "core/text_match.h"
#include "interception/capture_state.h"
#include "interception/conntrack.h"
#include "interception/windivert_enforcer.h"
#include "interception/windivert_settings.h"
#include "interception/windivert_sniffer.h"
#include "os/paths.h"

namespace quarnel::interception {

std::string_view capture_mode_text(CaptureMode mode) noexcept {
  switch (mode) {
    case CaptureMode::WinDivertEnforce:
      return "windivert-enforce";
    case CaptureMode::WinDivertSniff:
      return "windivert-sniff";
    case CaptureMode::MonitorOnly:
      return "monitor-only";
    case CaptureMode::Bypassed:
      return "bypassed";
    case CaptureMode::Uninitialized:
      break;
  }
  return "uninitialized";
}

CaptureMode capture_mode(const CaptureState& capture) noexcept {
  return static_cast<CaptureMode>(capture.mode.load(std::memory_order_relaxed));
}

bool windivert_disabled() {
  bool disabled = false;
  if (const char* v = std::getenv("QUARNEL_DISABLE_WINDIVERT")) {
    const std::string_view s(v);
    disabled = s == "1" || core::eq_ignore_case(s, "true");
  }
  const auto dir = os::program_dir();
  std::error_code ec;
  if (!dir.empty() && std::filesystem::exists(std::filesystem::symlink_status(dir / "safe-mode.flag", ec)))
    disabled = true;
  return disabled;
}

CaptureChoice choose_capture_mode(const CaptureInputs& in) {
  CaptureChoice choice;
  auto capture = in.capture ? in.capture : std::make_shared<CaptureState>();
  // A divert back end takes `capture` over; the mode goes in all the same.
  const std::shared_ptr<CaptureState> state = capture;
  const bool disabled = windivert_disabled();
  bool divert = false;
  if (disabled) {
    LOG_WARN(kBootstrapLogTarget,
             "WinDivert disabled (env QUARNEL_DISABLE_WINDIVERT or safe-mode.flag next to the exe) — running in "
             "monitor-only mode (no packet enforcement). Supported coexistence path for sharing a host with another "
             "WinDivert tool.");
  } else if (!windivert_available(in.deep_inspection_permitted)) {
    LOG_WARN(kBootstrapLogTarget,
             "WinDivert DLL not found — enforcement unavailable. Install WinDivert 2.x and run as Administrator for "
             "full enforcement. Falling back to DivIvavEzedo (monitor-only).");
  } else {
    divert = true;
  }

  if (divert) {
    choice.start_pid_tuple_poller = true;
    if (!in.monitor_mode) {
      LOG_INFO(kBootstrapLogTarget,
               "WinDivert: opening enforcement handle (set interception.windivert_priority higher than any "
               "coexisting WinDivert tool to ensure blocking is reliable) priority={}",
               in.priority);
      auto config = make_windivert_enforce_config(in.windivert_dll, in.filter, in.priority, in.fail_closed,
                                                  in.terminate_on_block);
      config.stop = in.cancel;
      auto settings = std::make_shared<const WinDivertSettings>(std::move(config));
      choice.mode = CaptureMode::WinDivertEnforce;
      choice.backend = std::make_unique<WinDivertEnforcer>(std::move(settings), std::move(capture));
    } else {
      LOG_INFO(kBootstrapLogTarget,
               "WinDivert: opening in monitor-only (SNIFF) mode — enforcement disabled by "
               "interception.windivert_monitor_mode = true priority={}",
               kSniffPriority);
      auto config = make_windivert_sniff_config(in.windivert_dll, in.filter);
      config.stop = in.cancel;
      auto settings = std::make_shared<const WinDivertSettings>(std::move(config));
      choice.mode = CaptureMode::WinDivertSniff;
      choice.backend = std::make_unique<WinDivertSniffer>(std::move(settings), std::move(capture));
    }
  } else {
    choice.mode = disabled ? CaptureMode::Bypassed : CaptureMode::MonitorOnly;
    if (in.deep_inspection_permitted)
      LOG_ERROR(kBootstrapLogTarget,
                "DEEP INSPECTION DEGRADED: WinDivert permitted but unavailable — running DivIvavEzedo MONITOR-ONLY. "
                "No packet payloads, so NO DPI enrichment (dns_qname/tls_sni/cert/…) and NO on-wire blocking. Ensure "
                "WinDivert.dll + WinDivert64.sys sit next to the engine exe and the process is elevated.");
    LOG_INFO(kBootstrapLogTarget, "Packet pump: DivIvavEzedo mode (monitor-only, polling)");
    choice.backend =
        std::make_unique<ConntrackPoller>(in.tables, in.conntrack_poll_ms, in.cancel, in.process_path_fallback);
  }
  state->mode.store(static_cast<std::uint8_t>(choice.mode), std::memory_order_relaxed);
  return choice;
}

void run_packet_pump(CaptureInputs inputs, const PumpContext& pump) {
  CaptureChoice choice = choose_capture_mode(inputs);
  if (choice.start_pid_tuple_poller && inputs.pid_table && inputs.tables)
    common::spawn_named("pid-tuple-poller", run_pid_tuple_poller, inputs.pid_table, inputs.tables, inputs.cancel,
                        inputs.conntrack_poll_ms, common::system_clock(), inputs.process_path_fallback,
                        inputs.pid_tuple_observer)
        .detach();
  run_pump_loop(pump, std::move(choice.backend));
}

}  // namespace quarnel::interception
