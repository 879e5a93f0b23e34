// What the local DNS filter would do with one name. With the in-process
// engine the answer comes from the engine's own sets (allowlist, user and
// remote blocklists, then the switched-on categories in list order), so it
// matches the DNS server; without it only the two lists of the shared state
// can be consulted, and a name on neither is "unknown".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "dns/blocklist.h"

namespace quarnel::state {
struct DomainArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

struct DomainClassification {
  std::string_view decision;  // allowlisted, blocked-custom, blocked-category, allowed, unknown
  std::optional<std::string> category;
  bool operator==(const DomainClassification&) const = default;
};

// The engine's verdict for a normalised, valid name.
DomainClassification classify_with_engine(dns::BlocklistResolver& resolver, std::string_view name);
// The same from the shared state's two lists: an entry equal to the name or
// to one of its parent domains.
DomainClassification classify_with_lists(const std::vector<std::string>& allowlist,
                                         const std::vector<std::string>& user_blocklist, std::string_view name);

CommandAnswer handle_classify_domain(CommandHost& host, state::DomainArgs args);

}  // namespace quarnel::commands
