// Process baselines: what each program that makes connections usually does,
// and the "anomaly" event when a flow departs from it.
//
// Per program path the bridge learns the destination ports and addresses it
// uses and how often, its application protocols, and the times of its
// recent flow events. From the 21st event of a program on, each event is
// scored against what was learnt before it (a never-seen port 35 points, a
// rarely used one 15, a new address 25, a new application protocol 30, a
// burst of connections 20) and then learnt; a score of 60 or more is
// reported with its reasons in that order.
//
// The baselines live with one run of the bridge and start empty with the
// engine. They are bounded: 4,096 programs (the map is emptied whole when a
// new one would exceed it), 2,048 destinations per program (emptied when a
// new one would exceed it), 500 recent events per program within the last
// hour; the bounds forget, they never refuse an event. Scoring and learning
// a value already seen allocate nothing; reason texts are only written for
// an event that is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "wire/enriched_event.h"

namespace quarnel::bridge {

inline constexpr std::size_t kBaselinePathCap = 4'096;
inline constexpr std::size_t kBaselineDestinationCap = 2'048;
inline constexpr std::size_t kBaselineRecentCap = 500;
inline constexpr std::uint32_t kBaselineWarmUp = 20;    // events learnt before scoring starts
inline constexpr double kAnomalyReportScore = 60;

// One reported departure.
struct Anomaly {
  std::string process_path;
  double score = 0;
  std::vector<std::string> reasons;  // in the order of the scoring steps
  std::string src_ip;
  std::string dst_ip;
  std::uint16_t dst_port = 0;
  std::string protocol;
  std::optional<std::string> l7_protocol;
  std::uint64_t fired_at = 0;
};

// The "anomaly" payload: {id, process_path, score, reasons, src_ip, dst_ip,
// dst_port, protocol, l7_protocol, fired_at}; `id` is made here
// ("anom-<ms>-<seq>").
std::string anomaly_payload(const Anomaly& anomaly);

class ProcessBaselines {
 public:
  explicit ProcessBaselines(std::shared_ptr<const common::Clock> clock);
  ~ProcessBaselines();
  ProcessBaselines(const ProcessBaselines&) = delete;
  ProcessBaselines& operator=(const ProcessBaselines&) = delete;

  // Scores the event against its program's baseline, then learns from it.
  // The anomaly when the score reaches 60; none for a lower score and for an
  // event without a process path (which is neither scored nor learnt).
  std::optional<Anomaly> observe(const wire::EnrichedPacketEvent& record);

  std::size_t path_count() const;
  // Destinations and recent events of one program; for tests and the benchmark.
  std::size_t destination_count(const std::string& path) const;
  std::size_t recent_count(const std::string& path) const;
  // Bytes held by the baselines' own tables (the map's nodes aside).
  std::size_t table_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel::bridge
