#include "monitors/forward_batch.h"

#include <algorithm>

namespace quarnel::monitors {

void run_forward_batch_loop(common::Receiver<wire::SharedPacketEvent>& rx, const ForwardBatchLoop& loop,
                            const common::CancellationToken& token) {
  std::vector<wire::SharedPacketEvent> batch;
  batch.reserve(loop.reserve);
  // How often the token is looked at while the channel is quiet.
  constexpr auto kTick = std::chrono::milliseconds(200);
  const auto flush = [&] {
    loop.flush(batch);
    batch.clear();
  };
  auto idle_deadline = std::chrono::steady_clock::now() + loop.idle_flush;
  while (!token.is_cancelled()) {
    common::RecvStatus status = common::RecvStatus::Timeout;
    auto event = rx.recv_until(std::min(idle_deadline, std::chrono::steady_clock::now() + kTick), &status);
    if (status == common::RecvStatus::Closed) break;
    if (event) {
      if (loop.on_event) loop.on_event();
      batch.push_back(std::move(*event));
      idle_deadline = std::chrono::steady_clock::now() + loop.idle_flush;
      if (loop.full(batch.size())) flush();
      continue;
    }
    if (std::chrono::steady_clock::now() < idle_deadline) continue;
    if (!batch.empty()) flush();
    idle_deadline = std::chrono::steady_clock::now() + loop.idle_flush;
  }
  // Events still waiting in the channel will never be sent either: they
  // are dropped with the batch, so sent and dropped add up to what was
  // offered. Closing this end also refuses every later send.
  for (auto& event : rx.close()) {
    if (loop.on_event) loop.on_event();
    batch.push_back(std::move(event));
  }
  if (!batch.empty() && loop.drop) loop.drop(batch);
}

}  // namespace quarnel::monitors
