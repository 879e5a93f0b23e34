// The log panel's commands: the in-memory log tail read with a level filter
// and a count limit, its entries counted by level, and the diagnostics record
// support staff ask for (build and data-pipe facts, elevation, the recent
// warnings and errors, and the newest crash reports cut to a readable size).
//
// The tail belongs to the shell; these commands only copy from it (through
// the host, one pass under its lock) and never fail: a tail that does not
// exist yet or whose lock a failed holder left poisoned reads as empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"

namespace quarnel::state {
struct EngineLogTailArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

inline constexpr std::uint32_t kLogTailDefaultLimit = 200;
inline constexpr std::uint32_t kLogTailMaxLimit = 500;
// The diagnostics record keeps the newest 100 info, warn and error entries
// and the three newest crash reports, each cut at 8,192 bytes.
inline constexpr std::size_t kDiagnosticsLogEntries = 100;
inline constexpr std::size_t kDiagnosticsCrashReports = 3;
inline constexpr std::size_t kCrashReportShownBytes = 8192;
inline constexpr std::string_view kCrashReportCutMark = "\n[truncated]";

// The kept entries, oldest first: those whose level equals `level_filter`
// (ASCII case ignored) when one is given, at most the newest `limit`.
std::vector<state::LogTailEntry> filter_log_tail(std::vector<state::LogTailEntry> entries,
                                                 const std::optional<std::string>& level_filter, std::size_t limit);
// [info, warn, error]: entries whose level is one of these, ASCII case ignored.
std::array<std::uint32_t, 3> count_log_levels(const std::vector<state::LogTailEntry>& entries);

// One crash report as the diagnostics show it: its text, cut at the last
// character boundary at or below 8,192 bytes with "\n[truncated]" after it
// when longer; none when it cannot be read or is not UTF-8 text. At most
// 8,196 bytes are read, so a report of any size costs the same.
std::optional<std::string> read_crash_report_excerpt(const std::filesystem::path& file);

CommandAnswer handle_get_engine_log_tail(CommandHost& host, state::EngineLogTailArgs args);
CommandAnswer handle_get_engine_log_tail_counts(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_rust_diagnostics(CommandHost& host, const Invocation& call);

}  // namespace quarnel::commands
