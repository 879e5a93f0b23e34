// Small pure helpers that commands and validators share: the date-range test
// of the archive reader, the rows of the canary-port status, and the test for
// countries whose address sets are too large for the WFP filter table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/validators.h"

namespace quarnel::state {

// True when from <= date <= to in byte order. For the archive's day-file
// dates (YYYY-MM-DD) that is the calendar order.
bool log_date_in_range(std::string_view from, std::string_view to, std::string_view date);

// One row of the canary status, in the order the status answer writes it.
struct CanaryStatusRow {
  std::uint16_t port = 0;
  bool armed = false;
  std::optional<std::string> error;
  std::uint32_t touches = 0;
  std::optional<std::string> last_peer;
  std::optional<std::uint64_t> last_touch_ms;

  bool operator==(const CanaryStatusRow&) const = default;
};

// What an armed canary listener reports besides its own bookkeeping (the
// canary monitor keeps one per decoy port): the same fields as its row.
using CanaryListenerStatus = CanaryStatusRow;

// One row per listener, in the listeners' order.
std::vector<CanaryStatusRow> canary_status_rows(std::span<const CanaryListenerStatus> listeners);

// is_over_budget_geo_country (state/validators.h) answers for
// OVER_BUDGET_GEO_COUNTRIES.

}  // namespace quarnel::state
