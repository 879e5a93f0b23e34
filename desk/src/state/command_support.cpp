#include "state/command_support.h"

namespace quarnel::state {

bool log_date_in_range(std::string_view from, std::string_view to, std::string_view date) {
  // string_view compares as unsigned bytes (char_traits<char>::compare is
  // memcmp), the shorter of two texts with a common prefix first.
  return from <= date && date <= to;
}

std::vector<CanaryStatusRow> canary_status_rows(std::span<const CanaryListenerStatus> listeners) {
  return {listeners.begin(), listeners.end()};
}

}  // namespace quarnel::state
