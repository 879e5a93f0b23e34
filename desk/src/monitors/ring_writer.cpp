#include "monitors/ring_writer.h"

#include <utility>

#include "bridge/sources/event_helpers.h"

namespace quarnel::monitors {

bool append_ring_entries(state::SharedShellState& shell, std::span<state::FlowLogEntry> entries) {
  auto s = shell.lock();
  if (s.poisoned()) return false;
  std::size_t length = s->recent_events.size();
  for (auto& entry : entries) length = bridge::append_recent_event(s->recent_events, std::move(entry));
  s->stats.log_buffer_len = state::saturate_u32(length);
  return true;
}

}  // namespace quarnel::monitors
