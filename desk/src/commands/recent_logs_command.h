// get_recent_logs: the newest entries of the recent-flows ring, optionally
// only those of one destination address or of processes whose name holds a
// text.
//
// The ring is walked newest first under the shared state's lock and only
// the taken entries are copied; the answer is written after the lock is
// released (writing 5,000 entries takes several times longer than copying
// them: bench_retention). Matching compares bytes without allocating.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "state/flow_log_entry.h"

namespace quarnel::state {
struct RecentLogsArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

inline constexpr std::uint64_t kRecentLogsDefaultLimit = 200;
inline constexpr std::uint64_t kRecentLogsMaxLimit = 5'000;

struct RecentLogsFilter {
  std::uint64_t limit = kRecentLogsDefaultLimit;
  std::optional<std::string_view> dst_ip;        // whole address text, byte for byte
  std::optional<std::string_view> process_name;  // a part of the name, case-sensitive
};

// The JSON array of the matching entries, newest first, written straight
// from the ring (the benchmark's measure of writing under the lock).
std::string recent_logs_json(const std::deque<state::FlowLogEntry>& ring, const RecentLogsFilter& filter);

CommandAnswer handle_get_recent_logs(CommandHost& host, state::RecentLogsArgs args);

}  // namespace quarnel::commands
