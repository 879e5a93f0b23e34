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
// While a packet pump runs, its thread owns the flow table (FlowTableOwner):
// it reads and changes the shards without taking their locks, and every
// other thread's work on the table (removals, pruning, snapshots, key lists,
// even an evaluation) is handed to it as a task, which it runs between two
// packets while the other thread waits. Without an owner (before the pump
// starts, after it ends, in tools and tests that evaluate from several
// threads) the shard locks guard the shards as before.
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
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/adaptive_shared_mutex.h"
#include "common/cancel.h"
#include "common/channel.h"
#include "common/clock.h"
#include "common/published.h"
#include "config/app_profile.h"
#include "config/user_rule.h"
#include "core/enforcer_state.h"
#include "core/age_order.h"
#include "core/flow_model.h"
#include "core/flow_map.h"
#include "core/packet_key.h"
#include "common/poison_lock.h"
#include "core/rule_index.h"
#include "core/rule_match.h"

namespace quarnel::core {

using config::AppProfile;
using config::UserRule;
using RuleList = std::vector<UserRule>;
using ProfileList = std::vector<AppProfile>;

// A shared list replaced whole by an atomic swap. A loaded snapshot stays
// valid while held; its identity (the list's address) differs from the one
// it replaced, since the new list exists before the old one is released.
// Hot paths read it through `read()`, which costs no lock and no shared
// write while the list is unchanged (see common/published.h).
template <typename List>
class SwappableList : public common::Published<List> {
 public:
  SwappableList() = default;
  explicit SwappableList(List list) : common::Published<List>(std::make_shared<const List>(std::move(list))) {}

  using common::Published<List>::store;
  void store(List list) { store(std::make_shared<const List>(std::move(list))); }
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
// An eviction round of kShardEvictBatch flows is spread over the inserts
// that follow: each removes at most this many, so no insert pauses for the
// whole batch, and the first insert of a round (into a full shard) always
// removes some, so a shard never holds more than kShardEvictAbove + 1.
inline constexpr std::size_t kShardEvictSlice = 32;
// How many entries seen since they were placed in the age order one slice
// may re-place before it stops for this insert (see core/age_order.h).
inline constexpr std::size_t kShardEvictReplaceBudget = 256;
// Removals per hold of a shard's write lock when pruning idle flows.
inline constexpr std::size_t kPruneSlice = 512;
inline constexpr std::size_t kTopFlowsInSnapshot = 50;

// How long a held flow waits for the operator's answer: the prompt's own
// countdown. An unanswered prompt lets the connection pass, so the engine
// gives up on the hold after the same time instead of dropping it for ever.
inline constexpr std::chrono::seconds kHeldFlowTimeout{20};
// The most flows held at once. Each hold costs its flow-table entry and a
// prompt; past the cap a new flow gets the rules' verdict at once instead of
// being held (counted in `HeldFlows::passed_over_cap`, said once in the log),
// so a burst of new connections cannot grow the table without bound.
inline constexpr std::size_t kHeldFlowsCap = 16'384;
// How many flows released without a block answer (the hold ran out, or the
// operator allowed them once) are remembered so that their next packet is
// judged by the rules and not held again. Twice the hold cap: one expiry
// pass releases at most every hold there is, so no pass forgets a key it
// released itself, and a key outlives at least one more full table of
// releases before it is forgotten.
inline constexpr std::size_t kReleasedFlowKeysCap = 2 * kHeldFlowsCap;

struct HeldFlow {
  std::uint64_t prompt_id = 0;
  std::int64_t held_at_ns = 0;    // wall clock
  std::int64_t held_mono_ns = 0;  // monotonic clock: the hold's age is measured on it
};

// Flows let go of after a hold. A key is used up by the one new entry it
// lets through (that entry then caches the rules' verdict); past the cap the
// oldest key is forgotten, and such a flow would only be held once more.
class ReleasedFlowKeys {
 public:
  void add(const FlowKey& key);
  // Removes `key` and says whether it was there.
  bool take(const FlowKey& key);
  bool contains(const FlowKey& key) const { return keys_.contains(key); }
  std::size_t size() const noexcept { return keys_.size(); }

 private:
  std::unordered_map<FlowKey, std::uint64_t> keys_;  // key -> the stamp of its newest add
  std::deque<std::pair<FlowKey, std::uint64_t>> order_;  // adds, oldest first
  std::uint64_t next_stamp_ = 0;
};

struct HeldFlows {
  std::unordered_map<FlowKey, HeldFlow> by_key;
  std::unordered_map<std::uint64_t, FlowKey> by_id;
  std::uint64_t next_id = 0;
  std::chrono::nanoseconds timeout = kHeldFlowTimeout;
  ReleasedFlowKeys released;
  // The most holds at once; the table's own setting so a test can lower it.
  std::size_t cap = kHeldFlowsCap;
  // New flows that were not held because the table was full.
  std::uint64_t passed_over_cap = 0;
};

std::optional<HeldFlow> take_held_flow(HeldFlows& held, const FlowKey& key);
std::optional<FlowKey> take_held_flow_by_id(HeldFlows& held, std::uint64_t prompt_id);

using FlowShard = common::PoisonSharedMutex<FlowMap, common::AdaptiveSharedMutex>;

using FlowAgeOrder = AgeOrder<FlowMap::value_type>;

// Which keys a shard may hold, by counting the entries whose hash falls in
// each of 2^17 cells: a key whose cell counts 0 is surely absent, and the
// shard is neither locked nor probed for it. Each new flow probes for two
// absent keys (the key and its reverse) before it is inserted, and reply
// packets miss under their own key first; a cell is one byte of a 128 KiB
// array, and reading it writes nothing shared, where taking the shard's
// read lock writes the lock's word, a cache line every thread of the shard
// then fights over. Counted under the shard's write lock; read without any
// lock: a key inserted meanwhile may be reported absent, which is no
// different from probing just before that insert (the insert path probes
// again under the write lock). A cell that reaches 255 is never lowered
// again (it then only costs a probe).
class FlowPresence {
 public:
  static constexpr unsigned kBits = 17;
  FlowPresence() : cells_(std::make_unique<std::atomic<std::uint8_t>[]>(std::size_t{1} << kBits)) {}
  bool may_hold(std::uint64_t hash) const noexcept { return cells_[cell(hash)].load(std::memory_order_relaxed) != 0; }
  // Only under the shard's write lock (a load and a store, not an atomic
  // increment: writers never race).
  void add(std::uint64_t hash) noexcept {
    auto& c = cells_[cell(hash)];
    const std::uint8_t v = c.load(std::memory_order_relaxed);
    if (v != 0xFF) c.store(static_cast<std::uint8_t>(v + 1), std::memory_order_relaxed);
  }
  void remove(std::uint64_t hash) noexcept {
    auto& c = cells_[cell(hash)];
    const std::uint8_t v = c.load(std::memory_order_relaxed);
    if (v != 0xFF && v != 0) c.store(static_cast<std::uint8_t>(v - 1), std::memory_order_relaxed);
  }

 private:
  // The top bits: the low ones pick the shard, the high half's low bits the
  // map's home slot.
  static std::size_t cell(std::uint64_t hash) noexcept { return static_cast<std::size_t>(hash >> (64 - kBits)); }
  std::unique_ptr<std::atomic<std::uint8_t>[]> cells_;
};

// One shard with its entries' age order and presence counts, and the
// eviction round in progress. These are changed only under the shard's write
// lock; entries leave the map only through the filter's functions, which
// take them out of the age order and counts too. The map's index is made at
// once for the shard's bound: no insert rebuilds it under the lock. The age
// order grows to the bound and keeps its capacity.
//
// While the table has an owner, `owned` is set and the owner changes the
// shard without its lock; `owned` itself only changes under the write lock,
// so a thread that finds it set under the lock hands its work over instead.
struct alignas(64) FlowShardSlot {
  FlowShard shard{std::in_place, kShardEvictAbove + 1};
  // The map inside `shard`, for the owner (its address never changes).
  FlowMap* const map = &*shard.write();
  FlowAgeOrder ages;
  FlowPresence presence;
  std::size_t evict_left = 0;  // removals still due in the current round
  bool owned = false;
  // The map's entry count, stored by whoever changes the map: read by
  // anyone without a lock.
  std::atomic<std::size_t> size{0};
};

class PacketFilter;

// Work on the flow table that a thread hands to the table's owner. The
// handing thread keeps the task (on its stack) and waits until it is done.
class FlowTableTask {
 public:
  // `as_owner`: run by the owning thread, which takes no shard lock; false
  // when the owner let go of the table before it came to the task (the task
  // then works under the shard locks).
  virtual void run(PacketFilter& filter, bool as_owner) = 0;

  // Marks the task done and wakes its waiter; the task is not touched after.
  void finish() noexcept;
  // Waits until finish() was called; an exception the task's run ended by
  // is thrown here, on the thread that handed the work over.
  void wait();

 protected:
  FlowTableTask() = default;
  virtual ~FlowTableTask() = default;

 private:
  friend class PacketFilter;
  FlowTableTask* next_ = nullptr;
  std::exception_ptr error_;
  std::atomic<std::uint32_t> done_{0};
};

// Which global rules WFP enforces itself while it is in sync with the rule
// list (a rule that becomes a WFP filter or a geographic filter set). Given
// by the WFP translation; without one, every rule is evaluated per packet.
using WfpEnforceablePredicate = std::function<bool(const UserRule&)>;

// How often a rule decided an evaluation, and its rate window: the current
// second in the high 32 bits, the count in that second in the low 32. One
// pair per rule id, kept across rule-list swaps (a rule keeps its count when
// the list is replaced) and reached from the compiled list without a lookup.
struct alignas(64) RuleCounters {
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> rate_window{0};
};

// The rule and profile lists as evaluation uses them: the lists themselves,
// the index of the global rules, and each rule's counters, built once per
// swap of either list and never changed afterwards.
struct CompiledRules {
  std::uint64_t rules_version = ~std::uint64_t{0};
  std::uint64_t profiles_version = ~std::uint64_t{0};
  std::shared_ptr<const RuleList> rules = std::make_shared<const RuleList>();
  RuleIndex index;
  std::vector<std::shared_ptr<RuleCounters>> rule_counters;
  std::shared_ptr<const ProfileList> profiles = std::make_shared<const ProfileList>();
  std::vector<std::vector<std::shared_ptr<RuleCounters>>> profile_counters;
  // Some global rule, or some rule of an active profile, has a shaping rate
  // (whatever its action or active flag).
  bool any_shaping = false;
};

class PacketFilter {
 public:
  // `shard_count` 0 is taken as 1. The enforcer state is the engine's own
  // (there is deliberately no default: a process-wide one would join the
  // allow-lists and sync states of every filter in the process).
  PacketFilter(std::size_t shard_count, std::shared_ptr<EngineRuleList> rules,
               std::optional<common::Sender<FlowEvent>> monitor, EnforcerState& enforcer,
               std::shared_ptr<const common::Clock> clock = common::system_clock());

  PacketFilter(const PacketFilter&) = delete;
  PacketFilter& operator=(const PacketFilter&) = delete;

  std::size_t shard_count() const noexcept { return shard_count_; }
  // A shard's map, for reading; entries are removed only through the
  // functions below, which keep the shard's age order.
  FlowShard& shard(std::size_t i) { return shards_[i].shard; }

  // Global rules (shared with the WFP enforcer) and application profiles.
  // Either may be stored directly; the index and counters are then rebuilt
  // by the first evaluation that sees the new list. swap_rules and
  // swap_profiles rebuild at once, so no packet pays for it.
  std::shared_ptr<EngineRuleList> rules;
  SwappableList<ProfileList> profiles;
  void swap_rules(RuleList list);
  void swap_profiles(ProfileList list);

  // Each on a cache line of its own: packet threads add to them while
  // others read the fields around them.
  alignas(64) std::atomic<std::uint64_t> events_dropped{0};
  alignas(64) std::atomic<std::uint64_t> flows_evicted{0};
  alignas(64) std::atomic<bool> prompt_mode{false};
  std::optional<common::Sender<FlowEvent>> monitor;
  common::PoisonMutex<HeldFlows> held;
  // This engine's compiled payload patterns (safe for concurrent use).
  mutable PayloadPatternCache payload_patterns;

  EnforcerState& enforcer;
  std::shared_ptr<const common::Clock> clock;

  // Set once by the WFP translation at start-up, before packets flow.
  void set_wfp_enforceable(WfpEnforceablePredicate predicate) { wfp_enforceable_ = std::move(predicate); }
  const WfpEnforceablePredicate& wfp_enforceable() const { return wfp_enforceable_; }

  // How often the rule with this id decided an evaluation (0 for an id never seen).
  std::uint64_t hit_count(const std::string& rule_id) const;
  // Every counted rule id with its count, in no particular order.
  std::vector<std::pair<std::string, std::uint64_t>> hit_counts() const;
  // Entries over all shards (each shard's count as its last change left it;
  // no lock taken).
  std::size_t flow_count() const;

  // The compiled lists for the current rules and profiles, rebuilt when
  // either was swapped. The reference is valid for the calling thread's
  // current evaluation (see common/published.h).
  const CompiledRules& compiled() const;

  // Shard `i` with its age order, for the table's own functions.
  FlowShardSlot& shard_slot(std::size_t i) { return shards_[i]; }

  // Whether the calling thread owns the flow table.
  bool owned_here() const noexcept;
  // Whether tasks wait for the owner (one atomic load, read on every packet).
  bool table_tasks_pending() const noexcept { return tasks_.load(std::memory_order_relaxed) != nullptr; }
  // The owner runs every task handed over so far, oldest first. Returns
  // how many ran.
  std::size_t serve_table_tasks();
  // Hands `task` to the owner. Only while the caller holds the lock of a
  // shard whose `owned` it found set: the owner cannot let go of that shard
  // (and so cannot have drained its tasks for the last time) meanwhile.
  void post_table_task(FlowTableTask& task);

 private:
  friend class FlowTableOwner;
  const CompiledRules& recompile() const;
  // Runs every task still handed over as a non-owner (after letting go).
  void drain_table_tasks_unowned();

  std::size_t shard_count_;
  std::unique_ptr<FlowShardSlot[]> shards_;
  WfpEnforceablePredicate wfp_enforceable_;
  mutable common::Published<CompiledRules> compiled_;
  // One rebuild at a time; guards counters_ (never taken by an evaluation
  // that finds the compiled lists current).
  mutable std::mutex compile_mu_;
  mutable std::unordered_map<std::string, std::shared_ptr<RuleCounters>> counters_;

  // The owning thread's token (null: no owner), the tasks handed to it
  // (newest first) and how to wake it when it waits for packets.
  std::atomic<const void*> owner_{nullptr};
  alignas(64) std::atomic<FlowTableTask*> tasks_{nullptr};
  std::function<void()> wake_owner_;
};

// The calling thread's ownership of a filter's flow table, from construction
// to destruction. Taking it waits for each shard's current lock holders; the
// owner then serves handed-over tasks between packets (serve_table_tasks)
// and must be woken by `wake` when it sleeps. Letting go returns the shards
// to their locks and runs, under them, every task handed over before the
// owner could come to it, so no removal, prune or snapshot ordered while the
// owner ran is lost. One owner at a time: a second throws std::logic_error.
class FlowTableOwner {
 public:
  FlowTableOwner(PacketFilter& filter, std::function<void()> wake);
  ~FlowTableOwner();
  FlowTableOwner(const FlowTableOwner&) = delete;
  FlowTableOwner& operator=(const FlowTableOwner&) = delete;

 private:
  PacketFilter& filter_;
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

// The operator's answer to one held flow.
enum class HeldFlowAnswer : std::uint8_t {
  // Let it go: the flow leaves the held maps and the flow table, and its next
  // packet is judged by the rules without being held again.
  Allow,
  // Keep it dropped: the flow leaves the held maps but keeps its cached Drop
  // for the rest of its life; no expiry releases it and it is not announced
  // again.
  Block,
};

// Answers the flow held under exactly `key`; false (nothing changed) when no
// flow is held under it or the held-flow table is poisoned.
bool resolve_held_flow(PacketFilter& filter, const FlowKey& key, HeldFlowAnswer answer);

// One pass of the hold expiry: every flow held for the table's time-out or
// longer (monotonic clock) leaves both held maps and the flow table, and its
// next packet is judged by the rules without being held again. Returns the
// number released; 0 when the table is poisoned (the pass is skipped).
std::size_t expire_held_flows(PacketFilter& filter);

// One pass of the pruner: removes flows idle for more than `flow_timeout_secs`
// and announces each as Closed. Returns the number removed.
std::size_t prune_filter_shards(PacketFilter& filter, std::uint64_t flow_timeout_secs);

// One pass of the flow-snapshot task: Updated events for the 50 flows with
// the most bytes, largest first. Returns the number of events offered.
std::size_t publish_flow_snapshot(PacketFilter& filter);

// The keys of every flow, shard by shard; a poisoned shard's are left out.
std::vector<FlowKey> flow_keys(PacketFilter& filter);

}  // namespace quarnel::core
