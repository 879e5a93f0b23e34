// Commands that change the operator's engine settings: the DNS upstream
// (provider alone, or a whole profile) and the log level.
//
// Each validates its record before anything is locked, writes its fields and
// copies the settings and the active profile id in one hold, commits the
// copy without the lock (settings.json, engine, resolver swap,
// "settings-changed") and answers the copied settings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"

namespace quarnel::state {
struct SetDnsProfileArgs;
struct SetDnsProviderArgs;
struct SetLogLevelArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

// A DNS-over-HTTPS endpoint: 8 to 1024 bytes, "https://" in lower case, no
// NUL, space or tab, and a '/' after a non-empty authority.
bool is_valid_doh_url(std::string_view url);
// 1 to 32 bytes of lower-case ASCII letters, digits, '_' and '-'.
bool is_valid_dns_profile_id(std::string_view id);

// A side effect of a settings change (switches live at once, and marker
// files the engine service reads, written only with `write_files`): what it
// left unsaved, none when it was saved or left alone.
using SettingsSideEffect = std::function<std::optional<std::string>(const state::EngineSettings&, bool write_files)>;

// Changes the settings with `change` under the lock, commits the copy
// without the lock, then runs `after_commit` (if any) on it: its files are
// written only when settings.json took the change, so a failed save leaves
// settings and markers on disk as they were. Answers the copy as JSON, or,
// when settings.json or the side effect was not saved, says so (the change
// is live).
CommandAnswer commit_settings_change(CommandHost& host, const std::function<void(state::EngineSettings&)>& change,
                                     const SettingsSideEffect& after_commit = {});

CommandAnswer handle_set_dns_provider(CommandHost& host, state::SetDnsProviderArgs args);
CommandAnswer handle_set_dns_profile(CommandHost& host, state::SetDnsProfileArgs args);
CommandAnswer handle_set_log_level(CommandHost& host, state::SetLogLevelArgs args);

}  // namespace quarnel::commands
