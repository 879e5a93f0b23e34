// Test helper: the id that opens every event payload the bridge writes,
// {"id":"<kind>-<milliseconds>-<sequence>", with the sequence process-wide.
// A plain scan rather than std::regex: each test unit that used a regex for
// this compiled the whole regex engine (about a twentieth of its code).
#pragma once

#include <cstddef>
#include <utility>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::bridge::testing {

struct EventIdSplit {
  std::string at_ms;  // the id's milliseconds, as written
  std::string rest;   // what follows the id and its comma
};

// None unless the payload opens with the id of that kind, both numbers at
// least one digit, then `",` and a rest without line breaks.
inline std::optional<EventIdSplit> split_event_id(std::string_view payload, std::string_view kind) {
  const auto digits = [](std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    return n;
  };
  const std::string head = "{\"id\":\"" + std::string(kind) + "-";
  if (!payload.starts_with(head)) return std::nullopt;
  payload.remove_prefix(head.size());
  const std::size_t ms = digits(payload);
  if (ms == 0 || payload.substr(ms, 1) != "-") return std::nullopt;
  std::string at_ms(payload.substr(0, ms));
  payload.remove_prefix(ms + 1);
  const std::size_t sequence = digits(payload);
  if (sequence == 0 || payload.substr(sequence, 2) != "\",") return std::nullopt;
  payload.remove_prefix(sequence + 2);
  if (payload.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return EventIdSplit{std::move(at_ms), std::string(payload)};
}

}  // namespace quarnel::bridge::testing
