#include "core/conservation_cell.h"

#include <utility>

namespace quarnel::core {

void ConservationCell::publish(ConservationSample sample) {
  auto guard = sample_.lock();
  *guard = std::move(sample);
}

std::optional<ConservationSnapshot> ConservationCell::snapshot() const {
  auto guard = sample_.lock();
  if (guard.poisoned() || !guard->has_value()) return std::nullopt;
  const ConservationSample& s = **guard;
  return ConservationSnapshot{s.os_flows, s.seen, static_cast<std::uint64_t>(s.unseen_flows.size()), s.sampled_at_ms};
}

}  // namespace quarnel::core
