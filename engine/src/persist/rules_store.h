// rules.toml: the engine's rule store on disk, and its signature.
//
// Loading never fails as a whole: an absent, unreadable or malformed file
// gives an empty list with a log line saying which, and a rule whose prefix
// length or port range cannot match anything, or whose shaping rate is above
// what the store can hold (2^63 - 1, the largest TOML integer), is dropped by
// itself with a warning naming it; the rest come back in evaluation order.
// Refusing a tampered file is the caller's signature check, not the reader's.
//
// Saving writes the rules in the order given, through "rules.toml.tmp" and a
// rename, and signs the bytes written under the rules-store kind. The new
// signature is staged before the store is renamed and moved into place right
// after it, so a crash between the two leaves a store that still checks as
// signed (see crypto/policy_store.h). A failed signature does not fail the
// save: the rules are kept and the warning says they are unsigned.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/rules_toml_reader.h"
#include "config/user_rule.h"
#include "crypto/policy_store.h"

namespace quarnel::persist {

inline constexpr std::string_view kPrefixTooLongReason =
    "CIDR prefix length exceeds the address family's maximum (32 for IPv4, 128 for IPv6)";
inline constexpr std::string_view kReversedPortRangeReason =
    "port range start is greater than end (matches no port at all)";
inline constexpr std::string_view kShapeRateTooLargeReason =
    "shape_rate_bps is above 9223372036854775807 bytes per second, the largest rate the rules store can hold";

// The first reason the rule can never be enforced as written, testing
// src_ip, dst_ip, src_port, dst_port, shape_rate_bps in that order; nullopt
// when it passes.
std::optional<std::string_view> rule_validation_failure(const config::UserRule& rule);

// Stable sort by ascending signed priority.
void sort_rules_by_priority(std::vector<config::UserRule>& rules);

// The largest rules.toml read or signed: some 500,000 rules in the writer's
// layout (a rule takes 100 to 300 bytes), far above any kept rule set, so
// that a real rule set is never refused (refusing it would start the engine
// with no rules) while a runaway file cannot take the engine's memory; a
// larger file is refused as unreadable.
inline constexpr std::size_t kRulesStoreMaxBytes = crypto::kSignedStoreMaxBytes;

std::vector<config::UserRule> read_rules_toml(const std::filesystem::path& path);

// The same read, telling a file that could not be read (not a regular file,
// over the size cap, not UTF-8, no access) from one that is absent or was
// read: its error is in `unreadable` and `rules` is empty. A caller that
// saves the rules again must not save over a file it could not read.
struct RulesFileRead {
  std::vector<config::UserRule> rules;
  std::optional<common::Error> unreadable;
};
RulesFileRead read_rules_toml_file(const std::filesystem::path& path);

// The same read, handing each rule that passes the per-rule checks to `sink`
// as it is read, in the file's order, so that a caller keeping the rules in
// a form of its own never holds the engine's list beside it; the caller
// orders them (sort_rules_by_priority's order). `malformed` says the file
// was refused after some rules may have been given: the caller drops them,
// as the file then loads as empty.
struct RulesFileStream {
  std::optional<common::Error> unreadable;
  bool malformed = false;
};
RulesFileStream stream_rules_toml_file(const std::filesystem::path& path, config::RuleSink& sink);

struct RulesSaveOptions {
  // Test seam: called before each step ("write", "sign", "rename",
  // "commit-signature"); returning false stops the save there, as a crash
  // would, leaving every file as it is at that moment.
  std::function<bool(std::string_view step)> proceed;
};

common::Result<void> save_rules_toml(const std::filesystem::path& path, std::span<const config::UserRule> rules,
                                     const RulesSaveOptions& options = {});

}  // namespace quarnel::persist
