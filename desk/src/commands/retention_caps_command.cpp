#include <algorithm>

#include "commands/command_json.h"
#include "commands/retention_commands.h"

namespace quarnel::commands {

CommandAnswer handle_set_retention_caps(CommandHost& host, state::SetRetentionCapsArgs args) {
  auto cell = host.retention_caps().lock();
  if (cell.poisoned()) return std::unexpected(std::string("poisoned lock: another task failed inside"));
  // In memory only: the writer reads them with its next event, and the next
  // start begins from the defaults again.
  cell->max_days = args.days == 0 ? 1 : std::min(args.days, kRetentionMaxDays);
  cell->max_bytes = std::clamp(args.bytes, kRetentionMinBytes, kRetentionMaxBytes);
  return json_null();
}

}  // namespace quarnel::commands
