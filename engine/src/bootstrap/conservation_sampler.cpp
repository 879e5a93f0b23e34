#include "bootstrap/conservation_sampler.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "bootstrap/listener_self_test.h"
#include "common/log.h"
#include "core/conservation_cell.h"

namespace quarnel::bootstrap {

namespace {

std::string_view protocol_debug_text(core::Protocol p) {
  switch (p) {
    case core::Protocol::Tcp: return "Tcp";
    case core::Protocol::Udp: return "Udp";
    case core::Protocol::Icmp: return "Icmp";
    case core::Protocol::Unknown: break;
  }
  return "Unknown";
}

bool is_unspecified(const config::IpAddress& a) {
  return std::all_of(a.bytes.begin(), a.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A (protocol, address) pair that some seen flow used as one of its ends.
struct Endpoint {
  core::Protocol protocol;
  config::IpAddress ip;
  bool operator==(const Endpoint&) const = default;
};

struct EndpointHash {
  std::size_t operator()(const Endpoint& e) const noexcept {
    std::size_t h = static_cast<std::size_t>(e.protocol) * 1315423911U + static_cast<std::size_t>(e.ip.family);
    for (std::uint8_t b : e.ip.bytes) h = h * 131 + b;
    return h;
  }
};

bool diverting(interception::CaptureMode mode) {
  return mode == interception::CaptureMode::WinDivertEnforce || mode == interception::CaptureMode::WinDivertSniff;
}

}  // namespace

std::string flow_key_debug_text(const core::FlowKey& key) {
  return fmt::format("FlowKey {{ src: {}, dst: {}, protocol: {} }}", core::socket_addr_text(key.src),
                     core::socket_addr_text(key.dst), protocol_debug_text(key.protocol));
}

void ConservationSampler::sample(EngineCore& core, interception::CaptureMode mode,
                                 const std::vector<interception::ConnTableRow>& rows, std::uint64_t wall_ms) {
  if (!diverting(mode)) {
    seen_.clear();
    baseline_.reset();
    return;
  }

  // Keys of every healthy shard (taken by the pump when it owns the table).
  for (const auto& key : core::flow_keys(core.filter)) seen_.insert(key);

  std::vector<core::FlowKey> os_flows;
  for (const auto& row : rows)
    if (row.key.protocol == core::Protocol::Tcp) os_flows.push_back(row.key);

  if (!baseline_) {
    baseline_.emplace(os_flows.begin(), os_flows.end());
    LOG_INFO(kBootstrapLogTarget,
             "conservation sampler baselined (flows established before capture are grandfathered) pre_existing={}",
             baseline_->size());
  }

  std::unordered_set<Endpoint, EndpointHash> endpoints;
  for (const auto& key : seen_) {
    endpoints.insert(Endpoint{key.protocol, key.src.ip});
    endpoints.insert(Endpoint{key.protocol, key.dst.ip});
  }

  core::ConservationSample out;
  for (const auto& key : os_flows) {
    if (baseline_->contains(key)) continue;
    ++out.os_flows;
    bool matched;
    if (is_unspecified(key.dst.ip) || key.dst.port == 0)
      matched = endpoints.contains(Endpoint{key.protocol, key.src.ip});
    else
      matched = seen_.contains(key) || seen_.contains(key.reversed());
    if (matched)
      ++out.seen;
    else
      out.unseen_flows.push_back(key);
  }
  out.sampled_at_ms = wall_ms;

  if (!out.unseen_flows.empty()) {
    std::vector<std::string> sample;
    for (std::size_t i = 0; i < out.unseen_flows.size() && i < 3; ++i)
      sample.push_back(flow_key_debug_text(out.unseen_flows[i]));
    LOG_WARN(kBootstrapLogTarget,
             "conservation: the OS socket table has TCP flows the pump never saw — a capture blind spot unseen={} "
             "os_flows={} sample=[{}]",
             out.unseen_flows.size(), out.os_flows, fmt::join(sample, ", "));
  }
  core.conservation->publish(std::move(out));
}

Task<void> run_conservation_sampler(common::CancellationToken cancel, std::shared_ptr<EngineCore> core,
                                    ConservationSources sources) {
  if (!sources.capture_mode) sources.capture_mode = [] { return interception::CaptureMode::Uninitialized; };
  if (!sources.tables) sources.tables = std::make_shared<os::ProcConnectionTables>();
  auto clock = sources.timing.clock ? sources.timing.clock : common::system_clock();
  PeriodicTicker ticks(kConservationPeriod, std::chrono::nanoseconds(0), sources.timing);
  ConservationSampler sampler;
  while (!co_await ticks.next(cancel)) {
    const auto mode = sources.capture_mode();
    std::vector<interception::ConnTableRow> rows;
    // The tables are read only in the diverting modes; otherwise the tick just resets.
    if (diverting(mode)) rows = interception::snapshot_connection_tables(*sources.tables);
    const std::int64_t wall_ms = clock->wall_ms();
    sampler.sample(*core, mode, rows, wall_ms > 0 ? static_cast<std::uint64_t>(wall_ms) : 0);
  }
}

}  // namespace quarnel::bootstrap
