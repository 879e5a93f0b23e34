#include "bootstrap/maintenance.h"

namespace quarnel::bootstrap {

Task<void> run_filter_shard_pruner(std::uint64_t period_secs, common::CancellationToken cancel,
                                   std::shared_ptr<EngineCore> core, TaskTiming timing) {
  PeriodicTicker ticks(period_from_secs(period_secs), std::chrono::nanoseconds(0), std::move(timing));
  while (!co_await ticks.next(cancel)) core::prune_filter_shards(core->filter, core->flow_timeout_secs);
}

Task<void> run_flow_update_publisher(common::CancellationToken cancel, std::shared_ptr<EngineCore> core,
                                     TaskTiming timing) {
  PeriodicTicker ticks(kFlowUpdatePeriod, std::chrono::nanoseconds(0), std::move(timing));
  while (!co_await ticks.next(cancel)) core::publish_flow_snapshot(core->filter);
}

Task<void> run_expiry_pruner(std::uint64_t period_secs, common::CancellationToken cancel,
                             std::shared_ptr<dns::ResponseCache> cache, TaskTiming timing) {
  PeriodicTicker ticks(period_from_secs(period_secs), std::chrono::nanoseconds(0), std::move(timing));
  while (!co_await ticks.next(cancel)) cache->response_cache_prune_expired();
}

}  // namespace quarnel::bootstrap
