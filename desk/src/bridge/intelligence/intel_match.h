// Threat-indicator matching of the engine bridge: every flow event is looked
// up in the indicator registry by its destination address, its domain (and
// the domain's parents), its JA4 fingerprint and the SHA-256 digest of the
// program that opened it. Each indicator entry that matches becomes an
// "intel-match" event; a flow with any match is offered to IOC auto-block.
//
// The registry's look-ups take no lock and allocate nothing unless they
// find something, and this step keeps it so: the destination is parsed in
// place, the domain is lower-cased into a buffer the matcher keeps, and the
// digest cache is asked with a reused key. Only a match allocates (its
// entry list and its event).
//
// The digest of a program is read from the process-wide digest cache when it
// is there. When it is not, the file is hashed on the blocking pool and the
// flow's hash step (its matches and, when only the digest matched, the
// auto-block) finishes when the digest arrives, on that pool's thread; the
// bridge goes on with later events meanwhile, so one large new executable
// never holds up the event road. The number of hashes waiting is bounded; a
// flow that finds the bound reached skips its digest step (the program's
// next flow tries again).
//
// Addresses are handled bare: an IPv6 destination "[2001:db8::1]:443" is
// looked up, matched and auto-blocked as "2001:db8::1".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/rules/rule_assembly.h"
#include "common/clock.h"
#include "common/typed_read.h"
#include "intelligence/ioc_entry.h"
#include "intelligence/ioc_registry.h"
#include "process/code_signature.h"
#include "state/ui_events.h"
#include "wire/enriched_event.h"

namespace quarnel::bridge {

// Hashes waiting on the blocking pool at most.
inline constexpr std::size_t kMaxPendingDigests = 64;

struct IntelMatch {
  std::string id;
  std::string src_ip;
  std::string dst_ip;
  std::uint16_t dst_port = 0;
  std::string protocol;
  std::optional<std::string> process_path;
  std::string matched_on;
  std::optional<std::string> matched_value;
  std::string threat_type;
  std::optional<std::string> malware;
  std::uint8_t confidence = 0;
  std::string feed;
  std::uint64_t created_at = 0;
  std::string first_seen;  // left out of the event when empty
  std::string last_seen;   // left out of the event when empty
  bool operator==(const IntelMatch&) const = default;
};

// The flow facts a match copies: the bare source and destination addresses,
// the destination port, the protocol text and the process path.
struct IntelMatchFlow {
  std::string_view src_ip;
  std::string_view dst_ip;
  std::uint16_t dst_port = 0;
  std::string_view protocol;
  const std::optional<std::string>* process_path = nullptr;
};

// The flow facts of a packet-event record, `dst_ip` given by the caller.
IntelMatchFlow intel_match_flow(const wire::EnrichedPacketEvent& record, std::string_view dst_ip);

// The match record: a fresh "intel-" id, the flow's facts, the entry's
// threat type, malware (none when empty), confidence, feed display name and
// dates; created at `now_ms`.
IntelMatch build_intel_match(const intelligence::IocEntry& entry, const IntelMatchFlow& flow,
                             std::string_view matched_on, std::optional<std::string_view> matched_value,
                             std::uint64_t now_ms);
// Compact JSON with the keys in declaration order.
// The match's declaration: its key order is the event's.
const common::RecordSpec<IntelMatch>& record_spec(common::Tag<IntelMatch>);
std::string serialize_intel_match(const IntelMatch& match);
// Emits "intel-match"; callers ignore the result.
common::Result<void> emit_intel_match(state::UiEventSink& ui, const IntelMatch& match);

// Runs a job on the blocking pool.
using BlockingRunner = std::function<void(std::function<void()> job)>;
// The process's blocking pool (two named threads, for the life of the process).
BlockingRunner process_blocking_pool();

struct IndicatorMatchDeps {
  intelligence::IocRegistry registry;
  std::shared_ptr<state::UiEventSink> ui;  // none: matches are not shown, auto-block still runs
  GeneratedRuleState* rules = nullptr;      // the desktop state's; the matcher's own when null
  std::shared_ptr<const common::Clock> clock = common::system_clock();
  process::CodeSignatureChecker* digests = nullptr;  // the process's checker when null
  BlockingRunner run_blocking;                        // the process's blocking pool when empty
};

// The matching step; one per bridge, called from the bridge's thread only
// (its buffers are its own). Digest completions run on the pool.
class IndicatorMatcher {
 public:
  explicit IndicatorMatcher(IndicatorMatchDeps deps);

  // Matches one flow event.
  void match(const wire::EnrichedPacketEvent& record);

  // Hashes still waiting on the pool.
  std::size_t pending_digests() const noexcept;

  struct Shared;  // what digest completions share with the matcher

 private:
  bool match_domain(const wire::EnrichedPacketEvent& record, const IntelMatchFlow& flow);
  bool match_digest(const wire::EnrichedPacketEvent& record, const IntelMatchFlow& flow, bool earlier_hit);

  std::shared_ptr<Shared> shared_;
  process::CodeSignatureChecker& digests_;
  std::string domain_;  // the lower-cased domain, reused
  process::FileIdentity digest_key_;
  std::optional<std::string> digest_;
};

}  // namespace quarnel::bridge
