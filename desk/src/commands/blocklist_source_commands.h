// The remote blocklist: its switch, its sources (a primary URL and up to 64
// more) and the refresh that downloads them all and installs the union in
// the in-process engine. The sources are checked when they are set; the
// downloader screens the addresses it connects to.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "monitors/forward_endpoint.h"

namespace quarnel::state {
struct SetBlocklistSourcesArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

inline constexpr std::size_t kMaxExtraBlocklistUrls = 64;
inline constexpr std::size_t kMaxBlocklistUrlBytes = 1024;
inline constexpr std::string_view kBlocklistBridgeLogTarget = "blocklist-bridge";

// The list every start begins with as the primary source.
std::string builtin_blocklist_primary_url();

// The host of a URL: after "://", the authority up to the first '/', '?' or
// '#'; inside "[...]" when bracketed, else up to the last ':'. None when any
// part is missing.
std::optional<std::string_view> url_host(std::string_view url);
// A host that must not be fetched from: the forwarders' guard (empty,
// localhost names, internal or reserved address literals in any spelling).
using monitors::is_internal_host;
// A source URL: 1 to 1024 bytes, "https://" or "http://", no NUL, space or
// tab, a path after the host, no user information, and a host that is not
// internal.
bool is_valid_blocklist_url(std::string_view url);

CommandAnswer handle_get_blocklist_stats(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_blocklist_sources(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_blocklist_sources(CommandHost& host, state::SetBlocklistSourcesArgs args);
CommandAnswer handle_refresh_blocklist(CommandHost& host, const Invocation& call);

}  // namespace quarnel::commands
