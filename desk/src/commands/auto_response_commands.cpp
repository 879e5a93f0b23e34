#include "commands/auto_response_commands.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bridge/detection/auto_responder.h"
#include "commands/command_json.h"
#include "common/json_writer.h"
#include "common/written_record.h"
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

struct ActiveRuleRow {
  std::string id;
  std::string name;
  std::string src_ip;  // empty for none
  std::uint64_t expires_at_secs = 0;
};

inline constexpr auto active_rule_row_fields = common::field_list(
    common::record_field("id", &ActiveRuleRow::id), common::record_field("name", &ActiveRuleRow::name),
    common::record_field("src_ip", &ActiveRuleRow::src_ip),
    common::record_field("expires_at_secs", &ActiveRuleRow::expires_at_secs));

const common::RecordSpec<ActiveRuleRow>& record_spec(common::Tag<ActiveRuleRow>) {
  static const auto spec = common::written_record_spec<ActiveRuleRow>("ActiveRule", active_rule_row_fields);
  return spec;
}

// The detector actions: an object keyed by detector id, in id order.
struct DetectorActions {
  std::map<std::string, std::string> by_id;
};

void write_value(common::Tag<DetectorActions>, common::JsonWriter& out, const DetectorActions& actions) {
  out.begin_object();
  for (const auto& [id, action] : actions.by_id) {
    out.key(id);
    out.string(action);
  }
  out.end_object();
}

struct AutoResponseStatusAnswer {
  bool engine_active = false;
  bool enforcement_enabled = false;
  bool kill_switch = false;
  std::uint64_t evaluated = 0;
  std::uint64_t enforced = 0;
  std::uint64_t withheld_observe_only = 0;
  std::vector<ActiveRuleRow> active_rules;
  DetectorActions detector_actions;
};

inline constexpr auto auto_response_status_fields = common::field_list(
    common::record_field("engine_active", &AutoResponseStatusAnswer::engine_active),
    common::record_field("enforcement_enabled", &AutoResponseStatusAnswer::enforcement_enabled),
    common::record_field("kill_switch", &AutoResponseStatusAnswer::kill_switch),
    common::record_field("evaluated", &AutoResponseStatusAnswer::evaluated),
    common::record_field("enforced", &AutoResponseStatusAnswer::enforced),
    common::record_field("withheld_observe_only", &AutoResponseStatusAnswer::withheld_observe_only),
    common::record_field("active_rules", &AutoResponseStatusAnswer::active_rules),
    common::record_field("detector_actions", &AutoResponseStatusAnswer::detector_actions));

const common::RecordSpec<AutoResponseStatusAnswer>& record_spec(common::Tag<AutoResponseStatusAnswer>) {
  static const auto spec =
      common::written_record_spec<AutoResponseStatusAnswer>("AutoResponseStatus", auto_response_status_fields);
  return spec;
}

}  // namespace

void apply_auto_response_policy(CommandHost& host) {
  const PolicyCopy copy = copy_policy(host);
  host.auto_responder().set_policy(copy.actions, copy.kill_switch, copy.enforcement);
}

CommandAnswer handle_get_auto_response_status(CommandHost& host, const Invocation&) {
  PolicyCopy shell = copy_policy(host);
  const bridge::AutoResponseStatus live = host.auto_responder().status();

  AutoResponseStatusAnswer answer;
  answer.engine_active = shell.engine_active;
  answer.enforcement_enabled = shell.enforcement;
  answer.kill_switch = shell.kill_switch;
  answer.evaluated = live.evaluated;
  answer.enforced = live.enforced;
  answer.withheld_observe_only = live.withheld_observe_only;
  answer.active_rules.reserve(live.active_rules.size());
  for (const auto& active : live.active_rules) {
    answer.active_rules.push_back({active.rule.id, active.rule.name,
                                   active.rule.src_ip ? config::format_ip_address(active.rule.src_ip->addr) : std::string(),
                                   active.expires_at_secs});
  }
  answer.detector_actions.by_id = std::move(shell.actions);
  return common::write_json(answer);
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
