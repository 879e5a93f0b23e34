// Rule matching: does one UserRule apply to one packet context?
//
// A rule is a conjunction: each condition it sets must hold, unset ones are
// skipped, and the first failing condition ends the test. The conditions are
// tried cheapest first (flags and numbers, then addresses, then texts, the
// regular expression last) so most rules fail fast. Nothing here allocates
// except the compilation of a payload pattern not yet cached.
//
// Payload patterns are compiled with RE2, which runs in linear time, since
// the patterns are operator text and the subject is outside bytes. Compiled
// patterns (or the mark that a pattern does not compile) live in one
// process-wide cache of at most 512 entries that is emptied whole when full.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/sharded_map.h"
#include "config/rule_types.h"
#include "config/user_rule.h"
#include "core/flow_model.h"

namespace re2 {
class RE2;
}

namespace quarnel::core {

using config::RuleSchedule;
using config::UserRule;

// Whether `rule` applies to `ctx`, with schedules judged at `now_unix_secs`.
bool rule_matches(const UserRule& rule, const PacketContext& ctx, std::int64_t now_unix_secs);
// The same on the system clock.
bool rule_matches(const UserRule& rule, const PacketContext& ctx);

// The weekly window at the given Unix time (negative counts as 0).
bool time_window_active_at(const RuleSchedule& schedule, std::int64_t unix_secs) noexcept;
// The weekly window on the current UTC wall clock.
bool time_window_active(const RuleSchedule& schedule);

// Compiled payload patterns, shared by every thread.
class PayloadPatternCache {
 public:
  static constexpr std::size_t kMaxEntries = 512;

  // Unanchored search of `pattern` in `bytes`; a pattern that does not
  // compile never matches.
  bool matches(std::string_view pattern, std::string_view bytes);

  std::size_t size() const { return map_.size(); }
  // Patterns compiled so far (each miss compiles once).
  std::uint64_t compilations() const { return compilations_.load(std::memory_order_relaxed); }
  void clear() { map_.clear(); }

 private:
  // A null pointer marks a pattern that does not compile.
  common::ShardedMap<std::string, std::shared_ptr<const re2::RE2>> map_;
  std::atomic<std::uint64_t> compilations_{0};
};

PayloadPatternCache& payload_pattern_cache();

// Through the process-wide cache.
bool payload_regex_matches(std::string_view pattern, std::string_view bytes);

}  // namespace quarnel::core
