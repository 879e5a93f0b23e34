#include "bridge/detection/process_baselines.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "bridge/detection/count_sets.h"
#include "bridge/sources/event_helpers.h"
#include "bridge/detection/flow_analysis.h"
#include "bridge/sources/flow_log.h"
#include "common/json_writer.h"
#include "common/typed_read.h"
#include "common/sharded_map.h"
#include "common/utf8.h"

namespace quarnel::bridge {

namespace {

constexpr std::int64_t kRecentHorizonSecs = 3'600;
constexpr std::int64_t kRateWindowSecs = 300;
constexpr std::size_t kRateMinElements = 13;

using counted::HostKey;

struct DestinationSlot {
  std::uint32_t count = 0;  // 0: an empty slot
  HostKey host;
};
struct DestinationPolicy {
  static bool empty(const DestinationSlot& s) noexcept { return s.count == 0; }
  static std::uint64_t hash(const DestinationSlot& s) noexcept { return counted::hash_host(s.host); }
};
using DestinationSet = common::LinearProbeIndex<DestinationSlot, DestinationPolicy>;

// The times of a program's recent flow events, oldest first, at most
// kBaselineRecentCap (each element stands for one event).
class RecentRing {
 public:
  std::size_t size() const noexcept { return size_; }
  std::int64_t at(std::size_t i) const noexcept { return buf_[(head_ + i) % buf_.size()]; }
  std::size_t bytes() const noexcept { return buf_.capacity() * sizeof(std::int64_t); }

  void push_back(std::int64_t t) {
    if (size_ == buf_.size()) {
      // Grows by doubling up to the bound, so a program seen a few times
      // costs a few elements.
      std::vector<std::int64_t> next(std::min<std::size_t>(kBaselineRecentCap, std::max<std::size_t>(8, size_ * 2)));
      for (std::size_t i = 0; i < size_; ++i) next[i] = at(i);
      buf_.swap(next);
      head_ = 0;
    }
    buf_[(head_ + size_) % buf_.size()] = t;
    ++size_;
  }
  void pop_front() noexcept {
    head_ = (head_ + 1) % buf_.size();
    --size_;
  }

 private:
  std::vector<std::int64_t> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct ProcessBaseline {
  RecentRing recent;
  counted::PortSet ports;
  // Destinations that read as addresses, and the raw texts of those that do
  // not; together at most kBaselineDestinationCap.
  DestinationSet destinations;
  std::map<std::string, std::uint32_t, std::less<>> raw_destinations;
  std::map<std::string, std::uint32_t, std::less<>> protocols;
  std::uint32_t observations = 0;

  std::size_t destination_count() const noexcept { return destinations.size() + raw_destinations.size(); }
  std::size_t bytes() const noexcept {
    return recent.bytes() + ports.slot_count() * sizeof(counted::PortSlot) +
           destinations.slot_count() * sizeof(DestinationSlot);
  }
};

// The destination of an event: its address, or its raw text when it reads
// as none.
struct Destination {
  std::optional<config::IpAddress> address;
  std::string_view raw;
};

std::size_t find_destination(const DestinationSet& set, const HostKey& key) {
  return set.find(counted::hash_host(key), [&](const DestinationSlot& s) { return s.host == key; });
}

bool knows_destination(const ProcessBaseline& b, const Destination& d) {
  if (d.address) return find_destination(b.destinations, counted::host_key(d.address)) != b.destinations.npos;
  return b.raw_destinations.find(d.raw) != b.raw_destinations.end();
}

void learn_destination(ProcessBaseline& b, const Destination& d) {
  if (b.destination_count() >= kBaselineDestinationCap && !knows_destination(b, d)) {
    b.destinations = DestinationSet{};
    b.raw_destinations.clear();
  }
  if (!d.address) {
    auto it = b.raw_destinations.find(d.raw);
    if (it == b.raw_destinations.end()) it = b.raw_destinations.emplace(std::string(d.raw), 0).first;
    if (it->second != UINT32_MAX) ++it->second;
    return;
  }
  const HostKey key = counted::host_key(d.address);
  const auto pos = find_destination(b.destinations, key);
  if (pos == b.destinations.npos) {
    b.destinations.insert(DestinationSlot{1, key});
  } else if (b.destinations.at(pos).count != UINT32_MAX) {
    ++b.destinations.at(pos).count;
  }
}

// What the scoring found, kept as values until the event is reported.
struct Findings {
  std::uint32_t points = 0;
  std::optional<double> rare_port_percent;  // with the event's port
  bool new_port = false;
  bool new_destination = false;
  bool new_protocol = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> rate_spike;  // recent count, baseline rate
};

Findings score(const ProcessBaseline& b, const wire::EnrichedPacketEvent& r, const Destination& dst,
               std::int64_t now) {
  Findings f;
  if (b.observations < kBaselineWarmUp) return f;
  if (const std::uint32_t seen = counted::port_count(b.ports, r.dst_port); seen > 0) {
    const double frequency = static_cast<double>(seen) / static_cast<double>(b.observations);
    if (frequency < 0.01) {
      f.rare_port_percent = frequency * 100;
      f.points += 15;
    }
  } else {
    f.new_port = true;
    f.points += 35;
  }
  if (!knows_destination(b, dst)) {
    f.new_destination = true;
    f.points += 25;
  }
  if (r.l7_protocol && !r.l7_protocol->empty() && b.protocols.find(*r.l7_protocol) == b.protocols.end()) {
    f.new_protocol = true;
    f.points += 30;
  }
  // The last five minutes against the five-minute rate of the hour before.
  std::uint64_t recent = 0, total = 0;
  std::int64_t oldest = kRateWindowSecs;
  bool any_older = false;
  for (std::size_t i = 0; i < b.recent.size(); ++i) {
    const std::int64_t age = std::max<std::int64_t>(now - b.recent.at(i), 0) / kNsPerSec;  // whole seconds
    if (age < kRateWindowSecs) {
      ++recent;
    } else if (age < kRecentHorizonSecs) {
      ++total;
      oldest = any_older ? std::max(oldest, age) : age;
      any_older = true;
    }
  }
  if (b.recent.size() >= kRateMinElements) {
    const std::uint64_t windows = std::max<std::uint64_t>(static_cast<std::uint64_t>((oldest - kRateWindowSecs) / kRateWindowSecs), 1);
    const std::uint64_t baseline_rate = total / windows;
    if (baseline_rate * 3 < recent && total >= windows) {
      f.rate_spike = {recent, baseline_rate};
      f.points += 20;
    }
  }
  return f;
}

void learn(ProcessBaseline& b, const wire::EnrichedPacketEvent& r, const Destination& dst, std::int64_t now) {
  counted::add_port(b.ports, r.dst_port);
  learn_destination(b, dst);
  if (r.l7_protocol) {
    auto it = b.protocols.find(*r.l7_protocol);
    if (it == b.protocols.end()) it = b.protocols.emplace(*r.l7_protocol, 0).first;
    if (it->second != UINT32_MAX) ++it->second;
  }
  // Making room first keeps the same newest 500 as trimming after the
  // append, without the ring ever holding 501.
  if (b.recent.size() >= kBaselineRecentCap) b.recent.pop_front();
  b.recent.push_back(now);
  while (b.recent.size() > 0 && now - b.recent.at(0) > kRecentHorizonSecs * kNsPerSec) b.recent.pop_front();
  if (b.observations != UINT32_MAX) ++b.observations;
}

// The address text of an endpoint: its address in standard form, else the
// text unchanged.
std::string address_text(std::string_view endpoint) {
  if (const auto ip = endpoint_ip(endpoint)) return config::format_ip_address(*ip);
  return std::string(endpoint);
}

}  // namespace

struct ProcessBaselines::Impl {
  explicit Impl(std::shared_ptr<const common::Clock> c) : clock(c ? std::move(c) : common::system_clock()) {}
  std::shared_ptr<const common::Clock> clock;
  common::ShardedMap<std::string, ProcessBaseline> paths;
  std::size_t path_count = 0;  // paths held (only observe adds or empties them)
};

ProcessBaselines::ProcessBaselines(std::shared_ptr<const common::Clock> clock)
    : impl_(std::make_unique<Impl>(std::move(clock))) {}

ProcessBaselines::~ProcessBaselines() = default;

std::optional<Anomaly> ProcessBaselines::observe(const wire::EnrichedPacketEvent& r) {
  if (!r.process_path || r.process_path->empty()) return std::nullopt;
  const std::string& path = *r.process_path;
  const std::int64_t now = impl_->clock->mono_ns();
  Destination dst;
  dst.address = endpoint_ip(r.dst);
  dst.raw = r.dst;

  // Scored on the baseline as it was before this event...
  Findings found;
  impl_->paths.read(path, [&](const ProcessBaseline& b) { found = score(b, r, dst, now); });
  // ...then learnt.
  auto update = [&](ProcessBaseline& b) { learn(b, r, dst, now); };
  if (!impl_->paths.update(path, update)) {
    // Only this call adds paths, so it keeps their count itself.
    if (impl_->path_count >= kBaselinePathCap) {
      impl_->paths.clear();
      impl_->path_count = 0;
    }
    impl_->paths.upsert(path, [] { return ProcessBaseline{}; }, [&](ProcessBaseline& b, bool inserted) {
      if (inserted) ++impl_->path_count;
      update(b);
    });
  }

  const double points = std::min<double>(found.points, 100);
  if (points < kAnomalyReportScore) return std::nullopt;
  Anomaly a;
  a.process_path = path;
  a.score = points;
  if (found.rare_port_percent)
    a.reasons.push_back(fmt::format("Rare destination port: {} ({:.1f}%)", r.dst_port, *found.rare_port_percent));
  if (found.new_port) a.reasons.push_back(fmt::format("New destination port: {}", r.dst_port));
  a.dst_ip = address_text(r.dst);
  a.src_ip = address_text(r.src);
  if (found.new_destination) a.reasons.push_back("New destination IP: " + a.dst_ip);
  if (found.new_protocol) a.reasons.push_back("New L7 protocol: " + *r.l7_protocol);
  if (found.rate_spike)
    a.reasons.push_back(fmt::format("Connection rate spike: {}/5min vs baseline {}/5min", found.rate_spike->first,
                                    found.rate_spike->second));
  a.dst_port = r.dst_port;
  a.protocol = r.protocol;
  a.l7_protocol = r.l7_protocol;
  const std::int64_t wall = impl_->clock->wall_ms();
  a.fired_at = wall > 0 ? static_cast<std::uint64_t>(wall) : 0;
  return a;
}

std::size_t ProcessBaselines::path_count() const { return impl_->paths.size(); }

std::size_t ProcessBaselines::destination_count(const std::string& path) const {
  std::size_t n = 0;
  impl_->paths.read(path, [&](const ProcessBaseline& b) { n = b.destination_count(); });
  return n;
}

std::size_t ProcessBaselines::recent_count(const std::string& path) const {
  std::size_t n = 0;
  impl_->paths.read(path, [&](const ProcessBaseline& b) { n = b.recent.size(); });
  return n;
}

std::size_t ProcessBaselines::table_bytes() const {
  std::size_t n = 0;
  impl_->paths.for_each([&](const std::string&, const ProcessBaseline& b) { n += sizeof(b) + b.bytes(); });
  return n;
}

namespace {

// The "anomaly" payload: the anomaly after its event id. Written, never read.
struct AnomalyPayload : Anomaly {
  std::string id;
};

const common::RecordSpec<Anomaly>& anomaly_spec() {
  using A = Anomaly;
  static const auto spec = common::RecordSpec<A>("Anomaly")
                               .field("process_path", &A::process_path)
                               .field("score", &A::score)
                               .field("reasons", &A::reasons)
                               .field("src_ip", &A::src_ip)
                               .field("dst_ip", &A::dst_ip)
                               .field("dst_port", &A::dst_port)
                               .field("protocol", &A::protocol)
                               .field("l7_protocol", &A::l7_protocol)
                               .field("fired_at", &A::fired_at);
  return spec;
}

const common::RecordSpec<AnomalyPayload>& anomaly_payload_spec() {
  static const auto spec = common::RecordSpec<AnomalyPayload>("AnomalyPayload")
                               .field("id", &AnomalyPayload::id)
                               .fields_of(anomaly_spec());
  return spec;
}

}  // namespace

std::string anomaly_payload(const Anomaly& a) {
  const AnomalyPayload payload{a, make_event_id("anom", a.fired_at)};
  common::JsonWriter out;
  anomaly_payload_spec().write(out, payload);
  return out.take();
}

FlowStepHook make_baseline_step(const FlowAnalysisContext& context) {
  // The baselines of this run: made with the step, dropped with it.
  auto baselines = std::make_shared<ProcessBaselines>(context.clock);
  std::shared_ptr<state::UiEventSink> ui = context.ui;
  return [baselines, ui](const core::FlowEvent&, const wire::EnrichedPacketEvent& record) {
    auto anomaly = baselines->observe(record);
    if (!anomaly || !ui) return;
    // Texts that are not UTF-8 cannot be written as JSON: not shown.
    if (!common::valid_utf8(anomaly->process_path) || !common::valid_utf8(record.src) ||
        !common::valid_utf8(record.dst) || (anomaly->l7_protocol && !common::valid_utf8(*anomaly->l7_protocol)))
      return;
    (void)ui->emit("anomaly", anomaly_payload(*anomaly));
  };
}

}  // namespace quarnel::bridge
