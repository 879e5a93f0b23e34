// Rules left to WFP on the packet path: a new flow's rule walk while the WFP
// enforcer is in step with the rule list, where half of the 200 rules are
// enforced by WFP filters and skipped after one table read each. The answers
// come from the table prepared once per rule-list snapshot, so the walk adds
// no allocation and no translation per packet.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "core/packet_filter.h"
#include "core/rule_match.h"
#include "core/wfp_left_rules.h"
#include "interception/wfp_enforcer.h"


namespace {

using namespace quarnel;

// Even rules: a concrete executable and a port (WFP enforces them); odd
// rules: a process glob (evaluated per packet). None matches the packets.
core::RuleList mixed_rules() {
  core::RuleList rules;
  for (int i = 0; i < 200; ++i) {
    config::UserRule r;
    r.id = "rule-" + std::to_string(i);
    r.active = true;
    r.rule_type = config::RuleAction::Block;
    if (i % 2 == 0) {
      r.process_path = "C:\\Apps\\app" + std::to_string(i) + ".exe";
      r.dst_port = config::PortRange{static_cast<std::uint16_t>(1000 + i), static_cast<std::uint16_t>(1000 + i)};
    } else {
      r.process_path = "*\\app" + std::to_string(i) + ".exe";
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

core::PacketContext ctx(std::uint32_t n) {
  core::PacketContext c;
  c.src.ip = config::IpAddress::v4(10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                    static_cast<std::uint8_t>(n));
  c.src.port = static_cast<std::uint16_t>(40000 + (n & 0xFF));
  c.dst.ip = config::IpAddress::v4(93, 184, 216, 34);
  c.dst.port = 443;
  c.protocol = config::Protocol::Tcp;
  c.direction = config::Direction::Outbound;
  c.process_path = "C:\\Program Files\\Browser\\browser.exe";
  c.ip_version = 4;
  return c;
}

struct InSync {
  std::shared_ptr<core::EngineRuleList> rules = std::make_shared<core::EngineRuleList>(mixed_rules());
  core::EnforcerState enforcer;
  std::shared_ptr<core::WfpLeftRules> left = interception::make_wfp_left_rules();
  InSync() {
    const auto snap = rules->load();
    left->prepare(snap);
    enforcer.wfp_synced_rules = snap.get();
    enforcer.wfp_synced_generation = 0;
    enforcer.wfp_enforcing = true;
  }
};

// The walk alone: one table read per rule, rule_matches for the rest.
void BM_RuleWalkWithLeftRules(benchmark::State& state) {
  InSync s;
  const auto snap = s.rules->load();
  const auto c = ctx(1);
  core::PayloadPatternCache patterns;
  const std::uint64_t allocs_before = bench::allocation_count();
  for (auto _ : state) {
    int matched = 0;
    for (const auto& r : *snap) {
      if (s.left->left_to_wfp(r)) continue;
      matched += core::rule_matches(r, c, 1'700'000'000, patterns) ? 1 : 0;
    }
    benchmark::DoNotOptimize(matched);
  }
  state.counters["allocs/walk"] =
      benchmark::Counter(static_cast<double>(bench::allocation_count() - allocs_before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RuleWalkWithLeftRules);

// New flows through evaluate_packet with the predicate attached and in sync.
void BM_EvaluateNewFlowInSync(benchmark::State& state) {
  static InSync s;
  static core::PacketFilter filter(8, s.rules, std::nullopt, s.enforcer);
  static const bool attached = (interception::attach_wfp_left_rules(filter, s.left), true);
  (void)attached;
  static std::atomic<std::uint32_t> next_block{1};
  const std::uint32_t base = next_block.fetch_add(1) << 20;
  const std::uint64_t translations = s.left->translations();
  std::uint32_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(core::evaluate_packet(filter, ctx(base + n++)));
  if (s.left->translations() != translations) state.SkipWithError("rules were translated per packet");
}
BENCHMARK(BM_EvaluateNewFlowInSync)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
