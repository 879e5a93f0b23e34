#include "bridge/intelligence/intel_restore.h"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/json_read.h"
#include "common/log.h"
#include "common/utf8.h"
#include "config/ip_address.h"
#include "state/data_dir.h"
#include "state/secret_text.h"

namespace quarnel::bridge {

namespace {

// The store's text; an empty list's text when the file does not exist.
common::Result<std::string> read_store_text(const std::filesystem::path& path) {
  auto bytes = common::read_file_bytes<std::string>(path, kMaxIntelStoreBytes);
  if (!bytes) {
    if (bytes.error().os_code == ENOENT) return std::string("[]");
    return common::fail_with(fmt::format("read {}", path.string()), std::move(bytes.error()));
  }
  return std::move(*bytes);
}

template <typename T>
common::Result<std::vector<T>> read_store_strict(const std::filesystem::path& path) {
  auto text = read_store_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto list = common::read_json<std::vector<T>>(*text);
  if (!list) return common::fail(fmt::format("parse {}: {}", path.string(), list.error().message));
  return std::move(*list);
}

template <typename T>
std::vector<T> read_store_lenient(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto list = read_store_strict<T>(*path);
  return list ? std::move(*list) : std::vector<T>{};
}

common::Result<void> write_store(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows in the write
  common::AtomicWriteOptions options;
  options.mode = mode;
  return common::write_file_atomic(path, text, options);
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

common::Result<std::vector<std::string>> read_custom_indicators_strict(const std::filesystem::path& path) {
  return read_store_strict<std::string>(path);
}

common::Result<std::vector<intelligence::FeedConfig>> read_custom_feeds_stored(const std::filesystem::path& path) {
  return read_store_strict<intelligence::FeedConfig>(path);
}

common::Result<void> write_custom_indicators(const std::filesystem::path& path, const std::vector<std::string>& list) {
  return write_store(path, common::write_json(list, common::JsonWriter::Style::pretty), 0644);
}

common::Result<void> write_custom_feeds(const std::filesystem::path& path,
                                        const std::vector<intelligence::FeedConfig>& feeds) {
  return write_store(path, common::write_json(feeds, common::JsonWriter::Style::pretty), 0600);
}

std::vector<std::string> load_custom_indicators(const std::optional<std::filesystem::path>& path) {
  return read_store_lenient<std::string>(path);
}

std::vector<intelligence::FeedConfig> load_custom_feeds() { return load_custom_feeds(state::custom_feeds_path()); }

std::vector<intelligence::FeedConfig> load_custom_feeds(const std::optional<std::filesystem::path>& path) {
  auto feeds = read_store_lenient<intelligence::FeedConfig>(path);
  for (auto& feed : feeds) {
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
  return feeds;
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
