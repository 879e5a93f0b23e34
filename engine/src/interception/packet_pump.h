// The packet pump: the one loop every captured packet passes through.
//
// The loop opens the channel pair, starts the chosen capture back end on its
// own thread and then takes packets strictly one at a time, in delivery
// order: it completes the packet's context (the enrichment and analysis
// steps), sets the bogon flags and infers a missing direction from them, asks
// the PacketFilter for a verdict, shapes accepted traffic and answers the
// back end. Every received packet gets exactly one reply attempt, and the
// pump never waits on the verdict channel.
//
// The shaping decision is taken once per flow and cached, so the rule lists
// are not searched again while the flow's entry survives; the cache is
// bounded by emptying it whole. The PacketFilter guards its own state (rule
// lists are swapped atomically), so the pump needs no engine-wide lock
// around evaluation or the shaping lookup; while the loop runs the pump owns
// the flow table (core::FlowTableOwner) and takes no shard lock at all,
// running other threads' table work between packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/linear_probe.h"
#include "config/config_sections.h"
#include "core/flow_model.h"
#include "core/packet_filter.h"
#include "core/packet_key.h"
#include "interception/pump_channels.h"
#include "interception/traffic_shaper.h"
#include "interception/verdict_handling.h"

namespace quarnel::interception {

// The enrichment and analysis steps (process, domain, provenance, fragment
// reassembly, header fields, application protocol, stream reassembly, scan
// tracking) run on the packet bytes and complete the context; the start-up
// plugs them in with make_packet_enrichment (interception/packet_enrichment.h).
// Without one the context goes on to evaluation as the back end prepared it.
using PacketEnrichment = std::function<void(std::span<const std::uint8_t> data, core::PacketContext& ctx)>;

// What the pump reads, built once at start.
struct PumpContext {
  std::shared_ptr<core::PacketFilter> engine;
  std::uint64_t channel_capacity = 4096;
  bool log_accepted = false;
  bool log_blocked = true;
  std::shared_ptr<const common::Clock> clock = common::system_clock();
  PacketEnrichment enrichment;  // make_packet_enrichment; empty: none
};

// The pump's record from the engine and the pump section of the configuration.
PumpContext make_pump_context(std::shared_ptr<core::PacketFilter> engine, const config::PumpSettings& settings,
                              std::shared_ptr<const common::Clock> clock = common::system_clock());

// A flow's shaping decision: the deciding rule's id and rate, or nothing
// when the flow is not shaped.
using ShapingChoice = std::optional<std::pair<std::string, std::uint64_t>>;

inline constexpr std::size_t kShapingCacheLimit = 8'192;

// Most packets the loop takes from the packet channel at once.
inline constexpr std::size_t kPumpBatch = 64;

// When the pump wakes the back end for the replies it has published since it
// last did. Each reply is readable at once; only the wake-up (a system call
// for the pump, a context switch for the back end, which cost more than a
// packet's work) waits. The back end is woken:
// - when the pump's input has run dry: it is about to sleep, and the back end
//   must not sleep on replies nobody will announce;
// - when the oldest reply not yet announced has waited kReplyWakeAge, as
//   seen after each packet: replies made before a slow packet (a new flow's
//   rules, its analysis) wait for that packet's work, never for a run of
//   them;
// - when kReplyWakeCount replies are waiting: the back end settles them and
//   takes in the next captures while the pump goes on.
// A back end that is awake sees the replies without any of this: a wake-up
// costs a system call only when it sleeps, and the loop looks at the age
// (a clock read) only while it does. Waking it every 16 replies, as
// before, woke it six times for a burst of a hundred packets at 1M packets/s.
inline constexpr std::chrono::nanoseconds kReplyWakeAge = std::chrono::microseconds(50);
inline constexpr std::size_t kReplyWakeCount = 128;

// Whether the pump wakes the back end now, with `unannounced` replies
// published since it last did, the oldest of them `oldest_waited` ago, and
// `input_dry` when no packet is ready for the pump.
bool reply_wake_due(std::size_t unannounced, std::chrono::nanoseconds oldest_waited, bool input_dry) noexcept;

// Shaping decisions by flow, taken at each flow's first accepted packet.
// Every new flow adds one, so the cache is made at once for its bound: the
// decisions in one array, found through an index of their keys' hashes
// (common/linear_probe.h), where a hash map allocated a node per flow.
// Emptied whole; the memory stays.
class ShapingCache {
 public:
  ShapingCache();

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  // The decision kept for `key`, or null.
  const ShapingChoice* find(const core::FlowKey& key) const noexcept;
  // Keeps `choice` for `key` unless it has one already; the kept decision,
  // and whether it was added. Pointers stay valid until the cache is
  // emptied or grows past kShapingCacheLimit.
  std::pair<const ShapingChoice*, bool> emplace(const core::FlowKey& key, ShapingChoice choice);
  void clear() noexcept;

 private:
  struct Entry {
    core::FlowKey key;
    ShapingChoice choice;
  };
  // The index slot's tag: 32 bits of the key's hash.
  static std::uint32_t tag_of(const core::FlowKey& key) noexcept;

  std::vector<Entry> entries_;
  common::TaggedProbeIndex index_;
};

// Pump-local state: lives as long as the loop.
struct PumpState {
  TrafficShaper shaper;
  ShapingCache shaping_cache;
  std::int64_t start_mono_ns = 0;
  std::uint64_t shaping_lookups = 0;  // rule-list searches for shaping (cache misses)
};

// True when a global rule, or a rule of an active profile, has a shaping rate.
bool any_shaping_rule(const core::PacketFilter& engine);

// The deciding rule for shaping: the first matching rule of the first active
// profile whose glob matches the process path, or of the global list when
// there is no path or no profile matches. A shaping Allow rule gives its id
// and rate; anything else gives nothing.
ShapingChoice shaping_rule_for_packet(const core::PacketFilter& engine, const core::PacketContext& ctx);

// Bogon flags for both ends, then Outbound/Inbound for an Unknown direction
// when exactly one end is a bogon.
void apply_bogon_flags_and_direction(core::PacketContext& ctx);

struct PumpOutcome {
  core::Verdict verdict = core::Verdict::Accept;
  std::uint64_t delay_ns = 0;
};

// Everything the pump does with one received packet before it answers:
// makes the context from the back end's facts when it left it to the pump
// (complete_context), completes it (process, domain, provenance and analysis fields),
// sets the bogon flags and infers a missing direction, asks the PacketFilter
// for a verdict and, for accepted traffic, takes the flow's shaping delay.
// The reply is left to the caller.
PumpOutcome pump_process_packet(const PumpContext& pump, PumpState& state, PumpPacket& packet);

// Runs the loop until the packet channel has ended: starts the back end,
// answers every packet, then logs "PacketPump exiting: packet channel closed".
void run_pump_loop(const PumpContext& pump, std::unique_ptr<Interceptor> backend);

}  // namespace quarnel::interception
