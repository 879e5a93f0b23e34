#include "commands/retention_commands.h"
#include "common/json_writer.h"

namespace quarnel::commands {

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
  common::JsonWriter out;
  out.begin_object();
  out.key("total_bytes");
  out.unsigned_integer(status.total_bytes);
  out.key("sealed_days");
  out.unsigned_integer(status.sealed_days);
  out.key("events_today");
  out.unsigned_integer(status.events_today);
  out.key("oldest_date");
  out.string(status.oldest_date);
  out.key("newest_date");
  out.string(status.newest_date);
  out.key("last_write_error");
  if (status.last_write_error) {
    out.string(*status.last_write_error);
  } else {
    out.null();
  }
  out.key("max_days");
  out.unsigned_integer(caps.max_days);
  out.key("max_bytes");
  out.unsigned_integer(caps.max_bytes);
  out.end_object();
  return out.take();
}

}  // namespace quarnel::commands
