// Filter sweeps: removing product filters that no live enforcer owns
// (persistent filters of an earlier run, or filters of a process that died).
//
// A filter is the product's when it lies in the product sublayer, whatever
// its name, layer or provider. Each sweep opens its own (non-dynamic) engine
// handle and never touches an enforcer's session; deletions start only after
// the enumeration is complete.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "common/result.h"
#include "os/wfp.h"

namespace quarnel::interception {

// Deletes every product filter whose id is not in `keep` and returns how many
// deletions succeeded. An empty keep set keeps no filter; the product
// sublayer always stays, since the caller's running session still adds its
// filters there (a persistent start whose first reconcile installed nothing
// passes an empty keep set).
common::Result<std::uint64_t> sweep_wfp_filters_except(os::WfpEngine& api, const std::unordered_set<std::uint64_t>& keep);

// Every product filter, then the product sublayer (its deletion status is
// ignored).
common::Result<std::uint64_t> sweep_all_wfp_filters(os::WfpEngine& api);

}  // namespace quarnel::interception
