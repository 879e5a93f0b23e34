#include "commands/lockdown_commands.h"

#include "commands/command_json.h"
#include "common/json_writer.h"

namespace quarnel::commands {

CommandAnswer handle_set_lockdown(CommandHost& host, state::SetLockdownArgs args) {
  // Repeating the current state changes nothing and sends no event.
  (void)host.switch_lockdown(args.enabled);
  return args.enabled ? "true" : "false";
}

CommandAnswer handle_get_lockdown_status(CommandHost& host, const Invocation&) {
  const bool engine_active = host.with_shell(
      [](ShellView& shell) { return shell.status.engine_running && shell.status.data_source == "engine"; });
  const LockdownSnapshot lockdown = host.lockdown();
  common::JsonWriter out;
  out.begin_object();
  out.key("enabled");
  out.boolean(lockdown.enabled);
  out.key("engine_active");
  out.boolean(engine_active);
  out.key("rule_count");
  out.unsigned_integer(lockdown.rule_count);
  out.key("since_ms");
  out.unsigned_integer(lockdown.since_ms);
  out.end_object();
  return out.take();
}

}  // namespace quarnel::commands
