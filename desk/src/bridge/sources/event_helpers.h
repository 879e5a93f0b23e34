// Small operations the engine bridge and the other data sources share: the
// process-wide event sequence, the bounded recent-events ring, the two event
// emitters with a JSON payload, the host part of an endpoint text, and the
// per-executable counters of blocked bypass attempts.
//
// Event identifiers ("det-", "anom-", "intel-", "aresp-" followed by the Unix
// milliseconds and a sequence number) stay unique within the process even
// when two are made in the same millisecond, because the sequence is one
// atomic counter taken and advanced in a single step.
//
// The JSON emitter takes an nlohmann::json that its callers build; this
// header only names the type (json_fwd), so including it costs nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "state/ui_events.h"

namespace quarnel::bridge {

// ---- event identifiers ----------------------------------------------------------

// The counter's value before the increment; 0 for the first call in a process.
std::uint64_t next_event_seq();
// prefix "-" unix_ms "-" next_event_seq(), e.g. "det-1700000000123-7".
std::string make_event_id(std::string_view prefix, std::uint64_t unix_ms);

// ---- recent-events ring ----------------------------------------------------------

// The ring keeps the newest entries up to this many; the oldest goes first.
inline constexpr std::size_t kRecentEventsCap = 50'000;

// Appends at the back and never drops: a caller first removes the front entry
// when the ring already holds kRecentEventsCap entries (append_recent_event).
template <typename Entry>
void push_flow_log_entry(std::deque<Entry>& ring, Entry entry) {
  ring.push_back(std::move(entry));
}

// Drops the oldest entries while the ring holds kRecentEventsCap or more,
// appends `entry` and returns the ring's new length.
template <typename Entry>
std::size_t append_recent_event(std::deque<Entry>& ring, Entry entry) {
  while (ring.size() >= kRecentEventsCap) ring.pop_front();
  push_flow_log_entry(ring, std::move(entry));
  return ring.size();
}

// ---- emitters -------------------------------------------------------------------

// True for a name the user interface's event bus accepts: non-empty, made of
// ASCII letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

// Sends `value` as compact JSON. Fails, without sending, for an invalid name
// or a value that does not serialise (text that is not UTF-8); otherwise
// returns the sink's answer. Callers ignore the result.
common::Result<void> emit_json_event(state::UiEventSink& ui, std::string_view event, const nlohmann::json& value);
// The same with `text` as a JSON string.
common::Result<void> emit_string_event(state::UiEventSink& ui, std::string_view event, std::string_view text);

// ---- endpoints -------------------------------------------------------------------

// The part before the last ':'; the whole text when it has none.
// "10.0.0.5:51234" -> "10.0.0.5"; "[2001:db8::1]:443" -> "[2001:db8::1]".
std::string_view endpoint_host(std::string_view endpoint);
// The bare address of an endpoint text: the host without the square brackets
// of an IPv6 address, so that it parses as an address and makes a valid rule
// prefix. "[2001:db8::1]:443" -> "2001:db8::1"; "10.0.0.5:80" -> "10.0.0.5";
// an unbracketed IPv6 address (which has no port) is kept whole.
std::string_view endpoint_address(std::string_view endpoint);

// ---- bypass-attempt counters -------------------------------------------------------

// Executable name to attempts; names are compared byte by byte.
using BypassCounts = std::map<std::string, std::uint64_t, std::less<>>;

// The entry with the smallest count among `start` and the entries of
// [first, last); among equal counts the one whose name is greatest in byte
// order. The result is one of the inputs.
BypassCounts::const_iterator lowest_count_entry(BypassCounts::const_iterator first, BypassCounts::const_iterator last,
                                                BypassCounts::const_iterator start);
// The lowest entry of the whole map; end() when it is empty.
BypassCounts::const_iterator lowest_count_entry(const BypassCounts& counts);
// Removes `name` (nothing when absent).
void remove_count_entry(BypassCounts& counts, std::string_view name);

}  // namespace quarnel::bridge
