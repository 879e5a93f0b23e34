#include "bridge/intelligence/intel_match.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bridge/sources/event_helpers.h"
#include "bridge/intelligence/intel_restore.h"
#include "common/ascii.h"
#include "common/typed_read.h"
#include "common/log.h"
#include "common/thread.h"
#include "config/ip_address.h"
#include "core/address.h"
#include "intelligence/feed_config.h"

namespace quarnel::bridge {

namespace {

constexpr std::size_t kBlockingPoolThreads = 2;

class DiscardingSink final : public state::UiEventSink {
 public:
  common::Result<void> emit(std::string_view, std::string_view) override { return {}; }
};

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return common::hex_digit_value(c) >= 0; });
}

// A flow whose digest is being computed: the facts its hash step needs.
struct PendingHash {
  std::string src_ip;
  std::string dst_ip;
  std::uint16_t dst_port = 0;
  std::string protocol;
  std::optional<std::string> process_path;
  bool earlier_hit = false;

  IntelMatchFlow flow() const { return {src_ip, dst_ip, dst_port, protocol, &process_path}; }
};

}  // namespace

struct IndicatorMatcher::Shared {
  explicit Shared(intelligence::IocRegistry r) : registry(std::move(r)) {}

  intelligence::IocRegistry registry;
  std::shared_ptr<state::UiEventSink> ui;
  GeneratedRuleState* rules = nullptr;
  std::unique_ptr<GeneratedRuleState> own_rules;  // when none was given
  std::shared_ptr<const common::Clock> clock;
  BlockingRunner run_blocking;
  std::atomic<std::size_t> pending{0};

  state::UiEventSink& sink() {
    static DiscardingSink discard;
    return ui ? *ui : discard;
  }

  void emit_all(const intelligence::IocMatches& found, const IntelMatchFlow& flow, std::string_view matched_on,
                std::string_view matched_value) {
    for (const auto& entry : found) {
      const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(clock->wall_ms(), 0));
      (void)emit_intel_match(sink(), build_intel_match(entry, flow, matched_on, matched_value, now));
    }
  }

  void auto_block(std::string_view dst_ip) {
    if (rules->ioc_auto_block_switch.load(std::memory_order_acquire)) auto_block_ioc_address(dst_ip, sink(), *rules);
  }

  // The digest look-up of step 5: true when it matched.
  bool hash_step(std::string& digest, const IntelMatchFlow& flow) {
    common::ascii_lowercase_in_place(digest);
    if (!is_lower_hex_digest(digest)) return false;
    const auto found = registry.lookup_sha256(digest);
    if (!found) return false;
    emit_all(*found, flow, "hash", digest);
    return true;
  }
};

IntelMatchFlow intel_match_flow(const wire::EnrichedPacketEvent& record, std::string_view dst_ip) {
  return {endpoint_address(record.src), dst_ip, record.dst_port, record.protocol, &record.process_path};
}

IntelMatch build_intel_match(const intelligence::IocEntry& entry, const IntelMatchFlow& flow,
                             std::string_view matched_on, std::optional<std::string_view> matched_value,
                             std::uint64_t now_ms) {
  IntelMatch m;
  m.id = make_event_id("intel", now_ms);
  m.src_ip = std::string(flow.src_ip);
  m.dst_ip = std::string(flow.dst_ip);
  m.dst_port = flow.dst_port;
  m.protocol = std::string(flow.protocol);
  if (flow.process_path) m.process_path = *flow.process_path;
  m.matched_on = std::string(matched_on);
  if (matched_value) m.matched_value = std::string(*matched_value);
  m.threat_type = entry.threat_type;
  if (!entry.malware.empty()) m.malware = entry.malware;
  m.confidence = entry.confidence;
  m.feed = intelligence::feed_preset_for_source(entry.source).name;
  m.created_at = now_ms;
  m.first_seen = entry.first_seen;
  m.last_seen = entry.last_seen;
  return m;
}

const common::RecordSpec<IntelMatch>& record_spec(common::Tag<IntelMatch>) {
  using M = IntelMatch;
  static const auto spec = common::RecordSpec<M>("IntelMatch")
                               .field("id", &M::id)
                               .field("src_ip", &M::src_ip)
                               .field("dst_ip", &M::dst_ip)
                               .field("dst_port", &M::dst_port)
                               .field("protocol", &M::protocol)
                               .field("process_path", &M::process_path)
                               .field("matched_on", &M::matched_on)
                               .field("matched_value", &M::matched_value)
                               .omit_when_unset()
                               .field("threat_type", &M::threat_type)
                               .field("malware", &M::malware)
                               .field("confidence", &M::confidence)
                               .field("feed", &M::feed)
                               .field("created_at", &M::created_at)
                               .field("first_seen", &M::first_seen)
                               .omit_when_empty()
                               .field("last_seen", &M::last_seen)
                               .omit_when_empty();
  return spec;
}

std::string serialize_intel_match(const IntelMatch& m) { return common::write_json(m); }

common::Result<void> emit_intel_match(state::UiEventSink& ui, const IntelMatch& match) {
  return ui.emit("intel-match", serialize_intel_match(match));
}

BlockingRunner process_blocking_pool() {
  // Lives for the process: a hash still running at exit must not meet a
  // destroyed pool.
  static auto* pool = new boost::asio::thread_pool(kBlockingPoolThreads);
  return [](std::function<void()> job) {
    boost::asio::post(*pool, [job = std::move(job)] {
      if (!common::current_thread_named()) common::set_thread_name("blocking-pool");
      job();
    });
  };
}

IndicatorMatcher::IndicatorMatcher(IndicatorMatchDeps deps)
    : shared_(std::make_shared<Shared>(std::move(deps.registry))),
      digests_(deps.digests ? *deps.digests : process::code_signature_checker()) {
  shared_->ui = std::move(deps.ui);
  if (!deps.rules) shared_->own_rules = std::make_unique<GeneratedRuleState>();
  shared_->rules = deps.rules ? deps.rules : shared_->own_rules.get();
  shared_->clock = deps.clock ? std::move(deps.clock) : common::system_clock();
  shared_->run_blocking = deps.run_blocking ? std::move(deps.run_blocking) : process_blocking_pool();
}

std::size_t IndicatorMatcher::pending_digests() const noexcept {
  return shared_->pending.load(std::memory_order_acquire);
}

void IndicatorMatcher::match(const wire::EnrichedPacketEvent& record) {
  Shared& s = *shared_;
  const std::string_view dst_ip = endpoint_address(record.dst);
  const IntelMatchFlow flow = intel_match_flow(record, dst_ip);
  bool hit = false;

  if (const auto address = config::parse_ip_address(dst_ip)) {
    if (const auto found = s.registry.lookup_ip(*address)) {
      hit = true;
      s.emit_all(*found, flow, "ip", dst_ip);
    }
  }
  hit = match_domain(record, flow) || hit;
  if (record.ja4) {
    if (const auto found = s.registry.lookup_ja4(*record.ja4)) {
      hit = true;
      s.emit_all(*found, flow, "ja4", *record.ja4);
    }
  }
  hit = match_digest(record, flow, hit) || hit;
  if (hit) s.auto_block(dst_ip);
}

bool IndicatorMatcher::match_domain(const wire::EnrichedPacketEvent& record, const IntelMatchFlow& flow) {
  if (!record.domain) return false;
  const std::string& domain = *record.domain;
  if (all_ascii(domain)) {
    domain_.assign(domain);
    common::ascii_lowercase_in_place(domain_);
  } else {
    domain_ = core::unicode_lower(domain);
  }
  std::string_view name = domain_;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);

  auto found = shared_->registry.lookup_domain(name);
  // Parents down to two labels: a top-level label alone is never looked up.
  std::size_t labels = 1 + static_cast<std::size_t>(std::count(name.begin(), name.end(), '.'));
  for (std::string_view parent = name; !found && labels > 2; --labels) {
    parent.remove_prefix(parent.find('.') + 1);
    found = shared_->registry.lookup_domain(parent);
  }
  if (!found) return false;
  shared_->emit_all(*found, flow, "domain", domain);
  return true;
}

bool IndicatorMatcher::match_digest(const wire::EnrichedPacketEvent& record, const IntelMatchFlow& flow,
                                    bool earlier_hit) {
  if (!record.process_path) return false;
  switch (digests_.cached_image_sha256(*record.process_path, digest_key_, digest_)) {
    case process::CodeSignatureChecker::CachedDigest::Unavailable:
      return false;
    case process::CodeSignatureChecker::CachedDigest::Hit:
      return digest_ && shared_->hash_step(*digest_, flow);
    case process::CodeSignatureChecker::CachedDigest::Miss:
      break;
  }

  // Hashed on the pool; this flow's hash step finishes there.
  if (shared_->pending.load(std::memory_order_acquire) >= kMaxPendingDigests) {
    LOG_DEBUG(kIntelLogTarget, "digest of {} skipped: {} hashes already waiting", *record.process_path,
              kMaxPendingDigests);
    return false;
  }
  shared_->pending.fetch_add(1, std::memory_order_acq_rel);
  auto pending = std::make_shared<PendingHash>(PendingHash{std::string(flow.src_ip), std::string(flow.dst_ip),
                                                           flow.dst_port, std::string(flow.protocol),
                                                           record.process_path, earlier_hit});
  shared_->run_blocking([shared = shared_, pending, &digests = digests_] {
    struct Done {
      std::atomic<std::size_t>& pending;
      ~Done() { pending.fetch_sub(1, std::memory_order_acq_rel); }
    } done{shared->pending};
    std::optional<std::string> digest = digests.image_sha256(*pending->process_path);
    if (!digest) return;
    // The other steps auto-blocked already when they matched.
    if (shared->hash_step(*digest, pending->flow()) && !pending->earlier_hit) shared->auto_block(pending->dst_ip);
  });
  return false;
}

}  // namespace quarnel::bridge
