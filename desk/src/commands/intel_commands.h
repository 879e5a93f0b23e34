// The threat-intelligence commands: what the last feed refresh loaded, a
// refresh on request, and the operator's own feeds and indicators.
//
// The operator's additions are kept in custom_feeds.json and
// custom_indicators.json, which the engine bridge reads back into the live
// registry at every in-process engine start; while that registry exists
// (the slot is filled) the commands hand their change to it at once too.
//
// Safety: a feed is fetched by the elevated engine, so only http(s) feeds
// are accepted (a file:// feed would read local files for the page), every
// fetch goes through the feed fetcher's address screening and pinning, and
// certificate checks may be switched off only for a feed on a local
// address. A feed token is stored only in its protected form: one that
// cannot be protected fails the command, and no answer, log line or error
// text carries a token. A store that exists but cannot be read or parsed
// refuses the change and is left as it is, instead of being replaced by a
// list holding only the new entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "intelligence/feed_config.h"

namespace quarnel::state {
struct AddCustomIndicatorArgs;
struct RegisterFeedArgs;
struct RemoveFeedArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

// The register_feed spelling of a format ("feodo_csv", "threatfox_json",
// "ip_list", "domain_list", "misp_json"); none for any other text.
std::optional<intelligence::FeedFormat> feed_format_from_command(std::string_view name);

CommandAnswer handle_get_intel_stats(CommandHost& host, const Invocation& call);
CommandAnswer handle_get_ioc_feeds(CommandHost& host, const Invocation& call);
CommandAnswer handle_refresh_intel_feeds(CommandHost& host, const Invocation& call);
CommandAnswer handle_register_feed(CommandHost& host, state::RegisterFeedArgs args);
CommandAnswer handle_remove_feed(CommandHost& host, state::RemoveFeedArgs args);
CommandAnswer handle_add_custom_indicator(CommandHost& host, state::AddCustomIndicatorArgs args);

}  // namespace quarnel::commands
