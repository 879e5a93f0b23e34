// The engine's maintenance tasks: the flow-table pruner, the flow-update
// publisher and the DNS answer-cache pruner.
//
// The passes themselves belong to their tables (core/packet_filter.h,
// dns/response_cache.h); these tasks give them their schedule on the engine's
// runtime. Each runs one pass at once, then one per period, catching up
// missed ticks one after another, and ends when the engine's token fires
// while it waits (a pass in progress completes first). Nothing here waits on
// the monitor channel: events that do not fit are dropped and counted by the
// flow core.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

// Its inline coroutine overloads return Tasks by value.
#include <boost/asio/awaitable.hpp>

#include "bootstrap/engine_core.h"
#include "bootstrap/periodic.h"
#include "common/cancel.h"
#include "dns/response_cache.h"

namespace quarnel::bootstrap {

inline constexpr std::chrono::seconds kFlowUpdatePeriod{2};

// Removes flows idle longer than the core's time-out, announcing each as Closed.
Task<void> run_filter_shard_pruner(std::uint64_t period_secs, common::CancellationToken cancel,
                                   std::shared_ptr<EngineCore> core, TaskTiming timing);
// Default timing: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<void> run_filter_shard_pruner(std::uint64_t period_secs, common::CancellationToken cancel,
                                          std::shared_ptr<EngineCore> core) {
  return run_filter_shard_pruner(period_secs, std::move(cancel), std::move(core), TaskTiming{});
}

// Every 2 s, Updated events for the 50 flows with the most bytes, largest first.
Task<void> run_flow_update_publisher(common::CancellationToken cancel, std::shared_ptr<EngineCore> core,
                                     TaskTiming timing);
// Default timing: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<void> run_flow_update_publisher(common::CancellationToken cancel, std::shared_ptr<EngineCore> core) {
  return run_flow_update_publisher(std::move(cancel), std::move(core), TaskTiming{});
}

// Removes expired answers from the engine's cache; each removal counts as an eviction.
Task<void> run_expiry_pruner(std::uint64_t period_secs, common::CancellationToken cancel,
                             std::shared_ptr<dns::ResponseCache> cache, TaskTiming timing);
// Default timing: an overload, since a coroutine takes no default arguments (scripts/check-coroutines).
inline Task<void> run_expiry_pruner(std::uint64_t period_secs, common::CancellationToken cancel,
                                    std::shared_ptr<dns::ResponseCache> cache) {
  return run_expiry_pruner(period_secs, std::move(cancel), std::move(cache), TaskTiming{});
}

}  // namespace quarnel::bootstrap
