// PacketFilter: the engine's decision point and its sharded flow table.
//
// For every packet the pump hands over a completed PacketContext and gets a
// Verdict. One FlowEntry per flow caches the decision, so only a flow's first
// packet, and later packets that bring facts the flow lacked (SNI, domain,
// process, classification, payload), go through the rules; every other
// packet costs one hash, one shard read lock, one or two map probes and
// three atomic updates. Evaluation runs with no shard lock held and tries,
// in order, the application profiles, the global rules and the
// bypass-prevention checks; in ask-to-connect mode an undecided flow is held
// (dropped) until the operator answers.
//
// Lock rules: no code holds two shard locks; the held-flow mutex may be taken
// under a shard's write lock, never the reverse. Monitor events are sent with
// a non-blocking send (even under the write lock): what does not fit is
// dropped and counted, the packet path never waits for the desktop.
//
// A reply packet's key reversed is looked up in the shard that reversed key
// hashes to, so both directions of a connection share one entry whatever the
// shard count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/cancel.h"
#include "common/channel.h"
#include "common/clock.h"
#include "common/sharded_map.h"
#include "config/app_profile.h"
#include "config/user_rule.h"
#include "core/enforcer_state.h"
#include "core/flow_model.h"
#include "core/packet_key.h"
#include "core/poison_lock.h"

namespace quarnel::core {

using config::AppProfile;
using config::UserRule;
using RuleList = std::vector<UserRule>;
using ProfileList = std::vector<AppProfile>;

// A shared list replaced whole by an atomic swap. A loaded snapshot stays
// valid while held; its identity (the list's address) differs from the one
// it replaced, since the new list exists before the old one is released.
template <typename List>
class SwappableList {
 public:
  SwappableList() : ptr_(std::make_shared<const List>()) {}
  explicit SwappableList(List list) : ptr_(std::make_shared<const List>(std::move(list))) {}

  std::shared_ptr<const List> load() const { return ptr_.load(std::memory_order_acquire); }
  void store(List list) { ptr_.store(std::make_shared<const List>(std::move(list)), std::memory_order_release); }
  void store(std::shared_ptr<const List> list) { ptr_.store(std::move(list), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const List>> ptr_;
};

// The engine rule list, sorted by ascending priority, shared by the packet
// path and the WFP enforcer.
using EngineRuleList = SwappableList<RuleList>;

// Deep copy, element by element.
RuleList clone_rule_list(const RuleList& rules);

// Bound of the monitor channel of FlowEvents towards the desktop's bridge.
inline constexpr std::size_t kMonitorChannelCapacity = 16'384;

inline std::pair<common::Sender<FlowEvent>, common::Receiver<FlowEvent>> make_monitor_channel() {
  return common::make_channel<FlowEvent>(kMonitorChannelCapacity);
}

inline constexpr std::size_t kShardEvictAbove = 24'999;  // eviction runs at 25,000 entries
inline constexpr std::size_t kShardEvictBatch = 2'500;
inline constexpr std::size_t kTopFlowsInSnapshot = 50;

struct HeldFlow {
  std::uint64_t prompt_id = 0;
  std::int64_t held_at_ns = 0;  // wall clock
};

struct HeldFlows {
  std::unordered_map<FlowKey, HeldFlow> by_key;
  std::unordered_map<std::uint64_t, FlowKey> by_id;
  std::uint64_t next_id = 0;
};

std::optional<HeldFlow> take_held_flow(HeldFlows& held, const FlowKey& key);
std::optional<FlowKey> take_held_flow_by_id(HeldFlows& held, std::uint64_t prompt_id);

using FlowMap = std::unordered_map<FlowKey, FlowEntry, FlowKeyHash, FlowKeyEq>;
using FlowShard = PoisonSharedMutex<FlowMap>;

// Which global rules WFP enforces itself while it is in sync with the rule
// list (a rule that becomes a WFP filter or a geographic filter set). Given
// by the WFP translation; without one, every rule is evaluated per packet.
using WfpEnforceablePredicate = std::function<bool(const UserRule&)>;

class PacketFilter {
 public:
  // `shard_count` 0 is taken as 1.
  PacketFilter(std::size_t shard_count, std::shared_ptr<EngineRuleList> rules,
               std::optional<common::Sender<FlowEvent>> monitor, EnforcerState& enforcer = enforcer_state(),
               std::shared_ptr<const common::Clock> clock = common::system_clock());

  PacketFilter(const PacketFilter&) = delete;
  PacketFilter& operator=(const PacketFilter&) = delete;

  std::size_t shard_count() const noexcept { return shards_.size(); }
  FlowShard& shard(std::size_t i) { return shards_[i]; }

  // Global rules (shared with the WFP enforcer) and application profiles.
  std::shared_ptr<EngineRuleList> rules;
  SwappableList<ProfileList> profiles;

  common::ShardedMap<std::string, std::uint64_t> hit_counts;
  // Per rule id: current second in the high 32 bits, count in the low 32.
  common::ShardedMap<std::string, std::uint64_t> rate_windows;
  std::atomic<std::uint64_t> events_dropped{0};
  std::atomic<std::uint64_t> flows_evicted{0};
  std::optional<common::Sender<FlowEvent>> monitor;
  PoisonMutex<HeldFlows> held;
  std::atomic<bool> prompt_mode{false};

  EnforcerState& enforcer;
  std::shared_ptr<const common::Clock> clock;

  // Set once by the WFP translation at start-up, before packets flow.
  void set_wfp_enforceable(WfpEnforceablePredicate predicate) { wfp_enforceable_ = std::move(predicate); }
  const WfpEnforceablePredicate& wfp_enforceable() const { return wfp_enforceable_; }

  std::uint64_t hit_count(const std::string& rule_id) const { return hit_counts.get(rule_id).value_or(0); }
  // Entries over all shards (each shard read in turn).
  std::size_t flow_count() const;

 private:
  std::vector<FlowShard> shards_;
  WfpEnforceablePredicate wfp_enforceable_;
};

// The shard count of the engine section: the configured value, or the number
// of logical processors when that is 0.
std::size_t resolve_shard_count(std::uint64_t configured);

std::size_t flow_shard_index(const PacketFilter& filter, const FlowKey& key) noexcept;
std::size_t flow_shard_index(const PacketFilter& filter, const HashedFlowKey& key) noexcept;

// The verdict for one packet. Never fails.
Verdict evaluate_packet(PacketFilter& filter, const PacketContext& ctx);

// Removes the entry stored under exactly `key` (not its reverse); a poisoned
// shard is left alone.
void flow_table_remove(PacketFilter& filter, const FlowKey& key);

// Forgets every held flow and removes each from the flow table, so its next
// packet meets the current rules.
void release_held_flows(PacketFilter& filter);

// One pass of the pruner: removes flows idle for more than `flow_timeout_secs`
// and announces each as Closed. Returns the number removed.
std::size_t prune_filter_shards(PacketFilter& filter, std::uint64_t flow_timeout_secs);

// One pass of the flow-snapshot task: Updated events for the 50 flows with
// the most bytes, largest first. Returns the number of events offered.
std::size_t publish_flow_snapshot(PacketFilter& filter);

// Periodic runners for a dedicated thread: one pass every `period` until
// `cancel` fires.
void run_filter_shard_pruner(PacketFilter& filter, std::uint64_t flow_timeout_secs,
                             std::chrono::milliseconds period, const common::CancellationToken& cancel);
void run_flow_snapshot_task(PacketFilter& filter, std::chrono::milliseconds period,
                            const common::CancellationToken& cancel);

}  // namespace quarnel::core
