// The monitor-only capture back end: the driver hands over a copy of each
// matching packet while the packet itself goes on through the stack
// untouched. The engine still sees and judges the traffic, but nothing is
// ever blocked, delayed or reinjected; it is the supported way to run next to
// another divert tool that enforces.
//
// The thread "wd-sniff" reads copies and queues the ones the engine can read
// (sniff channel, 512, blocking send: when the pump falls behind, the thread
// blocks and the driver's sniff queue absorbs or loses copies, never the
// network). `run` forwards them to the pump and never reads the verdicts.
// No payload is extracted and no capture counter changes in this mode.
#pragma once

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "interception/capture_state.h"
#include "interception/pump_channels.h"
#include "interception/windivert_recv.h"
#include "interception/windivert_settings.h"

namespace quarnel::interception {

struct SniffLoopArgs {
  std::shared_ptr<const WinDivertLibrary> lib;
  common::RingSender<CapturedPacket> packets;
  void* handle = nullptr;
  // The engine's capture state, for the sniff path's own packet numbers
  // (not shared with the enforcing path's).
  std::shared_ptr<CaptureState> state;
};

// The body of "wd-sniff"; never closes the handle.
void windivert_sniff_loop(SniffLoopArgs args);

class WinDivertSniffer final : public Interceptor {
 public:
  WinDivertSniffer(std::shared_ptr<const WinDivertSettings> settings, std::shared_ptr<CaptureState> state)
      : settings_(std::move(settings)), state_(std::move(state)) {}
  common::Result<void> run(PacketSender& packets, VerdictReceiver& verdicts) override;

 private:
  std::shared_ptr<const WinDivertSettings> settings_;
  std::shared_ptr<CaptureState> state_;
};

common::Result<void> run_windivert_sniffer(const WinDivertSettings& settings, PacketSender& packets,
                                           VerdictReceiver& verdicts, const std::shared_ptr<CaptureState>& state);

}  // namespace quarnel::interception
