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
// patterns (or the mark that a pattern does not compile) live in a cache of
// at most 512 entries that is emptied whole when full. The cache belongs to
// its engine (the packet filter owns one) and is passed in explicitly, so two
// engines in one process never share compiled state. Each thread keeps its
// own copies of the few patterns it used last (for this cache and until the
// cache is next emptied), so a thread that evaluates packets over and over
// takes no lock of the cache to find them. RE2 itself takes a reader lock of
// the pattern's state cache on every search; a pattern whose every match
// must contain one of a few literal pieces (RE2's prefilter atoms, found
// once when it is compiled) is searched only in payloads that contain one,
// so most payloads are turned down without RE2 and without a lock.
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
// A compiled payload pattern with the literal pieces any match must contain
// (rule_match.cpp).
struct CompiledPayloadPattern;
}

namespace quarnel::core {

using config::RuleSchedule;
using config::UserRule;

class PayloadPatternCache;

// Whether `rule` applies to `ctx`, with schedules judged at `now_unix_secs`
// and payload patterns compiled through `patterns`.
bool rule_matches(const UserRule& rule, const PacketContext& ctx, std::int64_t now_unix_secs,
                  PayloadPatternCache& patterns);

// The weekly window at the given Unix time (negative counts as 0).
bool time_window_active_at(const RuleSchedule& schedule, std::int64_t unix_secs) noexcept;
// The weekly window on the current UTC wall clock.
bool time_window_active(const RuleSchedule& schedule);

// Compiled payload patterns of one engine, safe to share between its threads.
class PayloadPatternCache {
 public:
  static constexpr std::size_t kMaxEntries = 512;

  PayloadPatternCache();

  // Unanchored search of `pattern` in `bytes`; a pattern that does not
  // compile never matches.
  bool matches(std::string_view pattern, std::string_view bytes);

  std::size_t size() const { return map_.size(); }
  // Patterns compiled so far (each miss compiles once).
  std::uint64_t compilations() const { return compilations_.load(std::memory_order_relaxed); }
  void clear() {
    generation_.fetch_add(1, std::memory_order_release);
    map_.clear();
  }

 private:
  // The shared entry of `pattern`, compiled when absent.
  std::shared_ptr<const CompiledPayloadPattern> shared_entry(std::string_view pattern);

  // A null pointer marks a pattern that does not compile.
  common::ShardedMap<std::string, std::shared_ptr<const CompiledPayloadPattern>> map_;
  std::atomic<std::uint64_t> compilations_{0};
  // Which cache a thread's copy came from, and the emptying it is from:
  // copies of another cache or an earlier emptying are not used.
  const std::uint64_t id_;
  std::atomic<std::uint64_t> generation_{0};
};

// Through `cache`: unanchored search; an invalid pattern never matches.
inline bool payload_regex_matches(PayloadPatternCache& cache, std::string_view pattern, std::string_view bytes) {
  return cache.matches(pattern, bytes);
}

// Unix seconds of the system clock.
std::int64_t system_unix_secs();

}  // namespace quarnel::core
