#include "bridge/sources/event_helpers.h"

#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/json_writer.h"

namespace quarnel::bridge {

namespace {
std::atomic<std::uint64_t> g_event_seq{0};
}  // namespace

std::uint64_t next_event_seq() { return g_event_seq.fetch_add(1, std::memory_order_relaxed); }

std::string make_event_id(std::string_view prefix, std::uint64_t unix_ms) {
  return fmt::format("{}-{}-{}", prefix, unix_ms, next_event_seq());
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!common::is_ascii_alnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

common::Result<void> emit_json_event(state::UiEventSink& ui, std::string_view event, const nlohmann::json& value) {
  if (!is_valid_event_name(event)) return common::fail(fmt::format("invalid event name: {}", event));
  std::string payload;
  try {
    payload = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return common::fail(fmt::format("event {} payload did not serialise: {}", event, e.what()));
  }
  return ui.emit(event, payload);
}

common::Result<void> emit_string_event(state::UiEventSink& ui, std::string_view event, std::string_view text) {
  return emit_json_event(ui, event, nlohmann::json(std::string(text)));
}

std::string_view endpoint_host(std::string_view endpoint) {
  const auto colon = endpoint.rfind(':');
  return colon == std::string_view::npos ? endpoint : endpoint.substr(0, colon);
}

std::string_view endpoint_address(std::string_view endpoint) {
  if (!endpoint.empty() && endpoint.front() == '[') {
    if (const auto close = endpoint.find(']'); close != std::string_view::npos) return endpoint.substr(1, close - 1);
  }
  if (endpoint.find(':') != endpoint.rfind(':')) return endpoint;
  return endpoint_host(endpoint);
}

BypassCounts::const_iterator lowest_count_entry(BypassCounts::const_iterator first, BypassCounts::const_iterator last,
                                                BypassCounts::const_iterator start) {
  auto best = start;
  for (auto it = first; it != last; ++it) {
    if (it->second < best->second || (it->second == best->second && it->first > best->first)) best = it;
  }
  return best;
}

BypassCounts::const_iterator lowest_count_entry(const BypassCounts& counts) {
  if (counts.empty()) return counts.end();
  return lowest_count_entry(std::next(counts.begin()), counts.end(), counts.begin());
}

void remove_count_entry(BypassCounts& counts, std::string_view name) {
  if (auto it = counts.find(name); it != counts.end()) counts.erase(it);
}

}  // namespace quarnel::bridge
