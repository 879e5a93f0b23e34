#include "commands/rule_commands.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "commands/command_json.h"
#include "commands/setting_commands.h"
#include "commands/store_write.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "state/app_rule_json.h"
#include "state/rule_store.h"
#include "state/validators.h"

namespace quarnel::commands {
namespace {

using state::AppUserRule;

void sort_by_priority(std::vector<AppUserRule>& rules) {
  if (rules.size() < 2) return;
  std::stable_sort(rules.begin(), rules.end(),
                   [](const AppUserRule& a, const AppUserRule& b) { return a.priority < b.priority; });
}

// Commits the copy and announces it (the engine runs it either way); an
// event that cannot be sent is dropped. A change the rule store could not
// keep is answered as an error, never as success: the operator would
// otherwise lose it at the next start without a word.
CommandAnswer commit_and_announce(CommandHost& host, const std::vector<AppUserRule>& copy, CommandAnswer answer) {
  const auto unsaved = host.commit_user_rules(copy);
  (void)state::emit_unit_event(host.ui(), kRulesChangedEvent);
  return unless_unsaved(unsaved, std::move(answer));
}

}  // namespace

std::uint32_t next_rule_priority(std::uint32_t next) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  return next > kMax - 10 ? kMax : next + 10;
}

CommandAnswer handle_get_rules(CommandHost& host, const Invocation&) {
  auto copy = host.with_shell([](ShellView& shell) { return shell.rules; });
  return state::serialize_user_rules(copy);
}

CommandAnswer handle_add_rule(CommandHost& host, state::AddRuleArgs args) {
  AppUserRule& rule = args.rule;
  if (auto checked = state::validate_user_rule(rule); !checked) return std::unexpected(std::move(checked.error()));
  const std::string id = rule.id;
  const std::size_t rule_bytes = state::user_rule_listing_bytes(rule);
  std::optional<std::string> refused;
  auto copy = host.with_shell([&](ShellView& shell) -> std::optional<std::vector<AppUserRule>> {
    auto& rules = shell.rules;
    auto found = std::find_if(rules.begin(), rules.end(), [&](const AppUserRule& r) { return r.id == id; });
    if (found == rules.end() && rules.size() >= kMaxUserRules) {
      refused = "rule store is at the hard limit of " + std::to_string(kMaxUserRules) +
                " rules; delete some before adding more";
      return std::nullopt;
    }
    // The list must stay small enough to be listed (and so to be edited)
    // through the control pipe.
    std::size_t listing = state::user_rules_listing_bytes(rules) + rule_bytes;
    if (found == rules.end())
      listing += rules.empty() ? 0 : 1;
    else
      listing -= state::user_rule_listing_bytes(*found);
    if (auto fits = state::check_rules_listing_fits(listing); !fits) {
      refused = std::move(fits.error());
      return std::nullopt;
    }
    if (found == rules.end())
      rules.push_back(std::move(rule));
    else
      *found = std::move(rule);
    sort_by_priority(rules);
    shell.rules_count = static_cast<std::uint32_t>(rules.size());
    return rules;
  });
  if (!copy) return std::unexpected(std::move(*refused));
  return commit_and_announce(host, *copy, json_string(id));
}

CommandAnswer handle_set_rule_active(CommandHost& host, state::SetRuleActiveArgs args) {
  auto copy = host.with_shell([&](ShellView& shell) {
    auto& rules = shell.rules;
    auto found =
        std::find_if(rules.begin(), rules.end(), [&](const AppUserRule& r) { return r.id == args.rule_id; });
    if (found != rules.end()) found->active = args.active;
    return rules;
  });
  return commit_and_announce(host, copy, json_string(args.rule_id));
}

CommandAnswer handle_delete_rule(CommandHost& host, state::DeleteRuleArgs args) {
  auto copy = host.with_shell([&](ShellView& shell) {
    std::erase_if(shell.rules, [&](const AppUserRule& r) { return r.id == args.rule_id; });
    shell.rule_hit_counts.erase(args.rule_id);
    shell.rules_count = static_cast<std::uint32_t>(shell.rules.size());
    return shell.rules;
  });
  return commit_and_announce(host, copy, json_string(args.rule_id));
}

CommandAnswer handle_reorder_rules(CommandHost& host, state::ReorderRulesArgs args) {
  const auto& ids = args.rule_ids;
  auto copy = host.with_shell([&](ShellView& shell) {
    auto& rules = shell.rules;
    // Indexed by id, so a full reorder (every rule named) costs linear time
    // under the shared lock rather than rules times names. An id stored twice
    // resolves to its first rule, as a scan from the front would.
    std::unordered_map<std::string_view, AppUserRule*> by_id;
    by_id.reserve(rules.size());
    for (auto& rule : rules) by_id.emplace(rule.id, &rule);
    // Only names that match a rule matter below, so this set never outgrows
    // the rule list however long the named list is.
    std::unordered_set<std::string_view> named;
    std::uint32_t next = 10;
    for (const auto& id : ids) {
      auto found = by_id.find(id);
      if (found == by_id.end()) continue;
      named.insert(found->first);
      found->second->priority = next;
      next = next_rule_priority(next);
    }
    for (auto& rule : rules) {
      if (named.contains(rule.id)) continue;
      rule.priority = next;
      next = next_rule_priority(next);
    }
    sort_by_priority(rules);
    return rules;
  });
  return commit_and_announce(host, copy, json_unsigned(copy.size()));
}

CommandAnswer handle_get_rule_hits(CommandHost& host, const Invocation&) {
  // The engine's own counters win once an in-process engine has started;
  // the shared state's map is the telemetry pipe's count otherwise.
  auto hits = host.engine_rule_hits();
  if (!hits) hits = host.with_shell([](ShellView& shell) { return shell.rule_hit_counts; });
  common::JsonWriter out;
  out.begin_object();
  for (const auto& [id, count] : *hits) {
    out.key(id);
    out.unsigned_integer(count);
  }
  out.end_object();
  return out.take();
}

CommandAnswer handle_set_rule_conflict_policy(CommandHost& host, state::SetConflictPolicyArgs args) {
  if (args.policy != "first-match" && args.policy != "most-specific") {
    return std::unexpected("conflict policy must be one of: first-match, most-specific (got '" +
                           common::quoted_excerpt(args.policy) + "')");
  }
  auto answer = commit_settings_change(host, [&](state::EngineSettings& s) { s.conflict_policy = args.policy; });
  // The engine's order depends on the policy, so the rules are reinstalled
  // under the one now in force; the stored list keeps its priority order.
  auto rules = host.with_shell([](ShellView& shell) { return shell.rules; });
  (void)host.commit_user_rules(rules);
  return answer;
}

}  // namespace quarnel::commands
