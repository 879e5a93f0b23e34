// The engine start-up's result as the engine bridge uses it.
//
// The start-up's record holds the flow core, the DNS blocklist and shared
// flags that the engine keeps updating; the bridge reads the flags once,
// right after the start-up, and reaches the packet filter inside the core
// through a pointer that shares the core's ownership. The core has no outer
// lock of its own (every shard, list and counter guards itself), so the
// desktop's whole-core operations get a fresh lock that only they take.
#pragma once

#include "bootstrap/engine_bootstrap.h"
#include "bridge/engine/engine_bridge.h"

namespace quarnel::bridge {

BridgeEngineComponents components_from_engine_handles(const bootstrap::EngineHandles& handles);

}  // namespace quarnel::bridge
