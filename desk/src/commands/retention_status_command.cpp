#include <cstdint>
#include <optional>
#include <string>

#include "commands/retention_commands.h"
#include "common/written_record.h"

namespace quarnel::commands {
namespace {

// The writer's figures, then the caps in force, then the events the archive
// does not hold (refused at its channel, or by the disk, or left at a stop).
struct RetentionStatusAnswer {
  std::uint64_t total_bytes = 0;
  std::uint32_t sealed_days = 0;
  std::uint64_t events_today = 0;
  std::string oldest_date;
  std::string newest_date;
  std::optional<std::string> last_write_error;
  std::uint32_t max_days = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t events_dropped = 0;
};

inline constexpr auto retention_status_answer_fields = common::field_list(
    common::record_field("total_bytes", &RetentionStatusAnswer::total_bytes),
    common::record_field("sealed_days", &RetentionStatusAnswer::sealed_days),
    common::record_field("events_today", &RetentionStatusAnswer::events_today),
    common::record_field("oldest_date", &RetentionStatusAnswer::oldest_date),
    common::record_field("newest_date", &RetentionStatusAnswer::newest_date),
    common::record_field("last_write_error", &RetentionStatusAnswer::last_write_error),
    common::record_field("max_days", &RetentionStatusAnswer::max_days),
    common::record_field("max_bytes", &RetentionStatusAnswer::max_bytes),
    // Added after the caps, so the keys before it keep their places.
    common::record_field("events_dropped", &RetentionStatusAnswer::events_dropped));

const common::RecordSpec<RetentionStatusAnswer>& record_spec(common::Tag<RetentionStatusAnswer>) {
  static const auto spec =
      common::written_record_spec<RetentionStatusAnswer>("RetentionStatus", retention_status_answer_fields);
  return spec;
}

}  // namespace

CommandAnswer handle_get_retention_status(CommandHost& host, const Invocation&) {
  monitors::RetentionStatus status;
  {
    auto cell = host.retention_status().lock();
    if (!cell.poisoned()) status = *cell;  // a poisoned cell answers the empty record
  }
  monitors::RetentionCaps caps;
  {
    auto cell = host.retention_caps().lock();
    caps = *cell;  // also when poisoned: the values are whole, only a holder failed
  }
  return common::write_json(RetentionStatusAnswer{status.total_bytes, status.sealed_days, status.events_today,
                                                  std::move(status.oldest_date), std::move(status.newest_date),
                                                  std::move(status.last_write_error), caps.max_days, caps.max_bytes,
                                                  status.events_dropped});
}

}  // namespace quarnel::commands
