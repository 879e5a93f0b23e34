#include "bridge/engine/settings_bridge.h"

#include <fmt/core.h>

#include "bridge/rules/rule_assembly.h"
#include "common/log.h"
#include "common/swap_cell.h"
#include "core/enforcer_state.h"

namespace quarnel::bridge {
std::shared_ptr<const state::EngineSettings> current_settings(const GeneratedRuleState& rules) {
  return rules.pushed_settings.acquire().share();
}

std::string settings_snapshot_line(const state::EngineSettings& s) {
  return fmt::format(
      "snapshot updated (dns_profile_id={} log_level={} conflict={} bypass_prevention={} persistent_blocks={} "
      "terminate_on_block={} capture_all_ip={} capture_loopback={})",
      s.dns_profile_id, s.log_level, s.conflict_policy, s.bypass_prevention_enabled, s.persistent_blocks_enabled,
      s.terminate_on_block_enabled, s.capture_all_ip_enabled, s.capture_loopback_enabled);
}

void push_settings_to_engine(const state::EngineSettings& settings, core::EnforcerState& enforcer,
                             GeneratedRuleState& rules) {
  // 1. The snapshot, swapped whole; readers keep the old one until they let go.
  (void)rules.pushed_settings.exchange(std::make_shared<const state::EngineSettings>(settings));
  // 2-3. Bypass prevention and its allow-list (replaced whole under its lock).
  enforcer.bypass_prevention_enabled.store(settings.bypass_prevention_enabled);
  enforcer.replace_bypass_allowlist(settings.bypass_allowlist);
  // 4. The enforcer reconciles even when a poisoned lock kept the old list.
  enforcer.notify_wfp_enforcer();
  // 5. IOC auto-block: switching it off forgets the blocked addresses; any
  // change adds or removes their rules.
  set_ioc_auto_block_switch(settings.ioc_auto_block_enabled, rules);
  // 6. The remaining switches.
  enforcer.persistent_blocks_enabled.store(settings.persistent_blocks_enabled);
  enforcer.set_capture_switches(config::CaptureSwitches{
      settings.terminate_on_block_enabled, settings.capture_all_ip_enabled, settings.capture_loopback_enabled});
  LOG_INFO(kSettingsBridgeLogTarget, "{}", settings_snapshot_line(settings));
}

}  // namespace quarnel::bridge
