// Interactive prompt mode ("ask-to-connect") and the operator's answer to a
// held flow.
//
// `set_prompt_mode` switches prompting in this process, in the in-process
// engine when its flow core is free at once, and for the engine service
// through the "prompt-interactive-enabled" marker. `resolve_held_flow`
// answers one held flow by its five-tuple: "allow" (the default) releases it
// so its next packet meets the rules as they now stand, "block" keeps it
// dropped for the rest of its life. Only a flow held by an engine in this
// process can be blocked: the engine service's queue (flow-resolutions.json)
// can only release, so an allow that no local engine holds is queued there
// while this process is the service's client, and a block is refused with a
// text rather than claimed.
#pragma once

#include <optional>
#include <string_view>

#include "commands/dispatcher.h"
#include "core/flow_model.h"
#include "core/packet_filter.h"

namespace quarnel::state {
struct ResolveHeldFlowArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

inline constexpr std::string_view kPromptModeLogTarget = "prompt-mode";

// The flow key of the five texts; none when an address does not parse or the
// protocol is none of Tcp, Udp, Icmp in the three accepted spellings.
std::optional<core::FlowKey> held_flow_key(const state::ResolveHeldFlowArgs& args);
// "allow" or "block"; none for any other text.
std::optional<core::HeldFlowAnswer> held_flow_answer(std::string_view action);

CommandAnswer handle_set_prompt_mode(CommandHost& host, const Invocation& call);
CommandAnswer handle_resolve_held_flow(CommandHost& host, state::ResolveHeldFlowArgs args);

}  // namespace quarnel::commands
