// Bypass prevention: the switch that stops processes from resolving names
// around the local DNS proxy, the per-process exemptions, and the counts of
// blocked attempts the engine bridge keeps (in memory only).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "commands/dispatcher.h"

namespace quarnel::state {
struct SetBypassAllowlistArgs;
struct SetBypassEnabledArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

inline constexpr std::size_t kMaxBypassAllowlist = 256;
inline constexpr std::size_t kMaxBypassEntryBytes = 256;
inline constexpr std::size_t kBypassTopOffenders = 5;
inline constexpr std::string_view kBypassPreventionChangedEvent = "bypass-prevention-changed";

// The stored form of an allow-list: each entry trimmed and lower-cased
// (ASCII), then checked (1 to 256 printable ASCII bytes, no '/' or '\'),
// sorted in byte order without repeats; or the refusal of the whole list.
std::expected<std::vector<std::string>, std::string> normalize_bypass_allowlist(
    const std::vector<std::string>& processes);

CommandAnswer handle_get_bypass_prevention(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_bypass_prevention(CommandHost& host, state::SetBypassEnabledArgs args);
CommandAnswer handle_set_bypass_allowlist(CommandHost& host, state::SetBypassAllowlistArgs args);

}  // namespace quarnel::commands
