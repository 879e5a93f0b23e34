// The built-in behaviour detections: brute force, scans, tunnelling,
// exfiltration, beaconing and credentials sent in the clear.
//
// Each detection is one constant row: identity and ATT&CK classification, a
// predicate that says whether one packet event is relevant, and how relevant
// events of one source aggregate into an alert (count, distinct destination
// ports, distinct destination hosts, or regular timing towards one host)
// within a sliding window. The desktop's detection evaluator offers every
// packet event to every row in table order and keeps the per-source windows;
// the rows, their texts and their predicates are fixed here so that the
// catalogue reads the same wherever it is listed.
//
// Predicates are pure and never allocate: the case-folded comparisons are
// done in place.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "wire/packet_event.h"

namespace quarnel::detection {

enum class TrackerKind : std::uint32_t { EventCount = 0, DistinctDstPorts = 1, DistinctDstHosts = 2, Periodicity = 3 };

// "event_count", "distinct_dst_ports", "distinct_dst_hosts", "periodicity".
std::string_view tracker_kind_text(TrackerKind kind) noexcept;

using BehaviorPredicate = bool (*)(const wire::WirePacketEvent&);

struct BehaviorRule {
  std::string_view id;
  std::string_view title;
  std::string_view mitre_tactic;
  std::string_view mitre_technique;
  std::string_view severity;
  BehaviorPredicate predicate;
  std::uint64_t window_secs;
  TrackerKind tracker_kind;
  std::uint32_t threshold;
  std::uint64_t max_jitter_percent;
};

inline constexpr std::size_t kBehaviorRuleCount = 15;

// The catalogue in evaluation order.
std::span<const BehaviorRule, kBehaviorRuleCount> behavior_rules() noexcept;
// The row of an id, or null.
const BehaviorRule* find_behavior_rule(std::string_view id) noexcept;

// The predicates, in table order.
bool is_ssh_brute_force(const wire::WirePacketEvent& e) noexcept;
bool is_rdp_spray(const wire::WirePacketEvent& e) noexcept;
bool is_port_scan_horizontal(const wire::WirePacketEvent& e) noexcept;
bool is_port_scan_vertical(const wire::WirePacketEvent& e) noexcept;
bool is_dns_tunneling(const wire::WirePacketEvent& e) noexcept;
bool is_icmp_exfil(const wire::WirePacketEvent& e) noexcept;
bool is_null_xmas_fin_scan(const wire::WirePacketEvent& e) noexcept;
bool is_outbound_smb(const wire::WirePacketEvent& e) noexcept;
bool is_cleartext_credentials(const wire::WirePacketEvent& e) noexcept;
bool is_c2_beacon(const wire::WirePacketEvent& e) noexcept;
bool is_tls_on_odd_port(const wire::WirePacketEvent& e) noexcept;
bool is_high_entropy_cleartext_port(const wire::WirePacketEvent& e) noexcept;
bool is_cleartext_credential_exposure(const wire::WirePacketEvent& e) noexcept;
bool is_scanner_user_agent(const wire::WirePacketEvent& e) noexcept;
bool is_sensitive_path_probe(const wire::WirePacketEvent& e) noexcept;

// The periodicity test of one destination's events (arrival times in
// seconds, in any order): due when there are at least `threshold` and at
// least 3 events, the mean interval is above 0.5 s, and the population
// standard deviation of the intervals divided by their mean, times 100, is
// at most `max_jitter_percent`.
bool periodicity_due(std::span<const double> arrival_secs, std::uint32_t threshold,
                     std::uint64_t max_jitter_percent);

}  // namespace quarnel::detection
