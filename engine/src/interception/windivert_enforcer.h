// The enforcing capture back end: every packet that matches the divert
// filter waits for the engine's verdict before it is sent on or discarded.
//
// Three stages form one first-in first-out pipeline: the receive thread
// "wd-recv" reads packets and queues the evaluable ones (capture channel,
// 512); this back end's `run` hands each to the pump and waits at most 50 ms
// for its verdict, then queues a reinject order (reinject channel, 512); the
// reinject thread "wd-reinject" sends, holds or drops. A verdict that does
// not come in time drops the packet when failing closed (the default) and
// passes it otherwise, so a stalled pump costs at most 50 ms per packet and
// never lets traffic through unjudged unless the operator chose that.
//
// The pump gets a copy of the packet bytes; the captured bytes stay here so
// the reinjected packet is byte-identical to the captured one. The two
// threads are detached: they end on their own once the channels are released
// and the handle is closed, which every way out of `run` after the open does.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "interception/pump_channels.h"
#include "interception/windivert_recv.h"
#include "interception/windivert_settings.h"

namespace quarnel::interception {

inline constexpr std::chrono::milliseconds kVerdictWait{50};

// The operator hint appended to an open failure's message ("" for codes
// without one).
std::string_view windivert_open_hint(std::uint32_t os_error) noexcept;

// The latency average after one more sample (weight 1/16; the first sample
// is taken as it is).
std::uint64_t latency_ewma_update(std::uint64_t ewma, std::uint64_t sample_us) noexcept;

class WinDivertEnforcer final : public Interceptor {
 public:
  explicit WinDivertEnforcer(std::shared_ptr<const WinDivertSettings> settings,
                             CaptureMetrics* metrics = &capture_metrics(), RecvCounters* counters = &recv_counters())
      : settings_(std::move(settings)), metrics_(metrics), counters_(counters) {}
  common::Result<void> run(common::Sender<PumpPacket>& packets, common::Receiver<VerdictReply>& verdicts) override;

 private:
  std::shared_ptr<const WinDivertSettings> settings_;
  CaptureMetrics* metrics_;
  RecvCounters* counters_;
};

common::Result<void> run_windivert_enforcer(const WinDivertSettings& settings, common::Sender<PumpPacket>& packets,
                                            common::Receiver<VerdictReply>& verdicts,
                                            CaptureMetrics& metrics = capture_metrics(),
                                            RecvCounters& counters = recv_counters());

}  // namespace quarnel::interception
