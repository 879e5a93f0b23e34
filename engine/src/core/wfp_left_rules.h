// Rules left to WFP: which global rules the packet path skips while the WFP
// application enforcer is in step with the rule list.
//
// A rule that names one concrete executable and otherwise only addresses,
// ports, protocol and direction, or a geographic rule within the filter
// budget, is enforced by WFP filters in the kernel. While the enforcer's last
// successful sync covers exactly the snapshot an evaluation loaded (checked
// once per evaluation through EnforcerState::wfp_in_sync), such a rule is
// neither matched nor counted per packet.
//
// Whether a rule translates depends only on the rule (and the country
// table), so the answer is computed once per rule-list snapshot, never per
// packet: the enforcer prepares the table for a snapshot before it publishes
// that snapshot as synced, and the packet path reads one bit per rule. A
// packet thread keeps the table it last used; it reloads the published one
// only when it meets a rule outside that table's list. The table holds its
// list, so a list's address cannot be reused while a table names it. A rule
// of a snapshot nobody prepared is not left out: it is evaluated per packet,
// which is always safe.
//
// The translation itself (rule to WFP filter set, geographic
// expansion) belongs to the enforcer's side; it is handed in as a function.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "config/user_rule.h"
#include "core/packet_filter.h"

namespace quarnel::core {

class WfpLeftRules {
 public:
  // True when WFP filters can enforce the rule by themselves.
  using Translator = std::function<bool(const UserRule&)>;

  explicit WfpLeftRules(Translator translator);

  // Computes the answers for every rule of `snapshot` unless they are
  // published already, and publishes them.
  void prepare(std::shared_ptr<const RuleList> snapshot);

  // Whether `rule`, an element of a prepared snapshot, is left to WFP.
  // Reads no lock and allocates nothing.
  bool left_to_wfp(const UserRule& rule) const noexcept;

  // The predicate for PacketFilter::set_wfp_enforceable; it keeps `self` alive.
  static WfpEnforceablePredicate predicate(std::shared_ptr<const WfpLeftRules> self);

  // How many single-rule translations were made so far.
  std::uint64_t translations() const noexcept { return translations_.load(std::memory_order_relaxed); }

 private:
  struct Table {
    std::shared_ptr<const RuleList> list;
    std::vector<std::uint8_t> left;  // one per rule, in list order
  };
  static bool lookup(const Table& t, const UserRule& rule, bool& answer) noexcept;

  Translator translator_;
  std::uint64_t instance_;  // tells thread-local caches of different instances apart
  std::atomic<std::shared_ptr<const Table>> current_;
  std::atomic<std::uint64_t> translations_{0};
};

}  // namespace quarnel::core
