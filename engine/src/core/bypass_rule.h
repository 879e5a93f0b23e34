// The rule name of a block by the bypass-prevention checks, on the packet
// path (core/packet_filter.cpp) and in the WFP filters that enforce the same
// checks (interception/wfp_bypass.h): one definition for both.
#pragma once

#include <string_view>

namespace quarnel::core {

inline constexpr std::string_view kBypassRuleId = "bypass-prevention";

}  // namespace quarnel::core
