#include "bridge/observation/etw_status.h"

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "common/json_writer.h"
#include "common/once_cell.h"

namespace quarnel::bridge {
namespace {

common::OnceCell<const core::IpDomainMap*>& map_cell() {
  static common::OnceCell<const core::IpDomainMap*> cell;
  return cell;
}

std::optional<std::size_t> published_map_size() {
  const core::IpDomainMap* map = published_ip_domain_map();
  if (map == nullptr) return std::nullopt;
  return map->size();
}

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

std::shared_ptr<core::DomainMaps> desktop_domain_maps() {
  static const auto maps = std::make_shared<core::DomainMaps>();
  return maps;
}

bool publish_ip_domain_map(const core::IpDomainMap& map) { return map_cell().set(&map); }

const core::IpDomainMap* published_ip_domain_map() {
  const auto* slot = map_cell().get();
  return slot == nullptr ? nullptr : *slot;
}

bootstrap::Task<void> run_etw_status_task(EtwStatusTaskInputs in) {
  if (!in.timing.clock) in.timing.clock = common::system_clock();
  if (!in.map_size) in.map_size = published_map_size;
  EtwStatusLock& record = in.record != nullptr ? *in.record : etw_status_record();
  const std::shared_ptr<const common::Clock> clock = in.timing.clock;
  bootstrap::PeriodicTicker ticker(std::chrono::seconds(1), std::chrono::nanoseconds(0), in.timing);
  std::size_t previous = 0;
  for (;;) {
    const bool stopped = co_await ticker.next(in.stop);
    if (stopped) co_return;
    const std::size_t count = in.map_size().value_or(0);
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
