// The two switches of the threat-intelligence layer: IOC auto-block (a
// setting, saved with the others, which the engine bridge follows when an
// indicator match could block its remote address) and the threat-feed
// switch (the "threat-intel-disabled" marker in the data directory, read
// when the in-process engine next starts its feed task).
#pragma once

#include <cstdint>
#include <string_view>

#include "commands/dispatcher.h"

namespace quarnel::state {
struct SetIocAutoBlockArgs;
struct SetThreatIntelEnabledArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

// The most addresses the auto-block set takes.
inline constexpr std::uint32_t kIocAutoBlockCap = 256;

CommandAnswer handle_get_ioc_auto_block(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_ioc_auto_block(CommandHost& host, state::SetIocAutoBlockArgs args);
CommandAnswer handle_get_threat_intel_enabled(CommandHost& host, const Invocation& call);
CommandAnswer handle_set_threat_intel_enabled(CommandHost& host, state::SetThreatIntelEnabledArgs args);

}  // namespace quarnel::commands
