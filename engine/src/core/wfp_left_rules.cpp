#include "core/wfp_left_rules.h"

namespace quarnel::core {

namespace {
std::atomic<std::uint64_t> next_instance{1};
}

WfpLeftRules::WfpLeftRules(Translator translator)
    : translator_(std::move(translator)), instance_(next_instance.fetch_add(1, std::memory_order_relaxed)) {}

void WfpLeftRules::prepare(std::shared_ptr<const RuleList> snapshot) {
  if (!snapshot) return;
  if (auto cur = current_.load(std::memory_order_acquire); cur && cur->list == snapshot) return;
  auto t = std::make_shared<Table>();
  t->list = snapshot;
  t->left.reserve(snapshot->size());
  for (const auto& r : *snapshot) {
    t->left.push_back(translator_ && translator_(r) ? 1 : 0);
    translations_.fetch_add(1, std::memory_order_relaxed);
  }
  current_.store(std::move(t), std::memory_order_release);
}

bool WfpLeftRules::lookup(const Table& t, const UserRule& rule, bool& answer) noexcept {
  const auto& list = *t.list;
  if (list.empty()) return false;
  const UserRule* first = list.data();
  const UserRule* p = &rule;
  // std::less gives a total order even for pointers into different lists.
  if (std::less<const UserRule*>{}(p, first) || !std::less<const UserRule*>{}(p, first + list.size())) return false;
  answer = t.left[static_cast<std::size_t>(p - first)] != 0;
  return true;
}

bool WfpLeftRules::left_to_wfp(const UserRule& rule) const noexcept {
  struct Local {
    std::uint64_t instance = 0;
    std::shared_ptr<const Table> table;
  };
  thread_local Local local;
  bool answer = false;
  if (local.instance == instance_ && local.table && lookup(*local.table, rule, answer)) return answer;
  // Once per thread and snapshot: take the published table.
  auto published = current_.load(std::memory_order_acquire);
  if (!published || !lookup(*published, rule, answer)) return false;
  local.instance = instance_;
  local.table = std::move(published);
  return answer;
}

WfpEnforceablePredicate WfpLeftRules::predicate(std::shared_ptr<const WfpLeftRules> self) {
  return [self = std::move(self)](const UserRule& rule) { return self->left_to_wfp(rule); };
}

}  // namespace quarnel::core
