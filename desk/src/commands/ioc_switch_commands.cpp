#include "commands/ioc_switch_commands.h"

#include "bridge/intelligence/intel_restore.h"
#include "commands/command_json.h"
#include "commands/setting_commands.h"
#include "common/log.h"
#include "common/written_record.h"
#include "state/data_dir.h"

namespace quarnel::commands {
namespace {

struct IocAutoBlockStatus {
  bool enabled = false;
  std::uint32_t blocked_count = 0;
  std::uint32_t cap = kIocAutoBlockCap;
  bool enforcement_active = true;
};

inline constexpr auto ioc_auto_block_status_fields = common::field_list(
    common::record_field("enabled", &IocAutoBlockStatus::enabled),
    common::record_field("blocked_count", &IocAutoBlockStatus::blocked_count),
    common::record_field("cap", &IocAutoBlockStatus::cap),
    common::record_field("enforcement_active", &IocAutoBlockStatus::enforcement_active));

const common::RecordSpec<IocAutoBlockStatus>& record_spec(common::Tag<IocAutoBlockStatus>) {
  static const auto spec =
      common::written_record_spec<IocAutoBlockStatus>("IocAutoBlockStatus", ioc_auto_block_status_fields);
  return spec;
}

CommandAnswer ioc_auto_block_status(CommandHost& host) {
  IocAutoBlockStatus status;
  status.enabled = host.with_shell([](ShellView& shell) { return shell.settings.ioc_auto_block_enabled; });
  status.blocked_count = host.ioc_auto_block_count();
  return common::write_json(status);
}

std::string bool_json(bool value) { return value ? "true" : "false"; }

}  // namespace

CommandAnswer handle_get_ioc_auto_block(CommandHost& host, const Invocation&) { return ioc_auto_block_status(host); }

CommandAnswer handle_set_ioc_auto_block(CommandHost& host, state::SetIocAutoBlockArgs args) {
  const bool enabled = args.enabled;
  // The commit's own answer (the settings) is not this command's, but a
  // save that failed is: the switch is live and announced all the same.
  auto committed =
      commit_settings_change(host, [&](state::EngineSettings& s) { s.ioc_auto_block_enabled = enabled; });
  (void)host.ui().emit("ioc-auto-block-changed", bool_json(enabled));
  if (!committed) return committed;
  return ioc_auto_block_status(host);
}

CommandAnswer handle_get_threat_intel_enabled(CommandHost&, const Invocation&) {
  return bool_json(bridge::is_threat_intel_enabled());
}

CommandAnswer handle_set_threat_intel_enabled(CommandHost&, state::SetThreatIntelEnabledArgs args) {
  const auto path = state::threat_intel_marker_path();
  if (!path) return std::unexpected(std::string("data dir unavailable"));
  // Writing and removing the marker in the data directory need administrator rights.
  if (auto changed = state::set_marker(state::Marker::ThreatIntelDisabled, !args.enabled,
                                       state::kThreatIntelDisabledContent);
      !changed) {
    return std::unexpected(std::string(args.enabled ? "could not re-enable feeds (removing the marker needs "
                                                       "administrator rights): "
                                                     : "could not disable feeds (writing the marker needs "
                                                       "administrator rights): ") +
                           os_error_text(changed.error()));
  }
  LOG_INFO(bridge::kIntelLogTarget, "threat-intel feeds {} by the user (applies at the next engine start)",
           args.enabled ? "enabled" : "disabled");
  return bool_json(bridge::is_threat_intel_enabled());
}

}  // namespace quarnel::commands
