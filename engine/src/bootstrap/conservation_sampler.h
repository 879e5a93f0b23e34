// The capture conservation sampler.
//
// While traffic is diverted, every TCP connection of the machine should pass
// the packet pump and so appear in the flow table. Every 30 seconds the
// sampler compares the system's TCP table with the flow keys the pump has
// had, warns about connections that escaped it (a capture blind spot) and
// publishes the comparison in the engine's conservation cell
// (core/conservation_cell.h). Connections that existed at the first sample
// are grandfathered; leaving the diverting modes forgets everything, so the
// next diverting sample takes a new baseline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

// Its inline coroutine overloads return Tasks by value.
#include <boost/asio/awaitable.hpp>

#include "bootstrap/engine_core.h"
#include "bootstrap/periodic.h"
#include "common/cancel.h"
#include "core/flow_model.h"
#include "interception/capture_mode.h"
#include "interception/conntrack.h"
#include "os/conn_table.h"

namespace quarnel::bootstrap {

inline constexpr std::chrono::seconds kConservationPeriod{30};

// "FlowKey { src: 10.0.0.1:5000, dst: 1.1.1.1:443, protocol: Tcp }".
std::string flow_key_debug_text(const core::FlowKey& key);

// The sampler's state and one sample; the task calls `sample` on every tick.
class ConservationSampler {
 public:
  // One tick: `mode` is the capture mode now, `rows` the system's connection
  // rows (only TCP rows are compared), `wall_ms` the sample's time. Collects
  // the flow keys of the core, compares, logs and publishes.
  void sample(EngineCore& core, interception::CaptureMode mode, const std::vector<interception::ConnTableRow>& rows,
              std::uint64_t wall_ms);

  std::size_t seen_count() const noexcept { return seen_.size(); }
  bool has_baseline() const noexcept { return baseline_.has_value(); }

 private:
  std::unordered_set<core::FlowKey> seen_;
  std::optional<std::unordered_set<core::FlowKey>> baseline_;
};

// What the task reads besides the core; the defaults are the real ones.
struct ConservationSources {
  // The capture mode of the engine's pump; unset: never diverting, so no
  // tick samples.
  std::function<interception::CaptureMode()> capture_mode;
  std::shared_ptr<os::ConnectionTables> tables;             // unset: the system's tables
  TaskTiming timing;
};

Task<void> run_conservation_sampler(common::CancellationToken cancel, std::shared_ptr<EngineCore> core,
                                    ConservationSources sources);
// Default sources: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<void> run_conservation_sampler(common::CancellationToken cancel, std::shared_ptr<EngineCore> core) {
  return run_conservation_sampler(std::move(cancel), std::move(core), ConservationSources{});
}

}  // namespace quarnel::bootstrap
