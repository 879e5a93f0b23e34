// Behaviour detections: the per-source windows that turn the engine's
// behaviour rules into "detection" events.
//
// Every flow event is offered to the fifteen rows of the engine's behaviour
// table in order. For each row whose predicate holds (and that the operator
// has not disabled), the event is recorded in the window of (row, source
// address), old entries age out, and the row's aggregate (events, distinct
// destination ports, distinct destination hosts, or regular timing towards
// one host) is compared with its threshold. A satisfied row raises a hit
// unless it already did within half its window. Hits are handed to automatic
// response first and then reported as "detection".
//
// The windows run on the bridge's thread for every flow event, so the
// aggregates are kept up to date as entries come and go instead of being
// recounted: distinct ports and hosts are counted multisets, and each host's
// intervals keep running integer sums from which the regularity test is
// exact (nanosecond sums, 128-bit squares). Once a window has seen its usual
// traffic nothing on this path allocates; the tables shrink again when their
// content does, so memory follows what is live.
//
// Bounds: at most kDetectionWindowKeyCap windows (the map is emptied whole
// when a new key would exceed it, which caps a flood of spoofed sources) and
// at most kDetectionWindowEntryCap entries per window (oldest dropped, so a
// single source flooding a long window cannot grow it without end; the
// matched count saturates there).
//
// The desktop state keeps one (bridge/engine/engine_parts.h), which outlives
// engine restarts; the operator's overrides come from that state's override
// table, which set-up and the override command fill. Each row's override is
// read once per event, so one event sees one consistent value per row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "config/ip_address.h"
#include "detection/behavior_rules.h"
#include "detection/detector_override.h"
#include "wire/enriched_event.h"
#include "wire/packet_event.h"

namespace quarnel::bridge {

inline constexpr std::size_t kDetectionWindowKeyCap = 8'192;
inline constexpr std::size_t kDetectionWindowEntryCap = 65'536;

// The severities a detection can carry, with their text forms
// ("Low", "Info", "High", "Medium", "Critical").
enum class DetectionSeverity : std::uint8_t { Low, Info, High, Medium, Critical };
std::string_view severity_text(DetectionSeverity severity) noexcept;
// The operator's text compared without ASCII case; none for any other text.
std::optional<DetectionSeverity> parse_severity_override(std::string_view text) noexcept;

// One hit of one row for one source, collected during a flow event.
struct DetectionHit {
  std::uint8_t rule_index = 0;  // position in detection::behavior_rules()
  config::IpAddress source;
  DetectionSeverity severity = DetectionSeverity::Medium;
  std::uint64_t at_ms = 0;          // the event time, taken once per flow event
  std::uint32_t matched_count = 0;  // entries in the window after the event

  const detection::BehaviorRule& rule() const noexcept { return detection::behavior_rules()[rule_index]; }
};

// The hits of one flow event, in table order (at most one per row).
struct DetectionHits {
  std::array<DetectionHit, detection::kBehaviorRuleCount> items{};
  std::size_t count = 0;

  const DetectionHit* begin() const noexcept { return items.data(); }
  const DetectionHit* end() const noexcept { return items.data() + count; }
  std::size_t size() const noexcept { return count; }
  bool empty() const noexcept { return count == 0; }
};

class DetectorState {
 public:
  // `overrides` none: no overrides. `clock` none: the system's.
  DetectorState(std::shared_ptr<detection::DetectorOverrideTable> overrides,
                std::shared_ptr<const common::Clock> clock);
  ~DetectorState();
  DetectorState(const DetectorState&) = delete;
  DetectorState& operator=(const DetectorState&) = delete;

  // Walks the table for one flow event; the source and destination come from
  // the record's `src` and `dst` texts (an unreadable source counts as
  // 0.0.0.0, an unreadable destination as the empty host). Not thread-safe
  // against itself: one caller (the bridge) evaluates at a time.
  DetectionHits evaluate(const wire::EnrichedPacketEvent& record);
  // The same over the engine's own record form.
  DetectionHits evaluate(const wire::WirePacketEvent& event);

  // Windows held now, and entries of the window of (rule id, source); for
  // tests and the benchmark.
  std::size_t window_count() const;
  std::size_t entry_count(std::string_view rule_id, const config::IpAddress& source) const;
  // Bytes held by the windows' own tables (the map's nodes aside).
  std::size_t table_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A state of the process's own, created on first use over an override table
// nobody fills and the system clock: for analysis run without a desktop
// state (FlowAnalysisContext::detectors unset).
DetectorState& detector_state();

// The "detection" payload of `hit` for a flow whose process path is
// `process_path`: {id, rule_id, rule_name, mitre_tactic, mitre_technique,
// severity (lower case), src_ip, process_name, matched_count, fired_at,
// last_fired_at}. `id` is made here ("det-<ms>-<seq>").
std::string detection_payload(const DetectionHit& hit, const std::optional<std::string>& process_path);

// The program name the payload shows: the text after the last '\' or '/',
// the whole path without either.
std::string_view process_name_of(std::string_view process_path) noexcept;

}  // namespace quarnel::bridge
