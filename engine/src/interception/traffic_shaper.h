// Token-bucket traffic shaping per rule.
//
// An Allow rule with a shaping rate limits the throughput of everything it
// accepts. Each rule id owns one bucket, so every flow the rule shapes draws
// from the same rate. A bucket lets a burst of up to max(rate, 1,500) bytes
// through at once, then spaces packets along a schedule at the rule's rate;
// a packet the schedule would push more than 250 ms into the future is
// dropped instead of queued, so one shaped rule cannot stall reinjection.
// The pump owns the shaper and uses it one packet at a time: no locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quarnel::interception {

inline constexpr std::uint64_t kShaperMaxDelayNs = 250'000'000;
inline constexpr double kShaperMinCapacity = 1'500.0;

struct TokenBucket {
  double rate = 0;      // bytes per second
  double capacity = 0;  // max(rate, 1,500)
  double tokens = 0;
  std::uint64_t last_refill_ns = 0;
  std::uint64_t next_send_ns = 0;  // end of the backlog already scheduled
  std::uint64_t max_delay_ns = kShaperMaxDelayNs;
};

struct ShapeDecision {
  enum class Kind : std::uint8_t { Pass, Delay, Drop };
  Kind kind = Kind::Pass;
  std::uint64_t delay_ns = 0;  // only for Delay

  static ShapeDecision pass() { return {Kind::Pass, 0}; }
  static ShapeDecision delay(std::uint64_t ns) { return {Kind::Delay, ns}; }
  static ShapeDecision drop() { return {Kind::Drop, 0}; }
  bool operator==(const ShapeDecision&) const = default;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Buckets by rule id; created on first use, never removed while the pump runs.
struct TrafficShaper {
  std::unordered_map<std::string, TokenBucket, StringHash, std::equal_to<>> buckets;
};

// One decision for a packet of `len` bytes accepted by rule `rule_id` shaped
// at `rate_bps` (0 counts as 1), at `now_ns` on the pump's monotonic base.
ShapeDecision shape_packet(TrafficShaper& shaper, std::string_view rule_id, std::uint64_t rate_bps,
                           std::uint64_t now_ns, std::uint64_t len);

}  // namespace quarnel::interception
