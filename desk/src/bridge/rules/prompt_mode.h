// Prompt mode ("interactive ask-to-connect"): one process-wide switch.
//
// The prompt-mode command writes it; whoever announces new connections to
// the operator reads it: the engine bridge's connection prompts and the
// connection-table poller's informing prompts. A single atomic boolean, read
// and written without a lock; it starts off.
#pragma once

#include <atomic>

namespace quarnel::bridge {

std::atomic<bool>& prompt_mode_flag();

}  // namespace quarnel::bridge
