#include "bridge/intel_restore.h"

#include <utility>

#include "common/ascii.h"
#include "common/file_read.h"
#include "common/json_read.h"
#include "common/log.h"
#include "common/utf8.h"
#include "config/ip_address.h"
#include "state/data_dir.h"
#include "state/secret_text.h"

namespace quarnel::bridge {

namespace {

std::optional<std::string> read_store(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto bytes = common::read_file_bytes<std::string>(*path, kMaxIntelStoreBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (common::hex_digit_value(c) < 0) return false;
  return true;
}

bool is_ja4_shape(std::string_view text) {
  if (text.empty() || (text.front() != 't' && text.front() != 'q' && text.front() != 'd')) return false;
  std::size_t parts = 1;
  for (char c : text)
    if (c == '_') ++parts;
  return parts == 3;
}

}  // namespace

std::vector<std::string> load_custom_indicators() { return load_custom_indicators(state::custom_indicators_path()); }

std::vector<std::string> load_custom_indicators(const std::optional<std::filesystem::path>& path) {
  const auto text = read_store(path);
  if (!text) return {};
  auto list = common::read_json<std::vector<std::string>>(*text);
  if (!list) return {};
  return std::move(*list);
}

std::vector<intelligence::FeedConfig> load_custom_feeds() { return load_custom_feeds(state::custom_feeds_path()); }

std::vector<intelligence::FeedConfig> load_custom_feeds(const std::optional<std::filesystem::path>& path) {
  const auto text = read_store(path);
  if (!text) return {};
  auto feeds = common::read_json<std::vector<intelligence::FeedConfig>>(*text);
  if (!feeds) return {};
  for (auto& feed : *feeds) {
    if (!feed.auth_token || feed.auth_token->empty()) continue;
    if (auto plain = state::dpapi_unprotect(*feed.auth_token)) {
      feed.auth_token = std::move(plain);
      continue;
    }
    // The stored text is the protected form, never the token itself.
    feed.auth_token.reset();
    LOG_WARN(kIntelLogTarget, "custom feed '{}': its stored token could not be unprotected; the feed is restored without it",
             feed.name);
  }
  return std::move(*feeds);
}

std::optional<intelligence::IndicatorValue> classify_indicator(std::string_view text) {
  const std::string_view trimmed = common::trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto address = config::parse_ip_address(trimmed)) return intelligence::IndicatorValue{*address};
  if (is_hex_digest(trimmed)) return intelligence::IndicatorValue{intelligence::IndicatorSha256{std::string(trimmed)}};
  if (is_ja4_shape(trimmed)) return intelligence::IndicatorValue{intelligence::IndicatorJa4{std::string(trimmed)}};
  return intelligence::IndicatorValue{intelligence::IndicatorDomain{std::string(trimmed)}};
}

void register_custom_indicator(const intelligence::IocRegistry& registry, std::string_view text) {
  if (auto value = classify_indicator(text)) registry.insert_custom_indicator(*value, "custom", "user-added");
}

bool is_threat_intel_enabled() { return !state::marker_exists(state::Marker::ThreatIntelDisabled); }

IntelStorePaths intel_store_paths() { return {state::custom_indicators_path(), state::custom_feeds_path()}; }

common::Result<void> register_persisted_feed(const intelligence::IocRegistry& registry,
                                             intelligence::FeedConfig feed) {
  if (common::trim_unicode_space(feed.name).empty()) return common::fail(std::string(kFeedNameEmptyMessage));
  if (feed.format == intelligence::FeedFormat::MispJson && (!feed.auth_token || feed.auth_token->empty()))
    return common::fail(std::string(kMispFeedNeedsTokenMessage));
  return intelligence::register_custom_feed(registry, std::move(feed));
}

void restore_custom_intel(const intelligence::IocRegistry& registry, const IntelStorePaths& paths) {
  for (const auto& text : load_custom_indicators(paths.indicators)) register_custom_indicator(registry, text);
  for (auto& feed : load_custom_feeds(paths.feeds)) {
    const std::string name = feed.name;
    if (auto added = register_persisted_feed(registry, std::move(feed)); !added)
      LOG_WARN(kIntelLogTarget, "restore_custom_feeds: skipping persisted feed '{}': {}", name, added.error().message);
  }
}

}  // namespace quarnel::bridge
