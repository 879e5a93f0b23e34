#include "commands/lockdown_commands.h"

#include "commands/command_json.h"
#include "common/written_record.h"

namespace quarnel::commands {
namespace {

struct LockdownStatus {
  bool enabled = false;
  bool engine_active = false;
  std::uint32_t rule_count = 0;
  std::uint64_t since_ms = 0;
};

inline constexpr auto lockdown_status_fields = common::field_list(
    common::record_field("enabled", &LockdownStatus::enabled),
    common::record_field("engine_active", &LockdownStatus::engine_active),
    common::record_field("rule_count", &LockdownStatus::rule_count),
    common::record_field("since_ms", &LockdownStatus::since_ms));

const common::RecordSpec<LockdownStatus>& record_spec(common::Tag<LockdownStatus>) {
  static const auto spec = common::written_record_spec<LockdownStatus>("LockdownStatus", lockdown_status_fields);
  return spec;
}

}  // namespace

CommandAnswer handle_set_lockdown(CommandHost& host, state::SetLockdownArgs args) {
  // Repeating the current state changes nothing and sends no event.
  (void)host.switch_lockdown(args.enabled);
  return args.enabled ? "true" : "false";
}

CommandAnswer handle_get_lockdown_status(CommandHost& host, const Invocation&) {
  const bool engine_active = host.with_shell(
      [](ShellView& shell) { return shell.status.engine_running && shell.status.data_source == "engine"; });
  const LockdownSnapshot lockdown = host.lockdown();
  return common::write_json(LockdownStatus{lockdown.enabled, engine_active, lockdown.rule_count, lockdown.since_ms});
}

}  // namespace quarnel::commands
