// Bypass-prevention filters: the WFP form of blocking name resolution that
// goes around the product's own DNS proxy.
//
// Blocks DNS over TLS and QUIC (port 853), DNS over HTTPS and HTTP/3 to the
// well-known public resolvers (port 443 to their addresses) and, while the
// system DNS is redirected to the local proxy, plain DNS (port 53), for any
// application; the product's own executable, which hosts the proxy and its
// encrypted upstreams, gets an allow filter of higher weight for each block.
// Switched on only by QUARNEL_BYPASS_WFP_ENFORCE ("1" or "true" in any case)
// together with the bypass-prevention setting. When the own executable
// cannot be named no filter is built at all: broad blocks without the
// self-exemption would cut the proxy off from its upstreams.
//
// The builder keeps no state; the enforcer calls it every cycle and compares
// the signatures of the result with its last sync.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bypass_rule.h"
#include "core/enforcer_state.h"
#include "interception/wfp_filters.h"

namespace quarnel::interception {

using core::kBypassRuleId;

// What the builder reads on every call.
struct BypassInputs {
  core::EnforcerState* state = nullptr;  // required: the engine's setting, allow-list, DNS redirect index
  // The value of QUARNEL_BYPASS_WFP_ENFORCE, or nothing when unset.
  std::function<std::optional<std::string>()> switch_value;
  // The running image's full path as raw bytes, or nothing when unknown.
  std::function<std::optional<std::string>()> own_exe_path;
};

// Inputs from the process: the environment and /proc/self/exe; `state` is
// left for the caller (the engine's).
BypassInputs process_bypass_inputs();

// The last path component (after the last "/" or "\"), trimmed of Unicode
// white space, ASCII letters lower-cased.
std::string exe_file_name_lower(std::string_view path);

std::vector<WfpFilterSpec> sync_bypass_prevention_filters(const BypassInputs& inputs);

}  // namespace quarnel::interception
