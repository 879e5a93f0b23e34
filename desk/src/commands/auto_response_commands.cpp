#include "commands/auto_response_commands.h"

#include <map>
#include <string>
#include <utility>

#include "bridge/detection/auto_responder.h"
#include "commands/command_json.h"
#include "common/json_writer.h"
#include "config/ip_address.h"

namespace quarnel::commands {
namespace {

struct PolicyCopy {
  std::map<std::string, std::string> actions;
  bool enforcement = false;
  bool kill_switch = false;
  bool engine_active = false;
};

PolicyCopy copy_policy(CommandHost& host) {
  return host.with_shell([](ShellView& shell) {
    return PolicyCopy{shell.detector_actions, shell.auto_response_enforcement, shell.auto_response_kill_switch,
                      shell.status.engine_running && shell.status.data_source == "engine"};
  });
}

}  // namespace

void apply_auto_response_policy(CommandHost& host) {
  const PolicyCopy copy = copy_policy(host);
  host.auto_responder().set_policy(copy.actions, copy.kill_switch, copy.enforcement);
}

CommandAnswer handle_get_auto_response_status(CommandHost& host, const Invocation&) {
  const PolicyCopy shell = copy_policy(host);
  const bridge::AutoResponseStatus live = host.auto_responder().status();

  common::JsonWriter out;
  out.begin_object();
  out.key("engine_active");
  out.boolean(shell.engine_active);
  out.key("enforcement_enabled");
  out.boolean(shell.enforcement);
  out.key("kill_switch");
  out.boolean(shell.kill_switch);
  out.key("evaluated");
  out.unsigned_integer(live.evaluated);
  out.key("enforced");
  out.unsigned_integer(live.enforced);
  out.key("withheld_observe_only");
  out.unsigned_integer(live.withheld_observe_only);
  out.key("active_rules");
  out.begin_array();
  for (const auto& active : live.active_rules) {
    out.begin_object();
    out.key("id");
    out.string(active.rule.id);
    out.key("name");
    out.string(active.rule.name);
    out.key("src_ip");
    out.string(active.rule.src_ip ? config::format_ip_address(active.rule.src_ip->addr) : std::string());
    out.key("expires_at_secs");
    out.unsigned_integer(active.expires_at_secs);
    out.end_object();
  }
  out.end_array();
  out.key("detector_actions");
  out.begin_object();
  for (const auto& [id, action] : shell.actions) {
    out.key(id);
    out.string(action);
  }
  out.end_object();
  out.end_object();
  return out.take();
}

CommandAnswer handle_set_auto_response_enforcement(CommandHost& host, state::SetAutoResponseEnforcementArgs args) {
  host.with_shell([&](ShellView& shell) {
    shell.auto_response_enforcement = args.enabled;
    if (args.kill_switch) shell.auto_response_kill_switch = *args.kill_switch;
  });
  apply_auto_response_policy(host);
  return json_null();
}

CommandAnswer handle_revert_auto_block(CommandHost& host, state::RevertAutoBlockArgs args) {
  const bool reverted = bridge::revert_auto_block(args.rule_id, &host.ui(), host.auto_responder());
  return reverted ? "true" : "false";
}

}  // namespace quarnel::commands
