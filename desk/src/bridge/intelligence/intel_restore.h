// The operator's own threat intelligence: the two stores the desktop keeps
// in its data directory and their restore into the live indicator registry
// when the in-process engine starts.
//
//   custom_indicators.json   a JSON array of indicator texts
//   custom_feeds.json        a JSON array of feed definitions, each token
//                            kept protected for the current user
//   threat-intel-disabled    marker: the operator switched feed fetching off
//
// Store problems never stop the engine: a missing, oversized or malformed
// file reads as an empty list, without a log line. A feed token that cannot
// be decoded or unprotected is not used at all (it is not the token, only
// its protected form): the feed is restored without it, so a feed that needs
// one is refused by the registry with the restore warning. No token text,
// stored or plain, is ever logged.
//
// An indicator text is classified in this order: an IPv4 or IPv6 address, a
// SHA-256 digest (exactly 64 hexadecimal digits), a JA4 fingerprint (three
// parts separated by "_", starting with t, q or d), else a domain.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "intelligence/feed_config.h"
#include "intelligence/ioc_registry.h"

namespace quarnel::bridge {

inline constexpr std::string_view kIntelLogTarget = "intel";
// The largest store read; an operator list is far smaller.
inline constexpr std::size_t kMaxIntelStoreBytes = 16 * 1024 * 1024;

// The stores as their writers read them: a missing file is an empty list,
// any other problem (unreadable, oversized, malformed) is an error, so a
// change is refused instead of replacing every stored entry by the new one.
// Feed tokens are left in their stored (protected) form.
common::Result<std::vector<std::string>> read_custom_indicators_strict(const std::filesystem::path& path);
common::Result<std::vector<intelligence::FeedConfig>> read_custom_feeds_stored(const std::filesystem::path& path);
// Replace a store (pretty JSON, two spaces a level, no final line feed)
// through a temporary file. Feed tokens are written as given: the caller
// protects a new token first. The feed store is readable by its owner only.
common::Result<void> write_custom_indicators(const std::filesystem::path& path, const std::vector<std::string>& list);
common::Result<void> write_custom_feeds(const std::filesystem::path& path,
                                        const std::vector<intelligence::FeedConfig>& feeds);

// The indicator texts in file order; empty on any problem.
std::vector<std::string> load_custom_indicators();
std::vector<std::string> load_custom_indicators(const std::optional<std::filesystem::path>& path);

// The feeds in file order with their tokens unprotected; empty on any
// problem with the file.
std::vector<intelligence::FeedConfig> load_custom_feeds();
std::vector<intelligence::FeedConfig> load_custom_feeds(const std::optional<std::filesystem::path>& path);

// The kind of one indicator text, white space trimmed; none when empty.
std::optional<intelligence::IndicatorValue> classify_indicator(std::string_view text);

// Classifies `text` and adds it as an operator indicator (threat type
// "custom", malware "user-added"); an empty text adds nothing.
void register_custom_indicator(const intelligence::IocRegistry& registry, std::string_view text);

// False while the "threat-intel-disabled" marker exists; true otherwise,
// also when there is no data directory.
bool is_threat_intel_enabled();

struct IntelStorePaths {
  std::optional<std::filesystem::path> indicators;
  std::optional<std::filesystem::path> feeds;
};
// The data directory's two stores.
IntelStorePaths intel_store_paths();

inline constexpr std::string_view kFeedNameEmptyMessage = "feed name is empty";
inline constexpr std::string_view kMispFeedNeedsTokenMessage =
    "MISP feeds require an API key \u2014 the engine refuses to fetch a MISP feed with no auth_token";

// Adds a stored feed to the registry with the checks its writers make: a
// name that is empty once trimmed and a MISP feed without a token are
// refused; then the registry's own refusal of the built-in names.
common::Result<void> register_persisted_feed(const intelligence::IocRegistry& registry,
                                             intelligence::FeedConfig feed);

// Restores the operator's indicators, then the feeds, in file order. A
// refused feed is logged as a warning and skipped.
void restore_custom_intel(const intelligence::IocRegistry& registry, const IntelStorePaths& paths);

}  // namespace quarnel::bridge
