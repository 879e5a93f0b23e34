#include "interception/traffic_shaper.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarnel::interception {

namespace {

void init_bucket(TokenBucket& b, std::uint64_t rate, std::uint64_t now_ns) {
  b.rate = static_cast<double>(rate);
  b.capacity = std::max(b.rate, kShaperMinCapacity);
  b.tokens = b.capacity;
  b.last_refill_ns = now_ns;
  b.next_send_ns = now_ns;
  b.max_delay_ns = kShaperMaxDelayNs;
}

// Saturating float-to-integer conversion (negative and NaN give 0).
std::uint64_t to_u64_saturating(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

}  // namespace

ShapeDecision shape_packet(TrafficShaper& shaper, std::string_view rule_id, std::uint64_t rate_bps,
                           std::uint64_t now_ns, std::uint64_t len) {
  const std::uint64_t rate = rate_bps == 0 ? 1 : rate_bps;

  auto it = shaper.buckets.find(rule_id);
  if (it == shaper.buckets.end()) {
    it = shaper.buckets.emplace(std::string(rule_id), TokenBucket{}).first;
    init_bucket(it->second, rate, now_ns);
  } else if (to_u64_saturating(it->second.rate) != rate) {
    init_bucket(it->second, rate, now_ns);
  }
  TokenBucket& b = it->second;

  if (now_ns > b.last_refill_ns) {
    const double elapsed_s = static_cast<double>(now_ns - b.last_refill_ns) / 1e9;
    b.tokens = std::min(b.capacity, b.tokens + elapsed_s * b.rate);
    b.last_refill_ns = now_ns;
  }
  if (now_ns > b.next_send_ns) b.next_send_ns = now_ns;

  const double need = static_cast<double>(len);
  if (b.tokens >= need) {
    b.tokens -= need;
    return ShapeDecision::pass();
  }

  const std::uint64_t wait = to_u64_saturating((need - b.tokens) / b.rate * 1e9);
  const std::uint64_t due = add_saturating(b.next_send_ns, wait);
  const std::uint64_t delay = due > now_ns ? due - now_ns : 0;
  if (delay > b.max_delay_ns) return ShapeDecision::drop();

  b.tokens = 0;
  b.next_send_ns = due;
  return ShapeDecision::delay(delay);
}

}  // namespace quarnel::interception
