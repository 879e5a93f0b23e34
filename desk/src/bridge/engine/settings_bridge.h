// The settings bridge: how the operator's settings reach engine code.
//
// Engine code never reads ShellState or settings.json. It reads an immutable
// settings snapshot swapped whole (`current_settings()`), a few process-wide
// switches (single atomic values) and the bypass-prevention allow-list.
// push_settings_to_engine copies one record into all of them and logs what
// it applied; it runs when the in-process engine starts and after every
// settings change, in every data-source mode (without an engine the values
// wait for one: the switches and the allow-list live in `engine_switches()`,
// which the desktop hands to every engine it starts).
//
// The IOC auto-block setting goes to the rule assembly's switch
// (bridge/rules/rule_assembly.h): turning it off forgets the automatically blocked
// addresses, and any change rebuilds the engine's rule list.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/enforcer_state.h"
#include "interception/wfp_filters.h"
#include "state/engine_settings.h"

namespace quarnel::bridge {

inline constexpr std::string_view kSettingsBridgeLogTarget = "settings-bridge";

// `CurrentSettingsCell`: the defaults until the first push.
std::shared_ptr<const state::EngineSettings> current_settings();

// The desktop's engine switches, allow-list and WFP sync state: the object
// the settings go to and the one its engine runs with
// (EngineBootstrapDeps::enforcer).
std::shared_ptr<core::EnforcerState> engine_switches();
// The attribution of the WFP filters the desktop's engines added, kept across
// their runs (EngineBootstrapDeps::wfp_filters).
std::shared_ptr<interception::WfpFilterRegistry> engine_wfp_filters();

// "snapshot updated (dns_profile_id=... capture_loopback=...)".
std::string settings_snapshot_line(const state::EngineSettings& settings);

// Never fails; see the header comment. The allow-list entries are stored
// trimmed of white space and ASCII lower-cased, order, duplicates and empty
// entries kept (a poisoned allow-list lock keeps the old list).
void push_settings_to_engine(const state::EngineSettings& settings);

}  // namespace quarnel::bridge
