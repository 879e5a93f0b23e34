#include "commands/command_json.h"
#include "commands/retention_commands.h"
#include "commands/store_write.h"
#include "common/time_text.h"

namespace quarnel::commands {

CommandAnswer handle_purge_logs_older_than(CommandHost& host, state::PurgeLogsArgs args) {
  auto archive = host.retention_archive();
  if (!archive) return std::unexpected(std::move(archive.error()));

  const std::int64_t now = host.clock().wall_ms();
  const std::uint64_t span = std::uint64_t{args.older_than_days} * 86'400'000;
  const std::uint64_t now_ms = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  const std::string cutoff = common::format_utc_date(now_ms > span ? now_ms - span : 0);

  const monitors::PurgeOutcome purged = (*archive)->purge_before(cutoff);
  // "current.ndjson" is never touched by a purge; it still counts.
  const std::uint64_t current = (*archive)->dir().file_size(monitors::kCurrentFileName).value_or(0);
  monitors::store_archive_figures(host.retention_status(), purged.kept, current);
  if (!purged.unsaved) return json_null();

  // The list on disk still names what the purge took off it.
  const common::Error& error = *purged.unsaved;
  const std::string why = store_not_written(
      monitors::kManifestFileName, error.os_code != 0 ? monitors::os_error_text(error.os_code) : error.full_text());
  if (purged.dropped == 0) return unsaved_nothing_changed(why);
  return std::unexpected("the archives dated before " + cutoff + " were deleted, but " + why +
                         "; it still lists them until the writer's next start drops their rows");
}

}  // namespace quarnel::commands
