// Connection prompts: the bridge's announcement of a connection the engine
// holds for the operator's answer, and the task that gives up on holds
// nobody answered.
//
// In prompt mode the engine holds (drops) a new connection that no rule
// decides, and the bridge announces it once as "connection-prompt". The
// operator's answer comes back through the held-flow command. Repeats of one
// connection key (program, destination, port, protocol) are announced once
// while that hold can still be answered: the engine lets an unanswered flow
// go after its hold time-out, so a later connection of the same program to
// the same place is held afresh and must be announced again, or it would be
// dropped with no prompt to answer. The key set is bounded and emptied whole
// when full.
//
// Addresses in the prompt are bare (no brackets around IPv6), since the page
// turns them into rule prefixes; the prompt id keeps the event's whole
// destination text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/clock.h"
#include "common/sharded_map.h"
#include "common/typed_read.h"
#include "core/flow_model.h"
#include "core/packet_filter.h"
#include "state/ui_events.h"
#include "wire/enriched_event.h"

namespace quarnel::bridge {

// Connection keys remembered at most; one more empties the set first.
inline constexpr std::size_t kPromptKeysCap = 4'096;
// Period of the held-flow expiry pass.
inline constexpr std::chrono::seconds kHeldFlowExpiryPeriod{1};

struct ConnectionPrompt {
  std::string prompt_id;
  std::string process_name;
  std::optional<std::string> process_path;
  std::string src_ip;
  std::uint16_t src_port = 0;
  std::string dst_ip;
  std::uint16_t dst_port = 0;
  std::string protocol;
  std::optional<std::string> domain;
  std::optional<std::string> tls_sni;
  std::string direction;
  std::uint64_t created_at = 0;
  bool operator==(const ConnectionPrompt&) const = default;
};

// The prompt's declaration: its key order is the event's.
const common::RecordSpec<ConnectionPrompt>& record_spec(common::Tag<ConnectionPrompt>);

ConnectionPrompt build_connection_prompt(const wire::EnrichedPacketEvent& record);
// Compact JSON, keys in declaration order.
std::string serialize_connection_prompt(const ConnectionPrompt& prompt);
// process path "|" destination address "|" port "|" protocol.
std::string connection_prompt_key(const wire::EnrichedPacketEvent& record);

// The announced connection keys with the monotonic time of their
// announcement.
class PromptKeySet {
 public:
  explicit PromptKeySet(std::chrono::nanoseconds window = core::kHeldFlowTimeout) : window_(window) {}
  // True when `key` is to be announced now: it is new, or its last
  // announcement is at least the window old. The set is emptied first when
  // it holds kPromptKeysCap keys or more.
  bool offer(const std::string& key, std::int64_t now_mono_ns);
  std::size_t size() const { return keys_.size(); }

 private:
  std::chrono::nanoseconds window_;
  common::ShardedMap<std::string, std::int64_t> keys_;
};

// The desktop state's keys and prompt-mode switch (EngineParts); without
// either nothing is prompted.
struct ConnectionPromptDeps {
  std::shared_ptr<state::UiEventSink> ui;
  PromptKeySet* keys = nullptr;
  std::atomic<bool>* prompt_mode = nullptr;
  std::shared_ptr<const common::Clock> clock = common::system_clock();
};

// The prompt step for one flow event: only in prompt mode, for a new flow
// the engine holds (no rule matched, verdict Drop), once per key and window.
// True when "connection-prompt" was offered to the user interface.
bool prompt_for_connection(const core::FlowEvent& event, const wire::EnrichedPacketEvent& record,
                           const ConnectionPromptDeps& deps);

// ---- held-flow expiry -------------------------------------------------------------

// One pass: waits for the flow-core lock, then releases every flow held for
// the hold time-out or longer (core::expire_held_flows). Returns how many.
std::size_t held_flow_expiry_pass(std::mutex& flow_core_lock, core::PacketFilter& flow_core);

// A pass at once, then one every kHeldFlowExpiryPeriod until `cancel` fires.
// Blocks its thread.
void run_held_flow_expiry(std::shared_ptr<std::mutex> flow_core_lock, std::shared_ptr<core::PacketFilter> flow_core,
                          common::CancellationToken cancel);

}  // namespace quarnel::bridge
