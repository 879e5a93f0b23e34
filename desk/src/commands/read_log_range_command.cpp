#include <algorithm>

#include "bridge/sources/flow_log.h"
#include "commands/command_json.h"
#include "commands/retention_commands.h"
#include "common/log.h"
#include "common/time_text.h"
#include "state/command_support.h"
#include "state/flow_log_entry.h"
#include "wire/enriched_event.h"

namespace quarnel::commands {

namespace {

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; });
}

// Whether an archive may hold events of the asked days: its date, or the
// range of timestamps its row lists. A day's file also takes late events of
// the days before (and stamps beyond our clock are filed under our day), so
// the date alone misses days and brings others.
bool may_hold(const monitors::ManifestEntry& entry, std::string_view from, std::string_view to) {
  if (state::log_date_in_range(from, to, entry.date)) return true;
  if (entry.event_count == 0 && entry.start_ms == 0 && entry.end_ms == 0) return false;  // range unknown
  return from <= to && common::format_utc_date(entry.start_ms) <= to && common::format_utc_date(entry.end_ms) >= from;
}

}  // namespace

CommandAnswer handle_read_log_range(CommandHost& host, state::ReadLogRangeArgs args) {
  auto archive = host.retention_archive();
  if (!archive) return std::string("[]");

  const std::uint32_t limit = args.max_events == 0 ? 1 : std::min(args.max_events, kReadLogRangeMaxEvents);
  const monitors::ArchiveReadLimits limits;
  std::uint64_t budget = limits.max_decompressed_bytes;
  std::uint32_t taken = 0;
  // Entries are written out as they are read: no list of records is held.
  std::string out = "[";
  const auto on_line = [&](std::string_view line) {
    if (taken >= limit) return false;
    if (blank(line)) return true;
    auto event = wire::parse_wire_packet_event(line);
    if (!event) return true;
    // Exactly the asked days, whichever file an event was filed in.
    if (!state::log_date_in_range(args.from_date, args.to_date, common::format_utc_date(event->timestamp_ms))) return true;
    const wire::PacketEventRecord record = wire::wire_packet_event_to_record(std::move(*event));
    if (taken > 0) out += ',';
    state::serialize_listed_flow_log_entry(bridge::packet_event_to_log_entry(record), out);
    ++taken;
    return true;
  };

  for (const auto& entry : (*archive)->entries()) {
    if (!may_hold(entry, args.from_date, args.to_date)) continue;
    auto fd = (*archive)->dir().open_archive(entry.filename);
    if (!fd) continue;  // missing, a link or not an archive name: skipped
    const auto end = monitors::read_archive_lines(fd->get(), limits, budget, on_line);
    if (end == monitors::ArchiveReadEnd::stopped) break;
    if (end == monitors::ArchiveReadEnd::line_too_long) {
      LOG_WARN(monitors::kRetentionLogTarget, "read_log_range: {} holds a line over {} bytes; the rest of it is skipped",
               entry.filename, limits.max_line_bytes);
    }
    if (end == monitors::ArchiveReadEnd::decompressed_cap) {
      LOG_WARN(monitors::kRetentionLogTarget,
               "read_log_range stopped after {} decompressed bytes (its cap); later events are not answered",
               limits.max_decompressed_bytes);
      break;
    }
  }
  out += ']';
  return out;
}

}  // namespace quarnel::commands
