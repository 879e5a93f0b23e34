#include "state/rule_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/bytes.h"
#include "common/file_read.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/typed_read.h"
#include "config/rules_toml_reader.h"
#include "core/rule_specificity.h"
#include "crypto/policy_store.h"
#include "persist/rules_store.h"
#include "state/app_rule_json.h"
#include "state/data_dir.h"
#include "state/persist_error.h"
#include "state/rule_bridge.h"
#include "state/status_records.h"
#include "state/validators.h"
#include "wire/control_frame.h"

namespace quarnel::state {
namespace fs = std::filesystem;

namespace {

// One rule commit (or load) at a time in this process: the engine swap and
// both files then always come from the same commit, and a load never reads a
// store half-way through its replacement.
std::mutex g_rule_store_mu;
// The rules file the last load found but could not read; under the lock.
std::optional<fs::path> g_unread_rules_file;

// Why a commit must not save over `path`: the last load could not read it,
// or something other than a regular file stands there now.
std::optional<std::string> refuse_save_over(const fs::path& path) {
  if (g_unread_rules_file && *g_unread_rules_file == path) return std::string("it could not be read at the last load");
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::string("it is not a regular file");
  return std::nullopt;
}

// The signatures of a store that is removed go with it.
void drop_stale_signature(const fs::path& store) {
  ::unlink(crypto::sidecar_path(store).c_str());
  ::unlink(crypto::staged_sidecar_path(store).c_str());
}

void apply_sidecar(AppUserRule& rule, const RuleSidecar& sidecar) {
  auto entry = sidecar.find(rule.id);
  if (entry == sidecar.end()) return;
  rule.time_window = entry->second.time_window;
  rule.country_codes = entry->second.country_codes;
  rule.acknowledge_unenforceable = entry->second.acknowledge_unenforceable;
}

void warn_unsigned(std::string_view target, const fs::path& path, crypto::VerifyOutcome outcome) {
  LOG_WARN(target, "{}", unsigned_store_message(path, outcome));
}

// Takes each rule of a load in its desktop form, and orders them at the end
// as the engine orders its own list (by the signed priority, stably), which
// the desktop's clamped priority alone cannot do: rules below 0 all read 0.
class DesktopRuleSink final : public config::RuleSink {
 public:
  explicit DesktopRuleSink(std::vector<AppUserRule>& rules) : rules_(rules) {}

  void expect(std::size_t count, std::size_t text_bytes) override {
    common::reserve_from_hint(rules_, count, text_bytes);
    common::reserve_from_hint(priorities_, count, text_bytes);
  }
  common::ReadStatus rule(config::UserRule&& rule) override {
    priorities_.push_back(rule.priority);
    rules_.push_back(engine_rule_to_user_rule(std::move(rule)));
    return {};
  }
  // Whatever was taken is not the store's (the file was refused).
  void drop() {
    std::vector<AppUserRule>().swap(rules_);
    std::vector<std::int32_t>().swap(priorities_);
  }
  // Sorted in place through a permutation: a second list of rules would
  // double the load's peak.
  void order_by_engine_priority() {
    const std::size_t n = rules_.size();
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return priorities_[a] < priorities_[b]; });
    // Position i takes the rule that was at order[i], one cycle at a time.
    for (std::size_t i = 0; i < n; ++i) {
      if (order[i] == i) continue;
      AppUserRule first = std::move(rules_[i]);
      std::size_t at = i;
      while (order[at] != i) {
        const std::size_t from = order[at];
        rules_[at] = std::move(rules_[from]);
        order[at] = static_cast<std::uint32_t>(at);
        at = from;
      }
      rules_[at] = std::move(first);
      order[at] = static_cast<std::uint32_t>(at);
    }
    std::vector<std::int32_t>().swap(priorities_);
  }

 private:
  std::vector<AppUserRule>& rules_;
  std::vector<std::int32_t> priorities_;
};

struct SidecarRead {
  RuleSidecar entries;
  bool loaded_unsigned = false;
};

// The sidecar's entries when it can be read, is not refused by its signature
// and parses; none otherwise.
SidecarRead read_sidecar(const fs::path& path) {
  auto bytes = common::read_file_bytes<std::string>(path, kRuleSidecarMaxBytes);
  if (!bytes) return {};
  const auto outcome = crypto::verify_store_signature(path, crypto::StoreKind::RulesSidecar, common::as_bytes(*bytes));
  if (outcome == crypto::VerifyOutcome::Invalid) {
    LOG_ERROR(kRuleSidecarLogTarget,
              "rules.sidecar.json ML-DSA-65 signature INVALID — refusing possibly-tampered shell-only rule fields "
              "(time_window/country_codes/acknowledge_unenforceable); those fields load as absent, the main rule "
              "store is unaffected");
    return {};
  }
  auto parsed = parse_rule_sidecar(*bytes);
  if (!parsed) return {};
  SidecarRead out{std::move(*parsed), is_unsigned_store(outcome)};
  if (out.loaded_unsigned) warn_unsigned(kRuleSidecarLogTarget, path, outcome);
  return out;
}

// The engine's new list and what follows the swap.
void swap_into_engine(const RuleEngineHooks& engine, const core::RuleList& ordered) {
  if (!engine.active_rule_set) return;
  core::RuleList next = core::clone_rule_list(ordered);
  if (engine.auto_block_rules) {
    auto auto_blocks = engine.auto_block_rules->lock();
    next.insert(next.end(), auto_blocks->begin(), auto_blocks->end());
  }
  if (engine.lockdown_rules) {
    core::RuleList lockdown = engine.lockdown_rules();
    std::move(lockdown.begin(), lockdown.end(), std::back_inserter(next));
  }
  if (engine.ioc_block_rules) {
    core::RuleList ioc = engine.ioc_block_rules();
    std::move(ioc.begin(), ioc.end(), std::back_inserter(next));
  }
  engine.active_rule_set->store(std::move(next));
  if (engine.notify_wfp_enforcer) engine.notify_wfp_enforcer();
  // Held flows are judged again under the new rules, unless the engine is
  // working on them right now: the commit never waits for it.
  if (engine.held_flow_guard && engine.release_held_flows) {
    std::unique_lock guard(*engine.held_flow_guard, std::try_to_lock);
    if (guard.owns_lock()) engine.release_held_flows();
  }
}

// The desktop-only fields, written and signed; none when the sidecar holds
// them, else why it does not (logged too). A sidecar that could not be
// signed is not written: the last signed one stays.
std::optional<std::string> write_sidecar(const fs::path& sidecar, std::span<const AppUserRule> rules) {
  const RuleSidecar entries = collect_rule_sidecar(rules);
  if (entries.empty()) {
    // A sidecar left behind would bring its fields back onto these rules at the next load.
    if (::unlink(sidecar.c_str()) != 0 && errno != ENOENT) {
      const std::string why = sidecar.string() + " could not be removed: " + std::strerror(errno);
      LOG_ERROR(kRuleSidecarLogTarget, "{}", why);
      return why;
    }
    drop_stale_signature(sidecar);
    return std::nullopt;
  }
  const std::string text = render_rule_sidecar(entries);
  auto saved = crypto::save_signed_store(sidecar, common::swept_temp_path(sidecar.parent_path(), sidecar.filename().string()),
                                         crypto::StoreKind::RulesSidecar, common::as_bytes(text),
                                         kRuleSidecarLogTarget, {});
  if (saved) return std::nullopt;
  std::string why = saved.error().error.full_text();
  if (saved.error().step == crypto::SignedSaveError::Step::sign)
    why = "its ML-DSA-65 signature could not be written (the signed file on disk was kept): " + why;
  LOG_ERROR(kRuleSidecarLogTarget, "save({}) failed: {}", sidecar.string(), why);
  return sidecar.string() + " could not be written: " + why;
}

}  // namespace

const common::RecordSpec<RuleSidecarFields>& record_spec(common::Tag<RuleSidecarFields>) {
  static const auto spec =
      common::RecordSpec<RuleSidecarFields>("RuleSidecarFields")
          .field("time_window", &RuleSidecarFields::time_window)
          .omit_when_unset()
          .field("country_codes", &RuleSidecarFields::country_codes)
          .omit_when_unset()
          .field("acknowledge_unenforceable", &RuleSidecarFields::acknowledge_unenforceable)
          .omit_when_false();
  return spec;
}

std::string render_rule_sidecar(const RuleSidecar& sidecar) {
  common::JsonWriter out(common::JsonWriter::Style::pretty);
  out.begin_object();
  for (const auto& [id, fields] : sidecar) {
    out.key(id);
    common::write_value_as(out, fields);
  }
  out.end_object();
  return out.take();
}

common::Result<RuleSidecar> parse_rule_sidecar(std::string_view text) {
  common::JsonReader reader(text);
  const auto syntax = [](const common::JsonError& e) { return common::fail(e.text()); };
  if (reader.peek_nonspace() != '{') return common::fail("rules sidecar is not a JSON object");
  if (auto st = reader.begin_object(); !st) return syntax(st.error());
  RuleSidecar out;
  bool first = true;
  std::string id;
  for (;;) {
    auto more = reader.next_key(first, id);
    if (!more) return syntax(more.error());
    if (!*more) break;
    if (auto st = reader.read_colon(); !st) return syntax(st.error());
    auto fields = common::read_json_value<RuleSidecarFields>(reader);
    if (!fields) return common::fail(common::json_error_text(fields.error()));
    out.insert_or_assign(id, std::move(*fields));  // an id given twice keeps the later entry
  }
  if (auto st = reader.end_object(); !st) return syntax(st.error());
  if (auto st = reader.finish(); !st) return syntax(st.error());
  return out;
}

RuleSidecar collect_rule_sidecar(std::span<const AppUserRule> rules) {
  RuleSidecar out;
  for (const auto& rule : rules) {
    if (!rule.time_window && !rule.country_codes && !rule.acknowledge_unenforceable) continue;
    out.insert_or_assign(rule.id,
                         RuleSidecarFields{rule.time_window, rule.country_codes, rule.acknowledge_unenforceable});
  }
  return out;
}

common::Result<fs::path> rules_toml_path() {
  auto dir = ensure_data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "rules.toml";
}

common::Result<fs::path> profiles_json_path() {
  auto dir = ensure_data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "profiles.json";
}

fs::path rule_sidecar_path(const fs::path& rules_toml) {
  fs::path p = rules_toml;
  p.replace_extension("sidecar.json");
  return p;
}

LoadedRuleStore load_rule_store() {
  LoadedRuleStore out;
  const auto located = rules_toml_path();
  if (!located) {
    const std::string reason = located.error().full_text();
    LOG_ERROR(kRuleBridgeLogTarget, "rule store unavailable ({}); starting with an empty ruleset", reason);
    out.alert = fmt::format(fmt::runtime(kRulesUnavailableAlertFormat), reason);
    return out;
  }
  const fs::path& path = *located;
  std::lock_guard lock(g_rule_store_mu);
  // Each rule takes its desktop form as it is read, so the engine's form of
  // the list never stands beside it.
  DesktopRuleSink sink(out.rules);
  persist::RulesFileStream read = persist::stream_rules_toml_file(path, sink);
  if (read.unreadable) {
    // Nothing to check a signature of; the file stays as it is until the
    // operator fixes it (commits refuse to save over it).
    g_unread_rules_file = path;
    const std::string reason = read.unreadable->full_text();
    LOG_ERROR(kRuleBridgeLogTarget, "rule store {} unreadable ({}); starting with an empty ruleset, not saving over it",
              path.string(), reason);
    out.alert = fmt::format(fmt::runtime(kRulesUnreadableAlertFormat), path.string(), reason);
    out.rules.clear();
    return out;
  }
  g_unread_rules_file.reset();
  if (read.malformed) sink.drop();
  std::vector<std::string> unsigned_files;
  struct stat st{};
  const auto outcome = crypto::verify_signed_file(path);
  if (outcome == crypto::VerifyOutcome::Invalid) {
    LOG_ERROR(kRuleBridgeLogTarget,
              "rule store ML-DSA-65 signature INVALID — refusing to load possibly-tampered rules; starting with an "
              "empty ruleset");
    sink.drop();
    out.alert = std::string(kRulesIntegrityAlert);
  } else if (is_unsigned_store(outcome) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Missing also stands for a rules file that is not there: only one that
    // exists loads unsigned.
    warn_unsigned(kRuleBridgeLogTarget, path, outcome);
    unsigned_files.push_back(path.filename().string());
  }
  const fs::path sidecar_path = rule_sidecar_path(path);
  SidecarRead sidecar = read_sidecar(sidecar_path);
  if (sidecar.loaded_unsigned) unsigned_files.push_back(sidecar_path.filename().string());
  if (!out.alert && !unsigned_files.empty()) {
    std::string files;
    for (const auto& name : unsigned_files) files += (files.empty() ? "" : ", ") + name;
    out.alert = fmt::format(fmt::runtime(kRulesUnsignedAlertFormat), files);
  }
  sink.order_by_engine_priority();
  for (auto& rule : out.rules) apply_sidecar(rule, sidecar.entries);
  // Said once, at the load: the control pipe can then only answer a rules
  // request with its frame-limit error, and rule writes that grow the list
  // are refused until it is shortened.
  if (const std::size_t listing = user_rules_listing_bytes(out.rules); !check_rules_listing_fits(listing))
    LOG_WARN(kRuleBridgeLogTarget,
             "the loaded rule list takes {} bytes as a listing, over the {}-byte limit of a control-pipe reply: "
             "`quarnel rules` cannot list it until rules are deleted or shortened",
             listing, wire::max_reply_payload);
  return out;
}

void replace_user_rules(std::vector<AppUserRule>& stored, std::uint32_t& cached_rule_count,
                        std::vector<AppUserRule> list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const AppUserRule& a, const AppUserRule& b) { return a.priority < b.priority; });
  cached_rule_count = saturate_u32(list.size());
  stored = std::move(list);
}

std::optional<std::string> commit_user_rules(const RuleEngineHooks& engine, std::span<const AppUserRule> rules) {
  const auto located = rules_toml_path();
  std::lock_guard lock(g_rule_store_mu);

  // The engine form, in the order of the conflict policy.
  std::vector<config::UserRule> ordered = user_rules_to_engine_rules(rules);
  const std::string policy = engine.conflict_policy ? engine.conflict_policy() : std::string(core::kConflictPolicyFirstMatch);
  core::order_rules_for_policy(ordered, policy);

  // The running engine.
  swap_into_engine(engine, ordered);

  // rules.toml, signed; nothing is written anywhere without the data directory.
  if (!located) {
    LOG_ERROR(kRuleBridgeLogTarget, "save_rules failed: the data directory is unavailable ({}); nothing was written",
              located.error().full_text());
    return "the data directory is unavailable (" + located.error().full_text() + ")";
  }
  const fs::path& path = *located;
  if (const auto refused = refuse_save_over(path)) {
    LOG_ERROR(kRuleBridgeLogTarget, "save_rules({}) refused: {}; nothing was written", path.string(), *refused);
    return path.string() + " is not saved over: " + *refused;
  }
  if (auto saved = persist::save_rules_toml(path, ordered); !saved) {
    // The sidecar stays as it is too: written now it would give the old
    // rules the new commit's time windows and countries.
    LOG_ERROR(kRuleBridgeLogTarget, "save_rules({}) failed: {}", path.string(), saved.error().full_text());
    return path.string() + " could not be written: " + saved.error().full_text();
  }
  // The desktop-only fields.
  return write_sidecar(rule_sidecar_path(path), rules);
}

common::Result<void> emit_unit_event(UiEventSink& ui, std::string_view event) { return ui.emit(event, "null"); }

}  // namespace quarnel::state
