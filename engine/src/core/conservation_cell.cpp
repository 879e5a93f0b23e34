#include "core/conservation_cell.h"

#include <utility>

#include "common/poison_lock.h"

namespace quarnel::core {

namespace {

common::PoisonMutex<std::optional<ConservationSample>>& cell() {
  static common::PoisonMutex<std::optional<ConservationSample>> instance;
  return instance;
}

}  // namespace

void publish_conservation_sample(ConservationSample sample) {
  auto guard = cell().lock();
  *guard = std::move(sample);
}

std::optional<ConservationSnapshot> read_conservation_snapshot() {
  auto guard = cell().lock();
  if (guard.poisoned() || !guard->has_value()) return std::nullopt;
  const ConservationSample& s = **guard;
  return ConservationSnapshot{s.os_flows, s.seen, static_cast<std::uint64_t>(s.unseen_flows.size()), s.sampled_at_ms};
}

void clear_conservation_sample() {
  auto guard = cell().lock();
  guard->reset();
}

}  // namespace quarnel::core
