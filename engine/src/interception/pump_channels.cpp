#include "interception/pump_channels.h"

#include "common/log.h"
#include "common/thread.h"

namespace quarnel::interception {

std::size_t effective_channel_capacity(std::uint64_t configured) {
  if (configured == 0) {
    LOG_WARN(kPumpLogTarget, "pump channel_capacity 0 cannot form a channel; using 1");
    return 1;
  }
  if (configured > kMaxChannelCapacity) {
    LOG_WARN(kPumpLogTarget, "pump channel_capacity {} is too large; using {}", configured, kMaxChannelCapacity);
    return static_cast<std::size_t>(kMaxChannelCapacity);
  }
  return static_cast<std::size_t>(configured);
}

std::pair<InterceptorEnds, PumpEnds> make_pump_channels(std::uint64_t capacity) {
  std::size_t cap = effective_channel_capacity(capacity);
  if (cap > kMaxRingCapacity) {
    LOG_WARN(kPumpLogTarget, "pump channel_capacity {} is larger than a ring holds; using {}", cap, kMaxRingCapacity);
    cap = kMaxRingCapacity;
  }
  // One producer each for their whole life (the back end's thread sends the
  // packets, the pump the verdicts): a slot is claimed with a plain store. A
  // locked claim is a full barrier that first waits for the stores that
  // filled the slot before, a packet's context in a slot the other CPU had
  // last: per packet, the back end's costliest step.
  auto [packet_tx, packet_rx] = common::make_single_producer_ring_channel<PumpPacket>(cap);
  auto [verdict_tx, verdict_rx] = common::make_single_producer_ring_channel<VerdictReply>(cap);
  return {InterceptorEnds{std::move(packet_tx), std::move(verdict_rx)},
          PumpEnds{std::move(packet_rx), std::move(verdict_tx)}};
}

std::jthread run_interceptor_task(std::unique_ptr<Interceptor> backend, InterceptorEnds ends) {
  return common::spawn_named("interceptor", [backend = std::move(backend), ends = std::move(ends)]() mutable {
    auto result = backend->run(ends.packets, ends.verdicts);
    // Logged before the ends go, so the failure line precedes the pump's exit line.
    if (!result) LOG_ERROR(kPumpLogTarget, "Interceptor failed: {}", result.error().full_text());
    backend.reset();
    ends = InterceptorEnds{};
  });
}

}  // namespace quarnel::interception
