#include "bridge/observation/etw_status.h"

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "common/json_writer.h"

namespace quarnel::bridge {
namespace {

}  // namespace

state::EtwStatus init_etw_status() {
  state::EtwStatus s;
  s.active = false;
  s.dns_events_total = 0;
  s.last_event_ms = 0;
  s.last_error.reset();
  s.udp_kernel_net_pending = true;
  s.udp_events_total = 0;
  return s;
}

EtwStatusLock& etw_status_record() {
  static EtwStatusLock record(init_etw_status());
  return record;
}

EtwStatusLock::Guard lock_etw_status() { return etw_status_record().lock(); }

state::EtwStatus snapshot_etw_status(EtwStatusLock& record) {
  auto guard = record.lock();
  if (guard.poisoned()) return init_etw_status();
  return *guard;
}

state::EtwStatus snapshot_etw_status() { return snapshot_etw_status(etw_status_record()); }

common::Result<void> emit_etw_status(state::UiEventSink& ui, const state::EtwStatus& status) {
  common::JsonWriter out;
  state::serialize_etw_status(out, status);
  return ui.emit(kEtwStatusEvent, out.text());
}

std::function<std::optional<std::size_t>()> ip_domain_map_size(std::shared_ptr<const core::DomainMaps> maps) {
  return [maps = std::move(maps)]() -> std::optional<std::size_t> { return maps->ip.size(); };
}

bootstrap::Task<void> run_etw_status_task(EtwStatusTaskInputs in) {
  if (!in.timing.clock) in.timing.clock = common::system_clock();
  EtwStatusLock& record = in.record != nullptr ? *in.record : etw_status_record();
  const std::shared_ptr<const common::Clock> clock = in.timing.clock;
  bootstrap::PeriodicTicker ticker(std::chrono::seconds(1), std::chrono::nanoseconds(0), in.timing);
  std::size_t previous = 0;
  for (;;) {
    const bool stopped = co_await ticker.next(in.stop);
    if (stopped) co_return;
    const std::size_t count = in.map_size ? in.map_size().value_or(0) : 0;
    const std::int64_t wall_ms = clock->wall_ms();
    const std::uint64_t now = wall_ms > 0 ? static_cast<std::uint64_t>(wall_ms) : 0;
    const bool grew = count > previous;
    previous = count;
    {
      auto guard = record.lock();
      if (!guard.poisoned()) {
        guard->dns_events_total = count;
        if (grew) guard->last_event_ms = now;
      }
    }
    if (grew && in.ui) (void)emit_etw_status(*in.ui, snapshot_etw_status(record));
  }
}

}  // namespace quarnel::bridge
