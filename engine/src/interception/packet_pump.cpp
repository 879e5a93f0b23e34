#include "interception/packet_pump.h"

#include "common/hash_mix.h"
#include "common/log.h"
#include "core/address.h"
#include "core/rule_match.h"
#include "core/text_match.h"
#include "interception/windivert_recv.h"

namespace quarnel::interception {

using core::Verdict;

namespace {

std::int64_t unix_secs(const core::PacketFilter& engine) { return engine.clock->wall_ns() / 1'000'000'000; }

ShapingChoice shaping_of(const config::UserRule& r) {
  if (r.rule_type == config::RuleAction::Allow && r.shape_rate_bps) return std::make_pair(r.id, *r.shape_rate_bps);
  return std::nullopt;
}

}  // namespace

PumpContext make_pump_context(std::shared_ptr<core::PacketFilter> engine, const config::PumpSettings& settings,
                              std::shared_ptr<const common::Clock> clock) {
  PumpContext pump;
  pump.engine = std::move(engine);
  pump.channel_capacity = settings.channel_capacity;
  pump.log_accepted = settings.log_accepted;
  pump.log_blocked = settings.log_blocked;
  pump.clock = std::move(clock);
  return pump;
}

bool any_shaping_rule(const core::PacketFilter& engine) { return engine.compiled().any_shaping; }

ShapingChoice shaping_rule_for_packet(const core::PacketFilter& engine, const core::PacketContext& ctx) {
  const std::int64_t now = unix_secs(engine);
  const core::CompiledRules& c = engine.compiled();
  if (ctx.process_path) {
    for (const auto& p : *c.profiles) {
      if (!p.active || !core::glob_match(p.exe_glob, *ctx.process_path)) continue;
      for (const auto& r : p.rules)
        if (core::rule_matches(r, ctx, now, engine.payload_patterns)) return shaping_of(r);
      return std::nullopt;
    }
  }
  // The first matching global rule, found through the rule index.
  const auto& rules = *c.rules;
  const std::size_t hit = c.index.first(
      ctx, [&](std::size_t i) { return core::rule_matches(rules[i], ctx, now, engine.payload_patterns); });
  return hit == core::RuleIndex::npos ? std::nullopt : shaping_of(rules[hit]);
}

void apply_bogon_flags_and_direction(core::PacketContext& ctx) {
  ctx.src_is_bogon = core::is_bogon(ctx.src.ip);
  ctx.dst_is_bogon = core::is_bogon(ctx.dst.ip);
  if (ctx.direction != config::Direction::Unknown) return;
  if (ctx.src_is_bogon && !ctx.dst_is_bogon) ctx.direction = config::Direction::Outbound;
  if (!ctx.src_is_bogon && ctx.dst_is_bogon) ctx.direction = config::Direction::Inbound;
}

bool reply_wake_due(std::size_t unannounced, std::chrono::nanoseconds oldest_waited, bool input_dry) noexcept {
  if (unannounced == 0) return false;
  return input_dry || unannounced >= kReplyWakeCount || oldest_waited >= kReplyWakeAge;
}

ShapingCache::ShapingCache() : index_(kShapingCacheLimit) { entries_.reserve(kShapingCacheLimit); }

std::uint32_t ShapingCache::tag_of(const core::FlowKey& key) noexcept {
  return static_cast<std::uint32_t>(common::mix64(core::flow_key_hash(key)));
}

const ShapingChoice* ShapingCache::find(const core::FlowKey& key) const noexcept {
  const std::uint32_t tag = tag_of(key);
  const std::size_t pos =
      index_.find(tag, [&](const common::TaggedSlot& s) { return s.tag == tag && entries_[s.entry - 1].key == key; });
  return pos == decltype(index_)::npos ? nullptr : &entries_[index_.at(pos).entry - 1].choice;
}

std::pair<const ShapingChoice*, bool> ShapingCache::emplace(const core::FlowKey& key, ShapingChoice choice) {
  if (const ShapingChoice* kept = find(key)) return {kept, false};
  entries_.push_back(Entry{key, std::move(choice)});
  index_.insert(common::TaggedSlot{tag_of(key), static_cast<std::uint32_t>(entries_.size())});
  return {&entries_.back().choice, true};
}

void ShapingCache::clear() noexcept {
  entries_.clear();
  index_.clear();
}

PumpOutcome pump_process_packet(const PumpContext& pump, PumpState& state, PumpPacket& packet) {
  complete_context(packet);
  core::PacketContext& ctx = packet.ctx;
  if (pump.enrichment) pump.enrichment(packet.data, ctx);
  apply_bogon_flags_and_direction(ctx);

  PumpOutcome out;
  out.verdict = core::evaluate_packet(*pump.engine, ctx);
  if (out.verdict != Verdict::Accept) return out;

  const core::FlowKey key = ctx.key();
  const ShapingChoice* choice = nullptr;
  if (!state.shaping_cache.empty()) choice = state.shaping_cache.find(key);
  if (!choice) {
    ++state.shaping_lookups;
    ShapingChoice decided = any_shaping_rule(*pump.engine) ? shaping_rule_for_packet(*pump.engine, ctx) : std::nullopt;
    if (state.shaping_cache.size() >= kShapingCacheLimit) state.shaping_cache.clear();
    choice = state.shaping_cache.emplace(key, std::move(decided)).first;
  }
  if (!*choice) return out;

  const std::int64_t elapsed = pump.clock->mono_ns() - state.start_mono_ns;
  const ShapeDecision d = shape_packet(state.shaper, (*choice)->first, (*choice)->second,
                                       static_cast<std::uint64_t>(elapsed > 0 ? elapsed : 0), packet.data.size());
  if (d.kind == ShapeDecision::Kind::Delay) out.delay_ns = d.delay_ns;
  if (d.kind == ShapeDecision::Kind::Drop) out.verdict = Verdict::Drop;
  return out;
}

void run_pump_loop(const PumpContext& pump, std::unique_ptr<Interceptor> backend) {
  auto [back_ends, pump_ends] = make_pump_channels(pump.channel_capacity);
  raise_pipeline_thread();
  pump_ends.packets.set_wait_polls(handoff_polls());
  // Joined only after the packet channel has ended, that is once the back
  // end has returned and released its ends.
  std::jthread interceptor = run_interceptor_task(std::move(backend), std::move(back_ends));
  LOG_INFO(kPumpLogTarget, "PacketPump entering processing loop");

  PumpState state;
  state.start_mono_ns = pump.clock->mono_ns();
  const VerdictLogSwitches switches{pump.log_accepted, pump.log_blocked};

  // The pump owns the flow table while it runs: no shard lock per packet.
  // Other threads' work on the table (removals, pruning, snapshots) is
  // handed to it and run between two packets; a hand-over wakes it when it
  // waits for packets. Letting go (at the end, or when the loop fails) runs
  // what is still waiting.
  core::PacketFilter& table = *pump.engine;
  core::FlowTableOwner owner(table, [waker = pump_ends.packets.waker()] { waker.wake(); });

  // Packets are taken in batches of ready ring slots (one wake-up per
  // burst) and processed in their slots, strictly one at a time in delivery
  // order, each answered before the next is looked at. Handed-over table
  // work is looked at before every packet, so a packet taken after a
  // removal was handed over is judged without the removed entry.
  //
  // The replies are published as they are made; the back end is woken for
  // them as `reply_wake_due` says, and always before the pump may sleep or
  // turns to table work (which may take a while).
  using Clock = std::chrono::steady_clock;
  auto replies = pump_ends.verdicts.burst();
  std::size_t unannounced = 0;
  Clock::time_point first_unannounced{};
  auto announce = [&] {
    replies.flush();
    unannounced = 0;
  };
  auto announce_if_due = [&](bool input_dry) {
    if (unannounced == 0) return;
    // The age rule is for a back end that sleeps on the replies: one that is
    // awake reads them as they are published. While it is awake the clock
    // (a read per packet, about a tenth of a packet's work here) is not
    // looked at; a back end that settles down to sleep meanwhile is seen at
    // the next packet's look, or the dry input's, which always wakes it.
    if (!input_dry && unannounced < kReplyWakeCount && !pump_ends.verdicts.receiver_asleep()) return;
    if (reply_wake_due(unannounced, Clock::now() - first_unannounced, input_dry)) announce();
  };
  for (;;) {
    if (table.table_tasks_pending()) announce();
    table.serve_table_tasks();
    const std::size_t n = pump_ends.packets.recv_batch_with(
        kPumpBatch,
        [&](PumpPacket& packet) {
          if (table.table_tasks_pending()) announce();
          table.serve_table_tasks();
          const PumpOutcome out = pump_process_packet(pump, state, packet);
          pump_handle_verdict(out.delay_ns, out.verdict, packet, switches, replies);
          if (unannounced++ == 0)
            first_unannounced = Clock::now();
          else
            announce_if_due(false);
        },
        [&] { return table.table_tasks_pending(); });
    // Nothing ready: the next receive sleeps, so the back end hears of
    // every reply now. Whatever is ready now is still there at that receive
    // (this thread is the only reader), which then does not sleep.
    announce_if_due(!pump_ends.packets.ready());
    if (n == 0 && pump_ends.packets.is_finished()) break;
  }
  announce();
  LOG_WARN(kPumpLogTarget, "PacketPump exiting: packet channel closed");
}

}  // namespace quarnel::interception
