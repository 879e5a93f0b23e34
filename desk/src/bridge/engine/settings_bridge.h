// The settings bridge: how the operator's settings reach engine code.
//
// Engine code never reads ShellState or settings.json. It reads an immutable
// settings snapshot swapped whole (`current_settings()`, kept in the desktop
// state's generated-rule state), a few switches (single atomic values) and
// the bypass-prevention allow-list.
// push_settings_to_engine copies one record into all of them and logs what
// it applied; it runs when the in-process engine starts and after every
// settings change, in every data-source mode (without an engine the values
// wait for one: the switches and the allow-list live in the desktop state's
// engine parts, bridge/engine/engine_parts.h, which it hands to every engine
// it starts).
//
// The IOC auto-block setting goes to the rule assembly's switch
// (bridge/rules/rule_assembly.h): turning it off forgets the automatically blocked
// addresses, and any change rebuilds the engine's rule list.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bridge/rules/rule_assembly.h"
#include "core/enforcer_state.h"
#include "state/engine_settings.h"

namespace quarnel::bridge {

inline constexpr std::string_view kSettingsBridgeLogTarget = "settings-bridge";

// `CurrentSettingsCell` of one desktop state: the defaults until the first push.
std::shared_ptr<const state::EngineSettings> current_settings(const GeneratedRuleState& rules);

// "snapshot updated (dns_profile_id=... capture_loopback=...)".
std::string settings_snapshot_line(const state::EngineSettings& settings);

// Never fails; see the header comment. `enforcer` holds the desktop state's
// switches, allow-list and WFP sync state (EngineParts::enforcer), `rules`
// its snapshot and IOC auto-block switch (EngineParts::rules). The
// allow-list entries are stored trimmed of white space and ASCII
// lower-cased, order, duplicates and empty entries kept (a poisoned
// allow-list lock keeps the old list).
void push_settings_to_engine(const state::EngineSettings& settings, core::EnforcerState& enforcer,
                             GeneratedRuleState& rules);

}  // namespace quarnel::bridge
