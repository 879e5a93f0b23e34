// The latest capture-conservation sample of one engine.
//
// The engine's conservation sampler compares the system's TCP connections
// with the flows that engine's packet pump saw and publishes each result in
// the engine's cell, replacing the previous one whole; the desktop's
// control-pipe status reply and the capture status command read it through
// the engine's handles. Two engines in one process each have their own cell.
// One mutex guards the cell; readers copy out what they need and let go at
// once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/poison_lock.h"
#include "core/flow_model.h"

namespace quarnel::common {
template <typename T>
class RecordSpec;
template <typename T>
struct Tag;
}  // namespace quarnel::common

namespace quarnel::core {

struct ConservationSample {
  std::uint64_t os_flows = 0;            // system connections not in the sampler's baseline
  std::uint64_t seen = 0;                // of those, the ones the pump saw
  std::vector<FlowKey> unseen_flows;     // the others, in the system's order
  std::uint64_t sampled_at_ms = 0;       // Unix ms of the sample
};

// What readers report: the sample with its list reduced to a count.
struct ConservationSnapshot {
  std::uint64_t os_flows = 0;
  std::uint64_t seen = 0;
  std::uint64_t unseen_flows = 0;
  std::uint64_t sampled_at_ms = 0;

  bool operator==(const ConservationSnapshot&) const = default;
};

// The figures as the status replies write them (common/typed_read.h).
const common::RecordSpec<ConservationSnapshot>& record_spec(common::Tag<ConservationSnapshot>);

class ConservationCell {
 public:
  // Replaces the cell's sample.
  void publish(ConservationSample sample);
  // The latest sample's figures; none before the first publication, or when
  // a holder of the cell's lock failed while holding it.
  std::optional<ConservationSnapshot> snapshot() const;

 private:
  mutable common::PoisonMutex<std::optional<ConservationSample>> sample_;
};

}  // namespace quarnel::core
