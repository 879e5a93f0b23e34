#include "bridge/detection/detector_state.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "bridge/detection/auto_responder.h"
#include "bridge/sources/event_helpers.h"
#include "bridge/detection/flow_analysis.h"
#include "bridge/sources/flow_log.h"
#include "bridge/process/process_name.h"
#include "common/ascii.h"
#include "bridge/detection/count_sets.h"
#include "common/json_writer.h"
#include "common/written_text.h"
#include "common/written_value.h"
#include "common/utf8.h"
#include "common/sharded_map.h"
#include "state/desktop_stores.h"

namespace quarnel::bridge {

namespace {

using detection::BehaviorRule;
using detection::TrackerKind;

constexpr std::int64_t kNoDiff = -1;
__extension__ typedef unsigned __int128 U128;

using counted::HostKey;
using counted::hash_bytes16;
using counted::hash_host;
using counted::host_key;
using counted::PortSet;
using counted::shrink_if_sparse;

// ---- entries --------------------------------------------------------------------------

struct Entry {
  std::int64_t at_ns = 0;
  // The time to the next entry of the same host (periodicity windows only),
  // or kNoDiff while there is none.
  std::int64_t next_diff_ns = kNoDiff;
  HostKey host;
  std::uint16_t port = 0;
};

// The entries of a window, oldest first, in one circular buffer that grows by
// doubling and shrinks to a quarter once it is seven-eighths empty, so a
// window that had a burst gives the memory back as the burst ages out.
class EntryRing {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Entry& at(std::size_t i) noexcept { return buf_[(head_ + i) & (buf_.size() - 1)]; }
  Entry& front() noexcept { return buf_[head_]; }
  std::size_t bytes() const noexcept { return buf_.capacity() * sizeof(Entry); }

  void push_back(const Entry& e) {
    if (size_ == buf_.size()) resize(std::max<std::size_t>(16, buf_.size() * 2));
    buf_[(head_ + size_) & (buf_.size() - 1)] = e;
    ++size_;
  }
  void pop_front() noexcept {
    head_ = (head_ + 1) & (buf_.size() - 1);
    --size_;
  }
  void shrink_if_sparse() {
    if (buf_.size() > 64 && size_ * 8 < buf_.size()) resize(std::max<std::size_t>(16, std::bit_ceil(size_ * 4)));
  }

 private:
  void resize(std::size_t slots) {
    std::vector<Entry> next(slots);
    for (std::size_t i = 0; i < size_; ++i) next[i] = at(i);
    buf_.swap(next);
    head_ = 0;
  }

  std::vector<Entry> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// ---- hosts of a window --------------------------------------------------------------

// One destination host of a window: how many entries name it and, for the
// regularity test, the running sums of its intervals.
struct HostSlot {
  std::uint32_t count = 0;  // 0: empty slot
  bool periodic = false;
  HostKey host;
  std::uint64_t last_seq = 0;  // sequence number of its newest entry
  std::int64_t last_ns = 0;
  std::int64_t sum_ns = 0;                 // sum of its intervals
  U128 sum_sq_ns = 0;         // sum of their squares
};
struct HostPolicy {
  static bool empty(const HostSlot& s) noexcept { return s.count == 0; }
  static std::uint64_t hash(const HostSlot& s) noexcept { return hash_host(s.host); }
};

using HostSet = common::LinearProbeIndex<HostSlot, HostPolicy>;

std::size_t find_host(const HostSet& hosts, const HostKey& host) {
  return hosts.find(hash_host(host), [&](const HostSlot& s) { return s.host == host; });
}

// ---- the regularity test --------------------------------------------------------------

// The test of one host's entries from the running sums of its n-1
// intervals: at least max(threshold, 3) entries, a mean interval above half a
// second, and a coefficient of variation (population standard deviation over
// mean, in percent) of at most `jitter`. With m intervals summing to S1 and
// their squares to S2, the coefficient is sqrt(m*S2 - S1^2) / S1 * 100, so the
// test is 10^4 (m*S2 - S1^2) <= jitter^2 S1^2, exact in 128-bit integers; sums
// too large for them (intervals of years) fall back to long double.
bool host_is_periodic(const HostSlot& h, std::uint32_t threshold, std::uint64_t jitter) {
  using u128 = U128;
  if (h.count < std::max<std::uint32_t>(threshold, 3)) return false;
  const std::uint64_t m = h.count - 1;
  const u128 s1 = static_cast<u128>(static_cast<std::uint64_t>(h.sum_ns));
  if (s1 * 2 <= static_cast<u128>(m) * static_cast<u128>(kNsPerSec)) return false;  // mean of 0.5 s or less
  const u128 s1_sq = s1 * s1;
  u128 m_s2 = 0, lhs = 0, rhs = 0, j_sq = 0;
  bool overflow = __builtin_mul_overflow(static_cast<u128>(m), h.sum_sq_ns, &m_s2);
  const u128 spread = (!overflow && m_s2 > s1_sq) ? m_s2 - s1_sq : 0;
  overflow = overflow || __builtin_mul_overflow(spread, static_cast<u128>(10'000), &lhs) ||
             __builtin_mul_overflow(static_cast<u128>(jitter), static_cast<u128>(jitter), &j_sq) ||
             __builtin_mul_overflow(j_sq, s1_sq, &rhs);
  if (!overflow) return lhs <= rhs;
  const long double ld_spread = static_cast<long double>(m) * static_cast<long double>(h.sum_sq_ns) -
                                static_cast<long double>(s1) * static_cast<long double>(s1);
  const long double cv = std::sqrt(std::max<long double>(ld_spread, 0)) / static_cast<long double>(s1) * 100;
  return cv <= static_cast<long double>(jitter);
}

// ---- windows --------------------------------------------------------------------------

// The key of a window: the row and the source address.
struct DetectionKey {
  std::uint8_t rule_index = 0;
  config::IpAddress source;
  bool operator==(const DetectionKey&) const = default;
};
struct DetectionKeyHash {
  std::size_t operator()(const DetectionKey& key) const noexcept {
    return static_cast<std::size_t>(hash_bytes16(
        key.source.bytes, (static_cast<std::uint64_t>(key.rule_index) << 8) | (key.source.is_v4() ? 1 : 2)));
  }
};

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (common::ascii_lower(a[i]) != common::ascii_lower(b[i])) return false;
  return true;
}

struct RowParams {
  TrackerKind kind = TrackerKind::EventCount;
  std::int64_t window_ns = 0;
  std::uint32_t threshold = 0;
  std::uint64_t jitter = 0;
};

}  // namespace

struct DetectionWindow {
  EntryRing entries;
  std::uint64_t front_seq = 0;  // sequence number of entries.front()
  PortSet ports;
  HostSet hosts;
  std::optional<std::int64_t> last_hit_ns;
  // Hosts whose entries pass the regularity test, under the threshold and
  // jitter bound they were tested with.
  std::uint32_t periodic_hosts = 0;
  std::uint32_t tested_threshold = 0;
  std::uint64_t tested_jitter = 0;

  void retest(HostSlot& h, const RowParams& p) {
    const bool now = host_is_periodic(h, p.threshold, p.jitter);
    if (now != h.periodic) {
      periodic_hosts += now ? 1 : static_cast<std::uint32_t>(-1);
      h.periodic = now;
    }
  }

  // The threshold may change between events (an override): every host is
  // tested again under the new one.
  void retest_all_if_changed(const RowParams& p) {
    if (p.threshold == tested_threshold && p.jitter == tested_jitter) return;
    tested_threshold = p.threshold;
    tested_jitter = p.jitter;
    for (std::size_t i = 0; i < hosts.slot_count(); ++i)
      if (!HostPolicy::empty(hosts.at(i))) retest(hosts.at(i), p);
  }

  void pop_oldest(const RowParams& p) {
    const Entry e = entries.front();
    entries.pop_front();
    ++front_seq;
    switch (p.kind) {
      case TrackerKind::EventCount:
        break;
      case TrackerKind::DistinctDstPorts:
        counted::remove_port(ports, e.port);
        break;
      case TrackerKind::DistinctDstHosts:
      case TrackerKind::Periodicity: {
        const auto pos = find_host(hosts, e.host);
        if (pos == hosts.npos) break;
        HostSlot& h = hosts.at(pos);
        if (e.next_diff_ns != kNoDiff) {
          h.sum_ns -= e.next_diff_ns;
          h.sum_sq_ns -= static_cast<U128>(e.next_diff_ns) * static_cast<U128>(e.next_diff_ns);
        }
        if (--h.count == 0) {
          if (h.periodic) --periodic_hosts;
          hosts.erase_at(pos);
        } else if (p.kind == TrackerKind::Periodicity) {
          retest(h, p);
        }
        break;
      }
    }
  }

  void append(std::int64_t now, const HostKey& host, std::uint16_t port, const RowParams& p) {
    Entry e;
    e.at_ns = now;
    switch (p.kind) {
      case TrackerKind::EventCount:
        break;
      case TrackerKind::DistinctDstPorts:
        e.port = port;
        counted::add_port(ports, port);
        break;
      case TrackerKind::DistinctDstHosts:
      case TrackerKind::Periodicity: {
        e.host = host;
        const std::uint64_t seq = front_seq + entries.size();
        const auto pos = find_host(hosts, host);
        if (pos == hosts.npos) {
          HostSlot fresh;  // one entry: no interval yet, never regular
          fresh.count = 1;
          fresh.host = host;
          fresh.last_seq = seq;
          fresh.last_ns = now;
          hosts.insert(fresh);
          break;
        }
        HostSlot& h = hosts.at(pos);
        const std::int64_t diff = now - h.last_ns;
        entries.at(static_cast<std::size_t>(h.last_seq - front_seq)).next_diff_ns = diff;
        h.sum_ns += diff;
        h.sum_sq_ns += static_cast<U128>(diff) * static_cast<U128>(diff);
        ++h.count;
        h.last_seq = seq;
        h.last_ns = now;
        if (p.kind == TrackerKind::Periodicity) retest(h, p);
        break;
      }
    }
    entries.push_back(e);
  }

  std::size_t bytes() const noexcept {
    return entries.bytes() + ports.slot_count() * sizeof(counted::PortSlot) + hosts.slot_count() * sizeof(HostSlot);
  }
};

namespace {

// The fields the predicates read, copied from the bridge's record into the
// engine's: these, and every per-protocol text that the list marks as a
// credential (wire/flow_protocol_texts.h). Each optional text keeps a spare
// buffer while it is absent, so a text that comes and goes does not allocate
// each time it comes back.
#define QUARNEL_PREDICATE_TEXTS(X) \
  X(l7_protocol) X(tls_sni) X(http_method) X(http_path) X(http_user_agent) X(content_class)

void set_text(std::optional<std::string>& to, std::string& spare, const std::optional<std::string>& from) {
  if (!from) {
    if (to) {
      spare = std::move(*to);
      to.reset();
    }
    return;
  }
  if (!to) to.emplace(std::move(spare));
  to->assign(*from);
}

void set_plain_text(std::string& to, const std::string& from) { to.assign(from); }

}  // namespace

struct DetectorState::Impl {
  struct RowOverride {
    bool present = false;
    bool disabled = false;
    std::optional<std::uint32_t> threshold;
    std::optional<std::uint64_t> window_secs;
    std::optional<DetectionSeverity> severity;
  };

  Impl(std::shared_ptr<detection::DetectorOverrideTable> table, std::shared_ptr<const common::Clock> c)
      : overrides(std::move(table)), clock(c ? std::move(c) : common::system_clock()) {
    const auto rows = detection::behavior_rules();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      row_ids[i] = std::string(rows[i].id);
      table_severity[i] = parse_severity_override(rows[i].severity).value_or(DetectionSeverity::Medium);
    }
  }

  RowOverride read_override(std::size_t row) const {
    RowOverride o;
    if (!overrides) return o;
    overrides->read(row_ids[row], [&](const detection::DetectorOverride& value) {
      o.present = true;
      o.disabled = value.disabled;
      o.threshold = value.threshold;
      if (value.window_secs) o.window_secs = *value.window_secs;
      if (value.severity) o.severity = parse_severity_override(*value.severity);
    });
    return o;
  }

  const wire::WirePacketEvent& predicate_view(const wire::EnrichedPacketEvent& r) {
    wire::WirePacketEvent& e = scratch;
    set_plain_text(e.src, r.src);
    set_plain_text(e.dst, r.dst);
    set_plain_text(e.protocol, r.protocol);
    e.dst_port = r.dst_port;
    e.dst_is_bogon = r.dst_is_bogon;
    e.tls_version = r.tls_version;
#define QUARNEL_COPY_TEXT(name) set_text(e.name, spare.name, r.name);
#define QUARNEL_COPY_CREDENTIAL(name, kind) QUARNEL_FLOW_IF_CREDENTIAL(kind, QUARNEL_COPY_TEXT(name))
    QUARNEL_PREDICATE_TEXTS(QUARNEL_COPY_TEXT)
    QUARNEL_FLOW_PROTOCOL_TEXTS(QUARNEL_COPY_CREDENTIAL)
#undef QUARNEL_COPY_CREDENTIAL
#undef QUARNEL_COPY_TEXT
    return e;
  }

  DetectionHits evaluate(const wire::WirePacketEvent& e);
  // Records the event in the window of `key` and tells whether it hit.
  std::optional<std::uint32_t> record(const DetectionKey& key, std::int64_t now, const HostKey& host,
                                      std::uint16_t port, const RowParams& p);

  std::shared_ptr<detection::DetectorOverrideTable> overrides;
  std::shared_ptr<const common::Clock> clock;
  common::ShardedMap<DetectionKey, DetectionWindow, DetectionKeyHash> windows;
  std::size_t keys = 0;  // windows held (only evaluate adds or empties them)
  std::array<std::string, detection::kBehaviorRuleCount> row_ids;
  std::array<DetectionSeverity, detection::kBehaviorRuleCount> table_severity{};
  wire::WirePacketEvent scratch;
  struct {
#define QUARNEL_SPARE_TEXT(name) std::string name;
#define QUARNEL_SPARE_CREDENTIAL(name, kind) QUARNEL_FLOW_IF_CREDENTIAL(kind, QUARNEL_SPARE_TEXT(name))
    QUARNEL_PREDICATE_TEXTS(QUARNEL_SPARE_TEXT)
    QUARNEL_FLOW_PROTOCOL_TEXTS(QUARNEL_SPARE_CREDENTIAL)
#undef QUARNEL_SPARE_CREDENTIAL
#undef QUARNEL_SPARE_TEXT
  } spare;
};

std::optional<std::uint32_t> DetectorState::Impl::record(const DetectionKey& key, std::int64_t now,
                                                         const HostKey& host, std::uint16_t port,
                                                         const RowParams& p) {
  std::optional<std::uint32_t> hit;
  auto apply = [&](DetectionWindow& w) {
    if (p.kind == TrackerKind::Periodicity) w.retest_all_if_changed(p);
    // An entry stays while its time is later than now minus the window.
    const std::int64_t horizon = now - p.window_ns;
    while (!w.entries.empty() && w.entries.front().at_ns <= horizon) w.pop_oldest(p);
    if (w.entries.size() >= kDetectionWindowEntryCap) w.pop_oldest(p);
    w.append(now, host, port, p);

    bool satisfied = false;
    switch (p.kind) {
      case TrackerKind::EventCount:
        satisfied = w.entries.size() >= p.threshold;
        break;
      case TrackerKind::DistinctDstPorts:
        satisfied = w.ports.size() >= p.threshold;
        break;
      case TrackerKind::DistinctDstHosts:
        satisfied = w.hosts.size() >= p.threshold;
        break;
      case TrackerKind::Periodicity:
        satisfied = w.periodic_hosts > 0;
        break;
    }
    if (satisfied) {
      // Half the window, to the nanosecond (15 s gives 7.5 s).
      const std::int64_t cool_down = p.window_ns / 2;
      if (!w.last_hit_ns || now - *w.last_hit_ns >= cool_down) {
        w.last_hit_ns = now;
        hit = static_cast<std::uint32_t>(w.entries.size());
      }
    }
    w.entries.shrink_if_sparse();
    shrink_if_sparse(w.ports);
    shrink_if_sparse(w.hosts);
  };
  if (!windows.update(key, apply)) {
    // A new key: past the bound every window goes, so a flood of sources
    // costs at most the bound. Only this caller adds keys, so it keeps the
    // count itself rather than lock every shard to ask.
    if (keys >= kDetectionWindowKeyCap) {
      windows.clear();
      keys = 0;
    }
    windows.upsert(key, [] { return DetectionWindow{}; }, [&](DetectionWindow& w, bool inserted) {
      if (inserted) ++keys;
      apply(w);
    });
  }
  return hit;
}

DetectionHits DetectorState::Impl::evaluate(const wire::WirePacketEvent& e) {
  DetectionHits hits;
  const std::uint64_t at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(clock->wall_ms(), 0));
  const std::int64_t now = clock->mono_ns();
  const config::IpAddress source = endpoint_ip(e.src).value_or(config::IpAddress::v4(0, 0, 0, 0));
  const HostKey host = host_key(endpoint_ip(e.dst));

  const auto rows = detection::behavior_rules();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const BehaviorRule& row = rows[i];
    // The predicates are pure, so testing before reading the override only
    // spares the look-up of rows the event is no concern of.
    if (!row.predicate(e)) continue;
    const RowOverride o = read_override(i);
    if (o.disabled) continue;
    RowParams p;
    p.kind = row.tracker_kind;
    const std::uint64_t window_secs = o.window_secs.value_or(row.window_secs);
    p.window_ns = window_secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kNsPerSec)
                      ? std::numeric_limits<std::int64_t>::max()
                      : static_cast<std::int64_t>(window_secs) * kNsPerSec;
    p.threshold = o.threshold.value_or(row.threshold);
    p.jitter = row.max_jitter_percent;
    const DetectionKey key{static_cast<std::uint8_t>(i), source};
    if (const auto matched = record(key, now, host, e.dst_port, p)) {
      DetectionHit& hit = hits.items[hits.count++];
      hit.rule_index = static_cast<std::uint8_t>(i);
      hit.source = source;
      hit.severity = o.severity.value_or(table_severity[i]);
      hit.at_ms = at_ms;
      hit.matched_count = *matched;
    }
  }
  return hits;
}

std::string_view severity_text(DetectionSeverity severity) noexcept {
  switch (severity) {
    case DetectionSeverity::Low: return "Low";
    case DetectionSeverity::Info: return "Info";
    case DetectionSeverity::High: return "High";
    case DetectionSeverity::Medium: return "Medium";
    case DetectionSeverity::Critical: return "Critical";
  }
  return "Medium";
}

std::optional<DetectionSeverity> parse_severity_override(std::string_view text) noexcept {
  if (ascii_iequals(text, "low")) return DetectionSeverity::Low;
  if (ascii_iequals(text, "info")) return DetectionSeverity::Info;
  if (ascii_iequals(text, "high")) return DetectionSeverity::High;
  if (ascii_iequals(text, "medium")) return DetectionSeverity::Medium;
  if (ascii_iequals(text, "critical")) return DetectionSeverity::Critical;
  return std::nullopt;
}

DetectorState::DetectorState(std::shared_ptr<detection::DetectorOverrideTable> overrides,
                             std::shared_ptr<const common::Clock> clock)
    : impl_(std::make_unique<Impl>(std::move(overrides), std::move(clock))) {}

DetectorState::~DetectorState() = default;

DetectionHits DetectorState::evaluate(const wire::WirePacketEvent& event) { return impl_->evaluate(event); }

DetectionHits DetectorState::evaluate(const wire::EnrichedPacketEvent& record) {
  return impl_->evaluate(impl_->predicate_view(record));
}

std::size_t DetectorState::window_count() const { return impl_->windows.size(); }

std::size_t DetectorState::entry_count(std::string_view rule_id, const config::IpAddress& source) const {
  const auto rows = detection::behavior_rules();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id != rule_id) continue;
    std::size_t n = 0;
    impl_->windows.read(DetectionKey{static_cast<std::uint8_t>(i), source},
                        [&](const DetectionWindow& w) { n = w.entries.size(); });
    return n;
  }
  return 0;
}

std::size_t DetectorState::table_bytes() const {
  std::size_t n = 0;
  impl_->windows.for_each([&](const DetectionKey&, const DetectionWindow& w) { n += sizeof(w) + w.bytes(); });
  return n;
}

DetectorState& detector_state() {
  static DetectorState* state =
      new DetectorState(std::make_shared<detection::DetectorOverrideTable>(), common::system_clock());
  return *state;
}

namespace {

// The "detection" payload: written, never read; texts are views into the
// rule table and the hit's own strings.
struct DetectionPayload {
  std::string id;
  std::string_view rule_id;
  std::string_view rule_name;
  std::string_view mitre_tactic;
  std::string_view mitre_technique;
  std::string severity;
  std::string src_ip;
  std::optional<std::string_view> process_name;
  std::uint32_t matched_count = 0;
  std::uint64_t fired_at = 0;
  std::uint64_t last_fired_at = 0;
};

const common::RecordSpec<DetectionPayload>& record_spec(common::Tag<DetectionPayload>) {
  using P = DetectionPayload;
  using Text = common::WrittenText;
  static const auto spec = common::RecordSpec<P>("DetectionPayload")
                               .field("id", &P::id)
                               .field<Text>("rule_id", &P::rule_id)
                               .field<Text>("rule_name", &P::rule_name)
                               .field<Text>("mitre_tactic", &P::mitre_tactic)
                               .field<Text>("mitre_technique", &P::mitre_technique)
                               .field("severity", &P::severity)
                               .field("src_ip", &P::src_ip)
                               .field<common::Written<std::optional<std::string_view>>>("process_name", &P::process_name)
                               .field("matched_count", &P::matched_count)
                               .field("fired_at", &P::fired_at)
                               .field("last_fired_at", &P::last_fired_at);
  return spec;
}

}  // namespace

std::string detection_payload(const DetectionHit& hit, const std::optional<std::string>& process_path) {
  const BehaviorRule& row = hit.rule();
  DetectionPayload payload{make_event_id("det", hit.at_ms),
                           row.id,
                           row.title,
                           row.mitre_tactic,
                           row.mitre_technique,
                           common::ascii_lowercase(severity_text(hit.severity)),
                           config::format_ip_address(hit.source),
                           std::nullopt,
                           hit.matched_count,
                           hit.at_ms,
                           hit.at_ms};
  if (process_path) payload.process_name = process_name_of_path(*process_path);
  return common::write_json(payload);
}

FlowStepHook make_detection_step(const FlowAnalysisContext& context) {
  DetectorState* detectors = context.detectors ? context.detectors : &detector_state();
  AutoResponder* responder = context.responder;  // make_flow_analysis gives one
  std::shared_ptr<state::UiEventSink> ui = context.ui;
  return [detectors, responder, ui](const core::FlowEvent&, const wire::EnrichedPacketEvent& record) {
    const DetectionHits hits = detectors->evaluate(record);
    for (const DetectionHit& hit : hits) {
      const detection::BehaviorRule& row = hit.rule();
      const std::string source = config::format_ip_address(hit.source);
      // Automatic response first, so that its rule is in place (and its
      // event out) before the detection is shown.
      if (responder)
        responder->respond(row.id, row.title, source, severity_text(hit.severity), hit.matched_count, ui.get());
      // A path that is not UTF-8 cannot be written as JSON text: that
      // detection is not shown.
      if (ui && (!record.process_path || common::valid_utf8(*record.process_path)))
        (void)ui->emit("detection", detection_payload(hit, record.process_path));
    }
  };
}

}  // namespace quarnel::bridge

// Test builds compile this file in one unit with its neighbours.
#undef QUARNEL_PREDICATE_TEXTS
