#include "persist/rules_store.h"

#include <fmt/core.h>

#include "common/bytes.h"
#include "common/log.h"
#include "common/toml.h"
#include "config/rules_toml_reader.h"
#include "config/rules_toml_writer.h"
#include "config/user_rule_read.h"
#include "crypto/policy_store.h"
#include "persist/store_text.h"

namespace quarnel::persist {
namespace fs = std::filesystem;
using config::UserRule;

std::optional<std::string_view> rule_validation_failure(const UserRule& rule) {
  for (const auto* net : {&rule.src_ip, &rule.dst_ip})
    if (*net && !(*net)->prefix_fits()) return kPrefixTooLongReason;
  for (const auto* range : {&rule.src_port, &rule.dst_port})
    if (*range && !(*range)->is_ordered()) return kReversedPortRangeReason;
  if (rule.shape_rate_bps && *rule.shape_rate_bps > config::kMaxShapeRateBps) return kShapeRateTooLargeReason;
  return std::nullopt;
}

void sort_rules_by_priority(std::vector<UserRule>& rules) { config::sort_user_rules_by_priority(rules); }

std::vector<UserRule> read_rules_toml(const fs::path& path) { return read_rules_toml_file(path).rules; }

namespace {

// Drops, with a warning naming it, each rule the per-rule checks refuse, and
// passes the rest on.
struct CheckedRuleSink final : config::RuleSink {
  config::RuleSink& next;
  std::size_t loaded = 0;
  std::size_t kept = 0;
  explicit CheckedRuleSink(config::RuleSink& n) : next(n) {}
  void expect(std::size_t count, std::size_t text_bytes) override { next.expect(count, text_bytes); }
  common::ReadStatus rule(UserRule&& rule) override {
    ++loaded;
    if (const auto reason = rule_validation_failure(rule)) {
      LOG_WARN(kPersistLogTarget, "dropping rule loaded from rules.toml: fails validation rule_id={} reason={}",
               rule.id, *reason);
      return {};
    }
    ++kept;
    return next.rule(std::move(rule));
  }
};

// Keeps every rule given, in a list sized once.
struct RuleListSink final : config::RuleSink {
  std::vector<UserRule> rules;
  void expect(std::size_t count, std::size_t text_bytes) override {
    common::reserve_from_hint(rules, count, text_bytes);
  }
  common::ReadStatus rule(UserRule&& rule) override {
    rules.push_back(std::move(rule));
    return {};
  }
};

}  // namespace

RulesFileStream stream_rules_toml_file(const fs::path& path, config::RuleSink& sink) {
  auto file = read_store_text(path, kRulesStoreMaxBytes);
  if (!file) {
    LOG_WARN(kPersistLogTarget, "Could not read rules.toml ({}): {}", path.string(), file.error().full_text());
    return {std::move(file.error()), false};
  }
  if (!file->found) {
    LOG_DEBUG(kPersistLogTarget, "rules.toml not found at {} — starting with empty ruleset", path.string());
    return {};
  }
  CheckedRuleSink checked(sink);
  if (auto st = config::read_rules_document_toml(file->text, checked); !st) {
    LOG_WARN(kPersistLogTarget, "rules.toml at {} is malformed ({}). Starting with empty ruleset.", path.string(),
             common::toml::error_report(file->text, st.error()));
    return {std::nullopt, true};
  }
  if (checked.kept != checked.loaded) {
    LOG_WARN(kPersistLogTarget,
             "one or more rules in rules.toml failed validation and were dropped (see the per-rule warning above "
             "for which id and why) path={} loaded={} kept={}",
             path.string(), checked.loaded, checked.kept);
  }
  LOG_INFO(kPersistLogTarget, "Firewall rules loaded from disk path={} count={}", path.string(), checked.kept);
  return {};
}

RulesFileRead read_rules_toml_file(const fs::path& path) {
  RuleListSink sink;
  RulesFileStream read = stream_rules_toml_file(path, sink);
  if (read.unreadable) return {{}, std::move(read.unreadable)};
  if (read.malformed) return {};
  sort_rules_by_priority(sink.rules);
  return {std::move(sink.rules), std::nullopt};
}

common::Result<void> save_rules_toml(const fs::path& path, std::span<const UserRule> rules,
                                     const RulesSaveOptions& options) {
  auto text = config::render_rules_toml(rules);
  if (!text) return common::fail_with("Failed to serialise rules to TOML", std::move(text.error()));

  fs::path tmp = path;
  tmp.replace_extension("toml.tmp");
  // The new rules replace the old only together with their signature.
  auto saved = crypto::save_signed_store(path, tmp, crypto::StoreKind::RulesStore, common::as_bytes(*text),
                                         kPersistLogTarget, options.proceed);
  if (!saved) {
    using Step = crypto::SignedSaveError::Step;
    common::Error& error = saved.error().error;
    switch (saved.error().step) {
      case Step::write:
        return common::fail_with(fmt::format("Failed to write temporary rules file {}", tmp.string()), std::move(error));
      case Step::sign:
        return common::fail_with("its ML-DSA-65 signature could not be written (the signed file on disk was kept)",
                                 std::move(error));
      case Step::rename:
        return common::fail_with(fmt::format("Failed to rename {} → {}", tmp.string(), path.string()), std::move(error));
      case Step::stopped: return std::unexpected(std::move(error));
    }
  }
  LOG_DEBUG(kPersistLogTarget, "Firewall rules saved to disk path={} count={}", path.string(), rules.size());
  return {};
}

}  // namespace quarnel::persist
