// The commands around the on-disk flow archive kept by the retention writer
// (monitors/retention_writer.h): its status, its caps, deleting old days,
// reading archived events back, and saving a diagnostics text the user
// interface assembled. One file each; all run on the invoking thread.
//
// The status and caps cells are each held only for a copy or an update,
// never both at once and never across file work. The purge and the reader
// work on the writer's own manifest list (one lock shared with it), so a
// purged day never comes back in a later seal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"

namespace quarnel::state {
struct ExportDiagnosticsFileArgs;
struct PurgeLogsArgs;
struct ReadLogRangeArgs;
struct SetRetentionCapsArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

inline constexpr std::uint32_t kRetentionMaxDays = 365;
inline constexpr std::uint64_t kRetentionMinBytes = 268'435'456;     // 256 MiB
inline constexpr std::uint64_t kRetentionMaxBytes = 17'179'869'184;  // 16 GiB
inline constexpr std::uint32_t kReadLogRangeMaxEvents = 50'000;
inline constexpr std::size_t kReadLogRangeInitialReserve = 1'000;
inline constexpr std::string_view kDiagnosticsExtension = "json";

// "JSON (*.json)", "*.json", "All files (*.*)", "*.*", each ending in a NUL,
// and the list's closing NUL.
std::string diagnostics_file_filter();

CommandAnswer handle_get_retention_status(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_retention_caps(CommandHost& host, state::SetRetentionCapsArgs args);
CommandAnswer handle_purge_logs_older_than(CommandHost& host, state::PurgeLogsArgs args);
CommandAnswer handle_read_log_range(CommandHost& host, state::ReadLogRangeArgs args);
CommandAnswer handle_export_diagnostics_to_file(CommandHost& host, state::ExportDiagnosticsFileArgs args);

}  // namespace quarnel::commands
