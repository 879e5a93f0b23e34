// The operator's answer to the first-run question whether the system's DNS
// may be pinned to the local DNS server. The answer lives only in two marker
// files of the data directory, which the engine's DNS pinning reads: the
// decline marker decides between allow and decline, the consent marker
// records that the question was answered at all.
#pragma once

#include "commands/dispatcher.h"

namespace quarnel::state {
struct SetDnsPinConsentArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

inline constexpr std::string_view kDnsConsentLogTarget = "dns-consent";

CommandAnswer handle_get_dns_pin_consent(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_dns_pin_consent(CommandHost& host, state::SetDnsPinConsentArgs args);

}  // namespace quarnel::commands
