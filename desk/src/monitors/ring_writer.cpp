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

void AlertFolder::start_if_over(std::uint64_t now_ms) {
  const bool over = !window_start_ || now_ms < *window_start_ || now_ms - *window_start_ >= limits_.window_ms;
  // A window whose counts were not taken yet goes on: they must not be lost.
  if (!over || folded_total_ > 0) return;
  window_start_ = now_ms;
  written_ = 0;
  sources_.clear();
}

AlertFolder::Source* AlertFolder::source_of(std::string_view source) {
  if (auto it = sources_.find(source); it != sources_.end()) return &it->second;
  if (sources_.size() >= limits_.max_sources) return nullptr;
  return &sources_.emplace(std::string(source), Source{}).first->second;
}

bool AlertFolder::admit(std::string_view source, std::uint64_t now_ms) {
  start_if_over(now_ms);
  Source* s = source_of(source);
  if (s != nullptr && s->written < limits_.per_source && written_ < limits_.per_window) {
    ++s->written;
    ++written_;
    return true;
  }
  if (s != nullptr) {
    ++s->folded;
  } else {
    ++shared_folded_;
  }
  ++folded_total_;
  return false;
}

void AlertFolder::count(std::string_view source, std::uint64_t now_ms) {
  start_if_over(now_ms);
  if (Source* s = source_of(source)) {
    ++s->folded;
  } else {
    ++shared_folded_;
  }
  ++folded_total_;
}

std::optional<std::uint64_t> AlertFolder::due_ms() const {
  if (folded_total_ == 0 || !window_start_) return std::nullopt;
  return *window_start_ + limits_.window_ms;
}

std::vector<AlertFolder::Folded> AlertFolder::take_ended(std::uint64_t now_ms) {
  const auto due = due_ms();
  if (!due || (now_ms < *due && now_ms >= *window_start_)) return {};
  return take_all();
}

std::vector<AlertFolder::Folded> AlertFolder::take_all() {
  std::vector<Folded> out;
  for (auto& [name, s] : sources_) {
    if (s.folded == 0) continue;
    out.push_back({name, s.folded});
    s.folded = 0;
  }
  if (shared_folded_ > 0) out.push_back({std::nullopt, shared_folded_});
  shared_folded_ = 0;
  folded_total_ = 0;
  // The next alert opens a new window.
  window_start_.reset();
  written_ = 0;
  sources_.clear();
  return out;
}

}  // namespace quarnel::monitors
