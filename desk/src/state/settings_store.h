// settings.json: loading the operator's settings once at start-up and the
// commit that every settings command runs after changing them.
//
// The file is signed under the settings-store domain. A file whose signature
// does not verify is refused like an unreadable one (the defaults stay and
// the caller raises its alert): settings steer the DNS upstreams, the log
// level and the rule order, so changes made outside the application must not
// take effect silently. A file without a usable signature (none, or one
// that cannot be read) is loaded, since a failed signing leaves the saved
// settings unsigned on purpose (below), but never in silence: the load logs
// a warn line and hands the set-up the unsigned-settings alert for its
// pending alerts, because a deleted signature would otherwise hide a change
// made outside the application.
//
// The commit signs before it replaces the file: the new signature is staged
// beside the old one, the file is replaced, then the signature is moved into
// place, so a crash between the two renames leaves a file that still checks
// (crypto/policy_store.h). When signing fails the file is saved unsigned and
// the old signature is removed, so the next start loads the saved settings
// unsigned (with the alert) instead of refusing them. A save that fails
// removes the signature it had staged, so no temporary is left behind.
// Commits are serialised within the process; each writes through a
// temporary of its own.
//
// The engine, log-filter, DNS-proxy and user-interface steps of a commit
// belong to components that live elsewhere; they reach the commit through
// `SettingsCommitHooks`, each one optional (an absent hook is a component
// that is not running, and its step does what the settings say for that
// case).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "state/engine_settings.h"
#include "state/persist_error.h"

namespace quarnel::state {

inline constexpr std::string_view kPersistLogTarget = "persist";
inline constexpr std::string_view kSettingsLogTarget = "settings";
inline constexpr std::string_view kLiteDnsLogTarget = "dns-proxy-lite";
// The largest settings.json read: a real one is well under a kilobyte even
// with long server lists.
inline constexpr std::size_t kSettingsMaxBytes = std::size_t{1} << 20;

// Raised by a load that found settings.json without a usable signature.
inline constexpr std::string_view kSettingsUnsignedAlert =
    "Settings were loaded without a valid integrity signature (settings.json). The last save could not sign them, or "
    "the signature file was removed; a change made to them outside Quarnel would not be detected. Saving any setting "
    "signs them again.";

// Nothing when there is no file.
using LoadedSettings = std::expected<std::optional<OnDiskSettings>, PersistError>;
// The set-up's form: `alert` receives the unsigned-settings alert when the
// file loaded without a usable signature (and is left alone otherwise); the
// set-up appends it to the pending alerts.
LoadedSettings load_shell_settings(std::optional<std::string>& alert);
// The same when only the record matters; the warn line is still logged.
LoadedSettings load_shell_settings();

// What the lite DNS proxy's status takes from the settings.
struct LiteDnsProviderStatus {
  std::string provider_transport;
  std::vector<std::string> provider_servers;  // the list of the transport; empty for any other
  std::string provider_profile_id;

  bool operator==(const LiteDnsProviderStatus&) const = default;
};
LiteDnsProviderStatus lite_dns_provider_status(const EngineSettings& settings);

// The log tail's level scale: trace 0, debug 1, info 2, warn 3, error 4; a
// name in any case, any other text 0.
std::uint8_t parse_log_level(std::string_view text);

struct SettingsCommitHooks {
  // Publishes the settings to the engine (push_settings_to_engine).
  std::function<void(const EngineSettings&)> push_settings_to_engine;
  // Replaces the live engine's log filter with one built from the level
  // text; false when no engine filter exists in this process or its owner
  // has gone.
  std::function<bool(std::string_view level)> replace_engine_log_filter;
  // The log tail's minimum level on the scale of parse_log_level, read and
  // set; absent: the process logger's minimum level.
  std::function<std::uint8_t()> log_tail_level;
  std::function<void(std::uint8_t)> set_log_tail_level;
  // Builds a new upstream resolver for the running lite DNS proxy and swaps
  // it in with the status; false when the proxy is not running.
  std::function<bool(const EngineSettings&, const LiteDnsProviderStatus&)> hot_swap_lite_dns;
  // Emits a user-interface event with its JSON payload.
  std::function<void(std::string_view event, const std::string& payload)> emit;
};

// The markers that mirror switches for the engine service: deep-inspection-
// disabled while deep inspection is off, and each capture marker while its
// switch is on. The first failure is returned after every marker was tried.
common::Result<void> mirror_settings_markers(const EngineSettings& settings);

// Never fails as a whole: a failed save is logged and the other steps run
// (the settings are live). None when settings.json holds them, else why it
// does not ("settings.json could not be written: io error: ...").
std::optional<std::string> commit_shell_settings(const SettingsCommitHooks& hooks, const EngineSettings& settings,
                           const std::optional<std::string>& active_profile_id,
                           const common::Clock& clock = *common::system_clock());

}  // namespace quarnel::state
