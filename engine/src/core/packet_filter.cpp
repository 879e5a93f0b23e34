#include "core/packet_filter.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

#include "common/log.h"
#include "common/ring_channel.h"
#include "core/address.h"
#include "core/bypass_rule.h"
#include "core/rule_match.h"
#include "common/utf8.h"
#include "core/text_match.h"

namespace quarnel::core {

namespace {

constexpr std::string_view kLog = "quarnel_engine::core";

// Public DNS-over-HTTPS service names (lower case, no trailing dot).
constexpr std::array<std::string_view, 15> kResolverHosts = {
    "cloudflare-dns.com",     "mozilla.cloudflare-dns.com", "security.cloudflare-dns.com",
    "family.cloudflare-dns.com", "one.one.one.one",        "dns.google",
    "dns.google.com",         "dns.quad9.net",              "dns9.quad9.net",
    "doh.opendns.com",        "doh.familyshield.opendns.com", "dns.adguard-dns.com",
    "doh.cleanbrowsing.org",  "dns.nextdns.io",             "dns.mullvad.net",
};

constexpr std::array<std::string_view, 16> kResolverAddressTexts = {
    "1.1.1.1",         "1.0.0.1",         "2606:4700:4700::1111", "2606:4700:4700::1001",
    "8.8.8.8",         "8.8.4.4",         "2001:4860:4860::8888", "2001:4860:4860::8844",
    "9.9.9.9",         "149.112.112.112", "2620:fe::fe",          "2620:fe::9",
    "208.67.222.222",  "208.67.220.220",  "94.140.14.14",         "94.140.15.15",
};

// The resolver addresses parsed once; comparing parsed values is the same as
// comparing canonical texts, without formatting per packet.
const std::vector<IpAddress>& resolver_addresses() {
  static const std::vector<IpAddress> parsed = [] {
    std::vector<IpAddress> out;
    for (auto t : kResolverAddressTexts) out.push_back(config::parse_ip_address(t).value());
    return out;
  }();
  return parsed;
}

// The deciding rule is named by a view into the compiled rules this thread
// read (valid until its next read of them) or a constant, and a profile's
// default action by its profile ("profile:<id>"): a text is made only when
// an entry keeps it.
struct Decision {
  Verdict verdict = Verdict::Accept;
  std::optional<std::string_view> matched_rule;
  const AppProfile* profile_default = nullptr;

  bool has_rule() const noexcept { return matched_rule || profile_default; }
};

std::optional<std::string> kept_rule_id(const Decision& d) {
  if (d.profile_default) return "profile:" + d.profile_default->id;
  if (!d.matched_rule) return std::nullopt;
  return std::string(*d.matched_rule);
}

std::uint64_t wall_ns(const PacketFilter& f) {
  const std::int64_t ns = f.clock->wall_ns();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Whether the packet brings provenance facts (signature, download mark,
// lineage) the entry was decided without. They are learnt off the packet
// path, so the first packets of a program's first connections go without
// them; the rules that ask for them could not match then.
bool brings_provenance(const FlowEntry& e, const PacketContext& ctx) {
  for (auto fact : {&FlowMetadata::code_signed, &FlowMetadata::suspicious_lineage, &FlowMetadata::from_internet})
    if ((ctx.meta.*fact).has_value() && !(e.meta.*fact).has_value()) return true;
  return false;
}

// Whether an accepted flow's packet brings something the entry lacks.
bool brings_news(const FlowEntry& e, const PacketContext& ctx) {
  if (brings_provenance(e, ctx)) return true;
  const FlowMetaTexts& have = e.meta.texts;
  const FlowMetaTexts& got = ctx.meta.texts;
  for (MetaText t : {MetaText::tls_sni, MetaText::http_host, MetaText::ja4, MetaText::ja4s})
    if (got.has(t) && !have.has(t)) return true;
  if (ctx.domain && !e.domain) return true;
  if (ctx.process_path && !e.process_path) return true;
  if (ctx.meta.l7_protocol && !e.meta.l7_protocol) return true;
  return ctx.payload && !e.payload_seen;
}

// Missing: no entry; Answered: the cached verdict stands; Reevaluate: the
// entry is known but the packet brings news; HandedOver: the table has an
// owner and the whole evaluation went to it.
enum class Probe { Missing, Answered, Reevaluate, HandedOver };

// What a new entry copies from the packet's context.
// The texts are shared with the context, so only the metadata is copied.
struct EntryTexts {
  common::SharedText process_path;
  common::SharedText user_name;
  common::SharedText domain;
  FlowMetadata meta;
};

// The calling thread's identity for table ownership: the address of a
// thread-local object, distinct for every live thread.
const void* this_thread_token() noexcept {
  thread_local const char token = 0;
  return &token;
}

// The owner changes a shard without its lock; when such a change ends by an
// exception the shard is marked poisoned, as a write guard would mark it.
class OwnerWriteScope {
 public:
  explicit OwnerWriteScope(FlowShardSlot& slot) : slot_(slot), exceptions_(std::uncaught_exceptions()) {}
  ~OwnerWriteScope() {
    if (std::uncaught_exceptions() > exceptions_) slot_.shard.poison();
  }
  OwnerWriteScope(const OwnerWriteScope&) = delete;
  OwnerWriteScope& operator=(const OwnerWriteScope&) = delete;

 private:
  FlowShardSlot& slot_;
  int exceptions_;
};

// A task that calls `fn(filter, as_owner)`; lives on the handing thread's
// stack while it waits.
template <typename Fn>
class CallTask final : public FlowTableTask {
 public:
  explicit CallTask(Fn& fn) : fn_(fn) {}
  void run(PacketFilter& filter, bool as_owner) override { fn_(filter, as_owner); }

 private:
  Fn& fn_;
};

// Runs `fn(map, slot, poisoned)` on shard `i` (the map const unless
// `Write`): directly on the table's owner, under the shard's lock while the
// table has no owner, and otherwise handed to the owner, waiting for it.
template <bool Write, typename Fn>
void with_shard(PacketFilter& f, std::size_t i, Fn&& fn) {
  FlowShardSlot& slot = f.shard_slot(i);
  auto as_owner = [&] {
    if constexpr (Write) {
      OwnerWriteScope scope(slot);
      fn(*slot.map, slot, slot.shard.is_poisoned());
    } else {
      fn(std::as_const(*slot.map), slot, slot.shard.is_poisoned());
    }
  };
  if (f.owned_here()) return as_owner();
  auto handed = [&](PacketFilter& filter, bool owner) {
    if (owner) return as_owner();
    with_shard<Write>(filter, i, fn);  // the owner let go: under the lock
  };
  CallTask task(handed);
  {
    auto guard = [&] {
      if constexpr (Write) return slot.shard.write();
      else return slot.shard.read();
    }();
    if (!slot.owned) return fn(*guard, slot, guard.poisoned());
    f.post_table_task(task);
  }
  task.wait();
}

// Counts a packet of a known flow. The owner is the only thread that sees
// the entry, so it updates the counters with plain loads and stores; under
// a shared read lock several threads may count one entry at once.
template <bool Owned>
void count_packet(const FlowEntry& e, std::uint64_t now, std::uint32_t payload_len) {
  if constexpr (Owned) {
    if (e.last_seen_ns.load(std::memory_order_relaxed) < now) e.last_seen_ns.store(now, std::memory_order_relaxed);
    e.packets.store(e.packets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (payload_len != 0)
      e.bytes.store(e.bytes.load(std::memory_order_relaxed) + payload_len, std::memory_order_relaxed);
  } else {
    e.touch(now);
    e.packets.fetch_add(1, std::memory_order_relaxed);
    if (payload_len != 0) e.bytes.fetch_add(payload_len, std::memory_order_relaxed);
  }
}

// Counts the packet on its entry and says whether the cached verdict answers it.
template <bool Owned>
Probe answer_from(const FlowEntry& e, const PacketContext& ctx, std::uint64_t now, Verdict& out) {
  count_packet<Owned>(e, now, ctx.payload_len);
  out = e.verdict;
  // A rule's refusal is reconsidered once the provenance facts come: an
  // allow rule for signed programs, say, could not match without them. A
  // flow held for the user's answer (no rule) stays held.
  if (e.verdict != Verdict::Accept)
    return e.matched_rule && brings_provenance(e, ctx) ? Probe::Reevaluate : Probe::Answered;
  return brings_news(e, ctx) ? Probe::Reevaluate : Probe::Answered;
}

// Looks `key` up in its shard under the read lock. When the shard turns out
// to be owned, `whole` (the entire evaluation) is handed to the owner.
Probe probe_shared(PacketFilter& f, const HashedFlowKey& key, const PacketContext& ctx, std::uint64_t now,
                   Verdict& out, FlowTableTask& whole) {
  const FlowShardSlot& slot = f.shard_slot(flow_shard_index(f, key));
  if (!slot.presence.may_hold(key.hash)) return Probe::Missing;
  auto guard = slot.shard.read();
  if (slot.owned) {
    f.post_table_task(whole);
    return Probe::HandedOver;
  }
  if (guard.poisoned()) LOG_ERROR(kLog, "filter shard read lock poisoned; recovering data");
  auto it = guard->find(key);
  if (it == guard->end()) return Probe::Missing;
  return answer_from<false>(it->second, ctx, now, out);
}

// The owner's lookup: no lock.
Probe probe_owned(PacketFilter& f, const HashedFlowKey& key, const PacketContext& ctx, std::uint64_t now,
                  Verdict& out) {
  const FlowShardSlot& slot = f.shard_slot(flow_shard_index(f, key));
  if (!slot.presence.may_hold(key.hash)) return Probe::Missing;
  if (slot.shard.is_poisoned()) LOG_ERROR(kLog, "filter shard read lock poisoned; recovering data");
  const FlowMap& map = *slot.map;
  auto it = map.find(key);
  if (it == map.end()) return Probe::Missing;
  return answer_from<true>(it->second, ctx, now, out);
}

// The per-rule allowance of new flows per calendar second, on the rule's
// own word (compare-and-swap loop).
bool rate_allows(RuleCounters& counters, std::uint32_t limit, std::uint32_t second) {
  std::uint64_t word = counters.rate_window.load(std::memory_order_relaxed);
  for (;;) {
    const auto cur_second = static_cast<std::uint32_t>(word >> 32);
    const auto count = static_cast<std::uint32_t>(word);
    std::uint64_t next = 0;
    if (cur_second == second) {
      if (count >= limit) return false;
      next = (std::uint64_t{second} << 32) | (count + 1);
    } else {
      next = (std::uint64_t{second} << 32) | 1u;
    }
    if (counters.rate_window.compare_exchange_weak(word, next, std::memory_order_relaxed)) return true;
  }
}

Decision apply_rule(RuleCounters& counters, const UserRule& rule, std::uint32_t second) {
  counters.hits.fetch_add(1, std::memory_order_relaxed);
  Decision d;
  d.matched_rule = rule.id;
  if (rule.rule_type == config::RuleAction::Block) {
    if (rule.rate_limit_pps)
      d.verdict = rate_allows(counters, *rule.rate_limit_pps, second) ? Verdict::Accept : Verdict::RateLimited;
    else
      d.verdict = Verdict::Block;
  }
  return d;
}

bool is_loopback(const IpAddress& a) {
  if (a.is_v4()) return a.bytes[0] == 127;
  return a.bytes == std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}

// The checks that keep browsers and apps from resolving around the local
// DNS protection: DNS over TLS/QUIC anywhere, DNS over HTTPS to known services.
Decision bypass_prevention(PacketFilter& f, const PacketContext& ctx) {
  Decision accept;
  if (!f.enforcer.bypass_prevention_enabled.load(std::memory_order_relaxed)) return accept;
  if (ctx.protocol != Protocol::Tcp && ctx.protocol != Protocol::Udp) return accept;
  if (!ctx.process_path) return accept;
  std::string_view path = *ctx.process_path;
  const auto sep = path.find_last_of("/\\");
  // The executable name loses surrounding Unicode white space, as the
  // allow-list entries do; the lookup folds ASCII case itself.
  const std::string_view exe = common::trim_unicode_space(sep == std::string_view::npos ? path : path.substr(sep + 1));
  if (f.enforcer.bypass_allowlist_contains_folded(exe)) return accept;
  const IpAddress dst = ipv4_mapped(ctx.dst.ip).value_or(ctx.dst.ip);
  if (is_loopback(dst)) return accept;
  const auto block = [] { return Decision{Verdict::Block, kBypassRuleId}; };
  if (ctx.dst.port == 853) return block();
  if (ctx.dst.port != 443) return accept;
  if (auto sni = ctx.meta.tls_sni()) {
    std::string_view s = *sni;
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    for (auto host : kResolverHosts)
      if (eq_ignore_case(s, host)) return block();
  }
  for (const auto& a : resolver_addresses())
    if (a == dst) return block();
  return accept;
}

Decision decide(PacketFilter& f, const PacketContext& ctx, std::uint64_t now_ns) {
  const std::int64_t now_secs = static_cast<std::int64_t>(now_ns / 1'000'000'000ULL);
  const auto second = static_cast<std::uint32_t>(now_secs);
  const CompiledRules& c = f.compiled();
  const ProfileList& profiles = *c.profiles;
  if (!profiles.empty() && ctx.process_path) {
    for (std::size_t pi = 0; pi < profiles.size(); ++pi) {
      const AppProfile& p = profiles[pi];
      if (!p.active || !glob_match(p.exe_glob, *ctx.process_path)) continue;
      for (std::size_t ri = 0; ri < p.rules.size(); ++ri)
        if (rule_matches(p.rules[ri], ctx, now_secs, f.payload_patterns))
          return apply_rule(*c.profile_counters[pi][ri], p.rules[ri], second);
      return Decision{p.default_action == config::RuleAction::Allow ? Verdict::Accept : Verdict::Block,
                      std::nullopt, &p};
    }
  }
  const RuleList& rules = *c.rules;
  const bool in_sync = f.wfp_enforceable() && f.enforcer.wfp_in_sync(c.rules.get());
  // Only the index's candidates can match; they come in list order, so the
  // first that matches is the first of the whole list.
  const std::size_t hit = c.index.first(ctx, [&](std::size_t i) {
    // Rules the kernel enforces are neither matched nor counted here.
    if (in_sync && f.wfp_enforceable()(rules[i])) return false;
    return rule_matches(rules[i], ctx, now_secs, f.payload_patterns);
  });
  if (hit != RuleIndex::npos) return apply_rule(*c.rule_counters[hit], rules[hit], second);
  return bypass_prevention(f, ctx);
}

FlowEvent make_event(FlowEventKind kind, const FlowKey& key, const FlowEntry& e, std::uint64_t timestamp_ms) {
  FlowEvent ev;
  ev.kind = kind;
  ev.key = key;
  ev.verdict = e.verdict;
  ev.direction = e.direction;
  ev.src_is_bogon = e.src_is_bogon;
  ev.dst_is_bogon = e.dst_is_bogon;
  ev.timestamp_ms = timestamp_ms;
  ev.process_path = e.process_path.to_optional();
  ev.user_name = e.user_name.to_optional();
  ev.domain = e.domain.to_optional();
  ev.meta = clone_flow_metadata(e.meta);
  if (kind != FlowEventKind::Closed) ev.matched_rule = e.matched_rule;
  ev.first_seen_ns = e.first_seen_ns;
  ev.bytes = e.bytes.load(std::memory_order_relaxed);
  ev.packets = e.packets.load(std::memory_order_relaxed);
  return ev;
}

// Non-blocking: an event that does not fit is dropped and counted.
void offer_event(PacketFilter& f, FlowEvent ev) {
  if (!f.monitor) return;
  const FlowEventKind kind = ev.kind;
  if (f.monitor->try_send(std::move(ev))) return;
  f.events_dropped.fetch_add(1, std::memory_order_relaxed);
  if (kind == FlowEventKind::Created) LOG_TRACE(kLog, "monitor channel full — dropping Created event");
  if (kind == FlowEventKind::Closed) LOG_TRACE(kLog, "monitor channel full — dropping Closed event");
}

void fill_missing(FlowEntry& e, const PacketContext& ctx) {
  for (MetaText t : {MetaText::tls_sni, MetaText::http_host, MetaText::ja4, MetaText::ja4s, MetaText::payload_preview}) {
    if (e.meta.texts.has(t)) continue;
    if (auto v = ctx.meta.texts.get(t)) e.meta.texts.set(t, *v);
  }
  if (!e.domain && ctx.domain) e.domain = ctx.domain;
  if (!e.process_path && ctx.process_path) e.process_path = ctx.process_path;
  if (!e.meta.l7_protocol) e.meta.l7_protocol = ctx.meta.l7_protocol;
  for (auto flag : {&FlowMetadata::ech_present, &FlowMetadata::overlap_seen, &FlowMetadata::from_internet,
                    &FlowMetadata::unusual_location, &FlowMetadata::code_signed, &FlowMetadata::suspicious_lineage,
                    &FlowMetadata::containerized_unattributed}) {
    if (!(e.meta.*flag)) e.meta.*flag = ctx.meta.*flag;
  }
  if (ctx.payload) e.payload_seen = true;
}

std::uint64_t seen_of(const FlowMap::value_type& node) noexcept {
  return node.second.last_seen_ns.load(std::memory_order_relaxed);
}

// Takes the entry of `node` out of the shard's age order, presence counts
// and map; the caller destroys the returned node.
FlowMap::node_type take_entry(FlowShardSlot& slot, FlowMap& map, const FlowMap::value_type& node) {
  slot.ages.remove(node.second.age_slot);
  const FlowKey key = node.first;  // the node leaves the map
  const HashedFlowKey hashed(key);
  slot.presence.remove(hashed.hash);
  return map.extract(hashed);
}

// Entries evicted under a shard's write lock, destroyed after it is released
// (so the heap work of freeing their texts is not done under the lock).
using EvictedNodes = std::array<FlowMap::node_type, kShardEvictSlice>;

// One slice of capacity eviction before an insert. A shard that holds more
// than kShardEvictAbove entries starts a round of kShardEvictBatch removals;
// each insert while the round lasts removes up to kShardEvictSlice of the
// least recently seen entries, so the round's work is spread over about
// eighty inserts instead of pausing one. The first removal of an insert into
// a full shard is made whatever it costs, so the shard never grows past its
// bound; the rest stop when the slice's re-placing budget is spent.
void evict_slice(PacketFilter& f, FlowMap& map, FlowShardSlot& slot, EvictedNodes& evicted) {
  if (slot.evict_left == 0) {
    if (map.size() <= kShardEvictAbove) return;
    slot.evict_left = kShardEvictBatch;
  }
  const bool full = map.size() > kShardEvictAbove;
  std::size_t budget = kShardEvictReplaceBudget;
  std::size_t removed = 0;
  while (slot.evict_left > 0 && removed < kShardEvictSlice) {
    std::size_t unbounded = std::numeric_limits<std::size_t>::max();
    const FlowMap::value_type* node =
        full && removed == 0 ? slot.ages.oldest(seen_of, unbounded) : slot.ages.oldest(seen_of, budget);
    if (node == nullptr) {
      if (slot.ages.empty()) slot.evict_left = 0;  // the shard emptied meanwhile: the round is over
      break;
    }
    evicted[removed++] = take_entry(slot, map, *node);
    --slot.evict_left;
  }
  if (removed != 0) f.flows_evicted.fetch_add(removed, std::memory_order_relaxed);
  if (removed != 0 && slot.evict_left == 0)
    LOG_DEBUG(kLog, "Flow table at capacity — evicted oldest entries evicted={} remaining={}", kShardEvictBatch,
              map.size());
}

// Ask-to-connect: whether the new flow under `key` is held (dropped until the
// operator answers). A flow whose hold ended without a block answer keeps
// the rules' verdict: holding it again would drop it silently, since its
// prompt has already been shown. With the table full the flow keeps the
// rules' verdict too, rather than being dropped with no prompt to answer.
bool hold_new_flow(PacketFilter& f, const FlowKey& key, std::int64_t first_seen) {
  bool first_over_cap = false;
  std::size_t cap = 0;
  {
    auto held = f.held.lock();
    if (held.poisoned()) return true;
    if (held->released.take(key) || held->released.take(key.reversed())) return false;
    if (held->by_key.contains(key)) return true;
    if (held->by_key.size() < held->cap) {
      const std::uint64_t id = held->next_id++;
      held->by_key.emplace(key, HeldFlow{id, first_seen, f.clock->mono_ns()});
      held->by_id.emplace(id, key);
      return true;
    }
    first_over_cap = held->passed_over_cap++ == 0;
    cap = held->cap;
  }
  if (first_over_cap)
    LOG_WARN(kLog,
             "Held-flow table full ({} flows waiting for an answer) — new flows get the rules' verdict without a "
             "prompt until holds end",
             cap);
  return false;
}

}  // namespace

RuleList clone_rule_list(const RuleList& rules) { return RuleList(rules.begin(), rules.end()); }

std::optional<HeldFlow> take_held_flow(HeldFlows& held, const FlowKey& key) {
  auto node = held.by_key.extract(key);
  if (node.empty()) return std::nullopt;
  return node.mapped();
}

std::optional<FlowKey> take_held_flow_by_id(HeldFlows& held, std::uint64_t prompt_id) {
  auto node = held.by_id.extract(prompt_id);
  if (node.empty()) return std::nullopt;
  return node.mapped();
}

void ReleasedFlowKeys::add(const FlowKey& key) {
  const std::uint64_t stamp = next_stamp_++;
  keys_.insert_or_assign(key, stamp);
  order_.emplace_back(key, stamp);
  while (order_.size() > kReleasedFlowKeysCap) {
    const auto& [old_key, old_stamp] = order_.front();
    // A key added again later is newer than this record of it.
    if (auto it = keys_.find(old_key); it != keys_.end() && it->second == old_stamp) keys_.erase(it);
    order_.pop_front();
  }
}

bool ReleasedFlowKeys::take(const FlowKey& key) { return keys_.erase(key) != 0; }

PacketFilter::PacketFilter(std::size_t shard_count, std::shared_ptr<EngineRuleList> rule_list,
                           std::optional<common::Sender<FlowEvent>> monitor_tx, EnforcerState& enforcer_state_ref,
                           std::shared_ptr<const common::Clock> clock_ref)
    : rules(rule_list ? std::move(rule_list) : std::make_shared<EngineRuleList>()),
      monitor(std::move(monitor_tx)),
      enforcer(enforcer_state_ref),
      clock(clock_ref ? std::move(clock_ref) : common::system_clock()),
      shard_count_(shard_count == 0 ? 1 : shard_count),
      shards_(std::make_unique<FlowShardSlot[]>(shard_count_)) {
  recompile();
}

void PacketFilter::swap_rules(RuleList list) {
  rules->store(std::move(list));
  recompile();
}

void PacketFilter::swap_profiles(ProfileList list) {
  profiles.store(std::move(list));
  recompile();
}

const CompiledRules& PacketFilter::compiled() const {
  const CompiledRules& c = compiled_.read();
  if (c.rules_version == rules->version() && c.profiles_version == profiles.version()) return c;
  return recompile();
}

const CompiledRules& PacketFilter::recompile() const {
  std::lock_guard lock(compile_mu_);
  // Versions first: a list stored after this read moves the version again,
  // so the next evaluation rebuilds once more.
  const std::uint64_t rules_version = rules->version();
  const std::uint64_t profiles_version = profiles.version();
  {
    const CompiledRules& current = compiled_.read();
    if (current.rules_version == rules_version && current.profiles_version == profiles_version) return current;
  }
  auto counters_for = [&](const std::string& id) {
    auto& slot = counters_[id];
    if (!slot) slot = std::make_shared<RuleCounters>();
    return slot;
  };
  auto next = std::make_shared<CompiledRules>();
  next->rules_version = rules_version;
  next->profiles_version = profiles_version;
  next->rules = rules->load();
  next->index = RuleIndex(*next->rules);
  next->rule_counters.reserve(next->rules->size());
  for (const auto& r : *next->rules) {
    next->rule_counters.push_back(counters_for(r.id));
    if (r.shape_rate_bps) next->any_shaping = true;
  }
  next->profiles = profiles.load();
  for (const auto& p : *next->profiles) {
    auto& per_profile = next->profile_counters.emplace_back();
    per_profile.reserve(p.rules.size());
    for (const auto& r : p.rules) {
      per_profile.push_back(counters_for(r.id));
      if (p.active && r.shape_rate_bps) next->any_shaping = true;
    }
  }
  compiled_.store(std::move(next));
  return compiled_.read();
}

std::uint64_t PacketFilter::hit_count(const std::string& rule_id) const {
  std::lock_guard lock(compile_mu_);
  const auto it = counters_.find(rule_id);
  return it == counters_.end() ? 0 : it->second->hits.load(std::memory_order_relaxed);
}

std::vector<std::pair<std::string, std::uint64_t>> PacketFilter::hit_counts() const {
  std::lock_guard lock(compile_mu_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(counters_.size());
  for (const auto& [id, c] : counters_) out.emplace_back(id, c->hits.load(std::memory_order_relaxed));
  return out;
}

std::size_t PacketFilter::flow_count() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < shard_count_; ++i) n += shards_[i].size.load(std::memory_order_relaxed);
  return n;
}

bool PacketFilter::owned_here() const noexcept {
  return owner_.load(std::memory_order_relaxed) == this_thread_token();
}

void PacketFilter::post_table_task(FlowTableTask& task) {
  FlowTableTask* head = tasks_.load(std::memory_order_relaxed);
  do {
    task.next_ = head;
  } while (!tasks_.compare_exchange_weak(head, &task, std::memory_order_release, std::memory_order_relaxed));
  // Set before the first shard was owned and cleared only after the last
  // was let go, so it is there while the caller holds an owned shard's lock.
  wake_owner_();
}

std::size_t PacketFilter::serve_table_tasks() {
  if (!table_tasks_pending()) return 0;
  FlowTableTask* newest = tasks_.exchange(nullptr, std::memory_order_acquire);
  // The stack holds them newest first; they run in the order handed over.
  FlowTableTask* oldest = nullptr;
  while (newest) {
    FlowTableTask* next = newest->next_;
    newest->next_ = oldest;
    oldest = newest;
    newest = next;
  }
  std::size_t n = 0;
  while (oldest) {
    FlowTableTask* next = oldest->next_;  // read first: a finished task may be gone
    try {
      oldest->run(*this, owned_here());
    } catch (...) {
      // The handing thread's failure, not the owner's: it goes back there.
      oldest->error_ = std::current_exception();
    }
    oldest->finish();
    oldest = next;
    ++n;
  }
  return n;
}

void PacketFilter::drain_table_tasks_unowned() {
  // No shard is owned any more, so every task runs under the shard locks.
  while (serve_table_tasks() != 0) {
  }
}

void FlowTableTask::finish() noexcept {
  done_.store(1, std::memory_order_release);
  // The waiter may return and free the task as soon as it sees the store;
  // waking an address that is no longer in use wakes nobody.
  common::ring_detail::futex_wake_all(done_);
}

void FlowTableTask::wait() {
  while (done_.load(std::memory_order_acquire) == 0) common::ring_detail::futex_wait(done_, 0, -1);
  if (error_) std::rethrow_exception(error_);
}

FlowTableOwner::FlowTableOwner(PacketFilter& filter, std::function<void()> wake) : filter_(filter) {
  const void* none = nullptr;
  // Claimed first, so a second owner is refused before anything changes;
  // the token only starts to count once every shard is owned (below).
  static const char claiming = 0;
  if (!filter_.owner_.compare_exchange_strong(none, &claiming, std::memory_order_acq_rel))
    throw std::logic_error("the flow table already has an owner");
  filter_.wake_owner_ = wake ? std::move(wake) : [] {};
  // Each shard's current lock holders finish first; from then on a thread
  // that takes the shard's lock finds it owned and hands its work over.
  for (std::size_t i = 0; i < filter_.shard_count(); ++i) {
    FlowShardSlot& slot = filter_.shard_slot(i);
    auto guard = slot.shard.write();
    slot.owned = true;
  }
  filter_.owner_.store(this_thread_token(), std::memory_order_release);
}

FlowTableOwner::~FlowTableOwner() {
  for (std::size_t i = 0; i < filter_.shard_count(); ++i) {
    FlowShardSlot& slot = filter_.shard_slot(i);
    auto guard = slot.shard.write();
    slot.owned = false;
  }
  filter_.owner_.store(nullptr, std::memory_order_release);
  // Whatever was handed over before a shard was let go is still waiting:
  // it runs now, under the locks, so nothing ordered meanwhile is lost.
  filter_.drain_table_tasks_unowned();
  filter_.wake_owner_ = nullptr;
}

std::size_t resolve_shard_count(std::uint64_t configured) {
  if (configured != 0) return static_cast<std::size_t>(configured);
  const unsigned cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 1 : cpus;
}

std::size_t flow_shard_index(const PacketFilter& filter, const FlowKey& key) noexcept {
  return static_cast<std::size_t>(flow_key_hash(key) % filter.shard_count());
}

std::size_t flow_shard_index(const PacketFilter& filter, const HashedFlowKey& key) noexcept {
  return static_cast<std::size_t>(key.hash % filter.shard_count());
}

namespace {

// Everything a new or re-evaluated flow's write step works with.
struct WriteStep {
  const FlowKey& key;
  const HashedFlowKey& hashed;
  const PacketContext& ctx;
  Decision& d;
  bool existing;
  std::uint64_t now;
  std::int64_t first_seen;
  std::optional<EntryTexts>& texts;
  EvictedNodes& evicted;  // dropped by the caller once the shard is let go
};

// Steps 7 to 13 on the shard's map, with the write lock held or on the
// table's owner.
Verdict commit(PacketFilter& f, FlowMap& map, FlowShardSlot& slot, WriteStep& w) {
  const FlowKey& key = w.key;
  const HashedFlowKey& hashed = w.hashed;
  const PacketContext& ctx = w.ctx;
  Decision& d = w.d;
  const std::uint64_t now = w.now;
  const std::int64_t first_seen = w.first_seen;
  std::optional<EntryTexts>& texts = w.texts;
  const bool existing = w.existing;

  if (existing) {
    if (auto it = map.find(hashed); it != map.end()) {
      FlowEntry& e = it->second;
      const bool changed = e.verdict != d.verdict;
      e.verdict = d.verdict;
      fill_missing(e, ctx);
      if (changed) {
        e.matched_rule = kept_rule_id(d);
        if (f.monitor) offer_event(f, make_event(FlowEventKind::Updated, key, e, now / 1'000'000));
      }
      return e.verdict;
    }
    // Removed meanwhile, or known only under the reversed key: a flow of its own.
  }

  // Room first, then one probe that inserts or finds the flow another
  // thread inserted meanwhile (whose verdict stands; this one is dropped).
  evict_slice(f, map, slot, w.evicted);
  auto [it, inserted] = map.try_emplace(hashed);
  slot.size.store(map.size(), std::memory_order_relaxed);
  if (!inserted) return it->second.verdict;
  FlowEntry& e = it->second;
  e.age_slot = slot.ages.add(&*it, now);
  slot.presence.add(hashed.hash);

  if (f.prompt_mode.load(std::memory_order_relaxed) && d.verdict == Verdict::Accept && !d.has_rule() &&
      hold_new_flow(f, key, first_seen))
    d.verdict = Verdict::Drop;

  if (texts) {
    e.process_path = std::move(texts->process_path);
    e.user_name = std::move(texts->user_name);
    e.domain = std::move(texts->domain);
    e.meta = std::move(texts->meta);
  } else {
    // Copied in place: the entry's texts go into the buffer its block kept
    // from an earlier flow.
    e.process_path = ctx.process_path;
    e.user_name = ctx.user_name;
    e.domain = ctx.domain;
    e.meta = ctx.meta;
  }
  e.matched_rule = kept_rule_id(d);
  e.first_seen_ns = first_seen;
  e.last_seen_ns.store(now, std::memory_order_relaxed);
  e.bytes.store(ctx.payload_len, std::memory_order_relaxed);
  e.packets.store(1, std::memory_order_relaxed);
  e.src_is_bogon = ctx.src_is_bogon;
  e.dst_is_bogon = ctx.dst_is_bogon;
  e.payload_seen = ctx.payload.has_value();
  e.direction = ctx.direction;
  e.verdict = d.verdict;
  if (f.monitor) offer_event(f, make_event(FlowEventKind::Created, key, e, now / 1'000'000));
  return e.verdict;
}

Verdict write_step_shared(PacketFilter& f, WriteStep& w);

// The write step on the owner: no lock.
Verdict write_step_owned(PacketFilter& f, WriteStep& w) {
  FlowShardSlot& slot = f.shard_slot(flow_shard_index(f, w.hashed));
  OwnerWriteScope scope(slot);
  if (slot.shard.is_poisoned()) LOG_ERROR(kLog, "filter shard write lock poisoned during insert; recovering data");
  return commit(f, *slot.map, slot, w);
}

// The write step under the shard's write lock; handed to the owner when the
// shard turns out to be owned (the decision already taken goes with it).
Verdict write_step_shared(PacketFilter& f, WriteStep& w) {
  FlowShardSlot& slot = f.shard_slot(flow_shard_index(f, w.hashed));
  Verdict out = Verdict::Accept;
  auto handed = [&](PacketFilter& filter, bool as_owner) {
    out = as_owner ? write_step_owned(filter, w) : write_step_shared(filter, w);
  };
  CallTask task(handed);
  {
    auto guard = slot.shard.write();
    if (!slot.owned) {
      if (guard.poisoned()) LOG_ERROR(kLog, "filter shard write lock poisoned during insert; recovering data");
      return commit(f, *guard, slot, w);
    }
    f.post_table_task(task);
  }
  task.wait();
  return out;
}

// The owner's evaluation: no lock on the way.
Verdict evaluate_owned(PacketFilter& f, const PacketContext& ctx) {
  const FlowKey key = ctx.key();
  const std::uint64_t now = wall_ns(f);
  Verdict cached = Verdict::Accept;
  const HashedFlowKey hashed(key);
  Probe found = probe_owned(f, hashed, ctx, now, cached);
  if (found == Probe::Missing) found = probe_owned(f, HashedFlowKey(key.reversed()), ctx, now, cached);
  if (found == Probe::Answered) return cached;

  Decision d = decide(f, ctx, now);
  std::optional<EntryTexts> texts;  // none: copied into the entry, no lock to keep short
  const std::int64_t first_seen = std::max<std::int64_t>(f.clock->wall_ns(), 0);
  EvictedNodes evicted;
  WriteStep w{key, hashed, ctx, d, found == Probe::Reevaluate, now, first_seen, texts, evicted};
  return write_step_owned(f, w);
}

Verdict evaluate_shared(PacketFilter& f, const PacketContext& ctx) {
  const FlowKey key = ctx.key();
  const std::uint64_t now = wall_ns(f);

  // The whole evaluation, should the table turn out to have an owner.
  Verdict handed_verdict = Verdict::Accept;
  auto whole = [&](PacketFilter& filter, bool as_owner) {
    handed_verdict = as_owner ? evaluate_owned(filter, ctx) : evaluate_shared(filter, ctx);
  };
  CallTask whole_task(whole);

  // Cached path: the packet's own key, then the reply direction's entry in
  // the shard its key hashes to.
  Verdict cached = Verdict::Accept;
  const HashedFlowKey hashed(key);
  Probe found = probe_shared(f, hashed, ctx, now, cached, whole_task);
  if (found == Probe::Missing) found = probe_shared(f, HashedFlowKey(key.reversed()), ctx, now, cached, whole_task);
  if (found == Probe::HandedOver) {
    whole_task.wait();
    return handed_verdict;
  }
  if (found == Probe::Answered) return cached;
  const bool existing = found == Probe::Reevaluate;

  Decision d = decide(f, ctx, now);

  // A new flow's texts are copied before the write lock is taken, so the
  // lock is held only for the map work.
  std::optional<EntryTexts> texts;
  if (!existing) texts.emplace(EntryTexts{ctx.process_path, ctx.user_name, ctx.domain, clone_flow_metadata(ctx.meta)});

  const std::int64_t first_seen = std::max<std::int64_t>(f.clock->wall_ns(), 0);
  EvictedNodes evicted;  // outlives the lock
  WriteStep w{key, hashed, ctx, d, existing, now, first_seen, texts, evicted};
  return write_step_shared(f, w);
}

}  // namespace

Verdict evaluate_packet(PacketFilter& f, const PacketContext& ctx) {
  return f.owned_here() ? evaluate_owned(f, ctx) : evaluate_shared(f, ctx);
}

void flow_table_remove(PacketFilter& f, const FlowKey& key) {
  const HashedFlowKey hashed(key);
  FlowMap::node_type removed;  // dropped once the shard is let go
  with_shard<true>(f, flow_shard_index(f, hashed), [&](FlowMap& map, FlowShardSlot& slot, bool poisoned) {
    if (poisoned) return;
    const auto it = map.find(hashed);
    if (it == map.end()) return;
    removed = take_entry(slot, map, *it);
    slot.size.store(map.size(), std::memory_order_relaxed);
  });
}

void release_held_flows(PacketFilter& f) {
  std::vector<FlowKey> keys;
  {
    auto held = f.held.lock();
    if (held.poisoned()) return;
    held->by_id.clear();
    keys.reserve(held->by_key.size());
    for (auto& [k, _] : held->by_key) keys.push_back(k);
    held->by_key.clear();
  }
  for (const auto& k : keys) flow_table_remove(f, k);
}

bool resolve_held_flow(PacketFilter& f, const FlowKey& key, HeldFlowAnswer answer) {
  {
    auto held = f.held.lock();
    if (held.poisoned()) return false;
    const auto flow = take_held_flow(*held, key);
    if (!flow) return false;
    (void)take_held_flow_by_id(*held, flow->prompt_id);
    // A blocked flow keeps its entry and with it the cached Drop.
    if (answer == HeldFlowAnswer::Block) return true;
    held->released.add(key);
  }
  flow_table_remove(f, key);
  return true;
}

std::size_t expire_held_flows(PacketFilter& f) {
  std::vector<FlowKey> expired;
  {
    auto held = f.held.lock();
    if (held.poisoned()) return 0;
    const std::int64_t now = f.clock->mono_ns();
    const std::int64_t timeout = held->timeout.count();
    for (const auto& [key, flow] : held->by_key) {
      const std::int64_t age = now > flow.held_mono_ns ? now - flow.held_mono_ns : 0;
      if (age >= timeout) expired.push_back(key);
    }
    for (const auto& key : expired) {
      if (const auto flow = take_held_flow(*held, key)) (void)take_held_flow_by_id(*held, flow->prompt_id);
      held->released.add(key);
    }
  }
  // Outside the held-flow mutex: a shard's write lock is never taken under it.
  for (const auto& key : expired) flow_table_remove(f, key);
  return expired.size();
}

// Idle flows are the least recently seen, so they come off the top of the
// shard's age order; nothing else in the shard is visited. The write lock is
// taken for at most kPruneSlice removals at a time, so packets of the shard
// wait at most one slice however many flows went idle.
std::size_t prune_filter_shards(PacketFilter& f, std::uint64_t flow_timeout_secs) {
  const std::uint64_t timeout_ns = flow_timeout_secs > UINT64_MAX / 1'000'000'000ULL
                                       ? UINT64_MAX
                                       : flow_timeout_secs * 1'000'000'000ULL;
  std::size_t removed_total = 0;
  std::vector<FlowMap::node_type> removed;
  removed.reserve(kPruneSlice);  // the owner, filling it, allocates nothing
  for (std::size_t i = 0; i < f.shard_count(); ++i) {
    const std::uint64_t now = wall_ns(f);
    // Idle means last seen before `now - timeout`.
    if (now <= timeout_ns) continue;
    const std::uint64_t cutoff = now - timeout_ns;
    for (bool more = true; more;) {
      removed.clear();
      with_shard<true>(f, i, [&](FlowMap& map, FlowShardSlot& slot, bool poisoned) {
        if (poisoned) LOG_ERROR(kLog, "filter shard write lock poisoned during prune; recovering data");
        more = false;
        while (removed.size() < kPruneSlice) {
          std::size_t unbounded = std::numeric_limits<std::size_t>::max();
          const FlowMap::value_type* node = slot.ages.oldest(seen_of, unbounded);
          if (node == nullptr || seen_of(*node) >= cutoff) break;
          removed.push_back(take_entry(slot, map, *node));
          more = removed.size() == kPruneSlice;
        }
        slot.size.store(map.size(), std::memory_order_relaxed);
      });
      removed_total += removed.size();
      if (!f.monitor) continue;
      // Events are built after the lock is released; the entries are ours now.
      for (auto& node : removed) {
        const FlowEntry& e = node.mapped();
        FlowEvent ev = make_event(FlowEventKind::Closed, node.key(), e,
                                  e.last_seen_ns.load(std::memory_order_relaxed) / 1'000'000);
        const std::int64_t lived = static_cast<std::int64_t>(now) - e.first_seen_ns;
        ev.duration = std::chrono::nanoseconds(lived > 0 ? lived : 0);
        offer_event(f, std::move(ev));
      }
    }
  }
  return removed_total;
}

std::size_t publish_flow_snapshot(PacketFilter& f) {
  if (!f.monitor) return 0;
  // A min-heap on bytes of the best flows so far. Each shard gives its own
  // best (chosen by their counters, then copied: few copies, and on the
  // owner no longer than one shard's walk), merged here.
  struct Top {
    std::uint64_t bytes;
    FlowEvent event;
  };
  auto smaller_first = [](const Top& a, const Top& b) { return a.bytes > b.bytes; };
  std::vector<Top> top;
  top.reserve(2 * kTopFlowsInSnapshot);
  std::vector<std::pair<std::uint64_t, const FlowMap::value_type*>> best;
  best.reserve(kTopFlowsInSnapshot + 1);
  auto bigger = [](const auto& a, const auto& b) { return a.first > b.first; };
  for (std::size_t i = 0; i < f.shard_count(); ++i) {
    with_shard<false>(f, i, [&](const FlowMap& map, FlowShardSlot&, bool) {
      best.clear();
      for (const auto& node : map) {
        const std::uint64_t bytes = node.second.bytes.load(std::memory_order_relaxed);
        if (best.size() == kTopFlowsInSnapshot && bytes <= best.front().first) continue;
        best.emplace_back(bytes, &node);
        std::push_heap(best.begin(), best.end(), bigger);
        if (best.size() > kTopFlowsInSnapshot) {
          std::pop_heap(best.begin(), best.end(), bigger);
          best.pop_back();
        }
      }
      for (const auto& [bytes, node] : best) {
        const FlowEntry& e = node->second;
        top.push_back(Top{bytes, make_event(FlowEventKind::Updated, node->first, e,
                                            e.last_seen_ns.load(std::memory_order_relaxed) / 1'000'000)});
      }
    });
    // Down to the best of all shards so far.
    std::make_heap(top.begin(), top.end(), smaller_first);
    while (top.size() > kTopFlowsInSnapshot) {
      std::pop_heap(top.begin(), top.end(), smaller_first);
      top.pop_back();
    }
  }
  std::sort_heap(top.begin(), top.end(), smaller_first);  // largest first
  for (auto& t : top) offer_event(f, std::move(t.event));
  return top.size();
}

std::vector<FlowKey> flow_keys(PacketFilter& f) {
  std::vector<FlowKey> keys;
  keys.reserve(f.flow_count() + 64);  // room for what arrives meanwhile
  for (std::size_t i = 0; i < f.shard_count(); ++i) {
    with_shard<false>(f, i, [&](const FlowMap& map, FlowShardSlot&, bool poisoned) {
      if (poisoned) return;
      for (const auto& node : map) keys.push_back(node.first);
    });
  }
  return keys;
}

}  // namespace quarnel::core
