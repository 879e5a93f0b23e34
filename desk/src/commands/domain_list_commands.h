// The operator's own domain lists: the user blocklist (answered NXDOMAIN by
// the local DNS server, names below included) and the DNS allowlist (always
// forwarded). Each edit changes the shared state, replaces the in-process
// engine's matching set as a whole and rewrites dns-lists.json.
#pragma once

#include <string>
#include <string_view>

#include "commands/dispatcher.h"

namespace quarnel::state {
struct DomainArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

inline constexpr std::string_view kDnsListsPersistTarget = "persist";

// Trims Unicode white space at both ends and lower-cases ASCII letters.
std::string normalize_domain_arg(std::string_view text);
// A host name: 1 to 255 bytes, no "://", none of ':' '/' NUL space tab, and
// every dot-separated label 1 to 63 bytes of ASCII letters, digits and '-',
// beginning and ending with a letter or digit. One label is enough; a
// trailing dot or a non-ASCII byte is refused.
bool is_valid_domain(std::string_view name);

// Writes dns-lists.json from the shared state as it is now (lists and
// category switches, copied in one hold); nothing before the application is
// set up. None when the file holds them; else a failure, logged under
// "persist" and returned as why the file does not hold them (the lists and
// switches run all the same: the commands answer with store_write.h).
std::optional<std::string> save_dns_lists(CommandHost& host);

CommandAnswer handle_get_user_blocklist(CommandHost& host, const Invocation& call);
CommandAnswer handle_append_user_blocklist(CommandHost& host, state::DomainArgs args);
CommandAnswer handle_remove_user_blocklist(CommandHost& host, state::DomainArgs args);
CommandAnswer handle_get_dns_allowlist(CommandHost& host, const Invocation& call);
CommandAnswer handle_append_dns_allowlist(CommandHost& host, state::DomainArgs args);
CommandAnswer handle_remove_dns_allowlist(CommandHost& host, state::DomainArgs args);

}  // namespace quarnel::commands
