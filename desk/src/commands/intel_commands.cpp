#include "commands/intel_commands.h"

#include <algorithm>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/intelligence/intel_bridge.h"
#include "bridge/intelligence/intel_restore.h"
#include "commands/command_json.h"
#include "commands/store_lock.h"
#include "commands/store_write.h"
#include "common/ascii.h"
#include "common/http/http_client.h"
#include "common/log.h"
#include "common/utf8.h"
#include "intelligence/ioc_refresh.h"
#include "state/data_dir.h"
#include "state/secret_text.h"

namespace quarnel::commands {
namespace {

constexpr std::uint8_t kCustomFeedConfidence = 80;
constexpr std::string_view kFeedUserInfoMessage =
    "feed URL carries user information; put the credential in the feed's auth_token instead";
constexpr std::string_view kReservedFeedMessage = "that name is reserved for a built-in feed and cannot be overwritten";

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

intelligence::IntelStats to_intel_stats(const state::IntelStats& s) { return {s.entry_count, s.last_updated}; }

// The feed tasks' view of the shared state, through the host.
class HostIntelStatus final : public intelligence::IntelStatusSink {
 public:
  explicit HostIntelStatus(CommandHost& host) : host_(host) {}
  void store_intel_stats(const intelligence::IntelStats& stats) override {
    host_.visit_shell([&](ShellView& shell) { shell.intel = bridge::to_shell_intel_stats(stats); });
  }
  void replace_feed_statuses(std::vector<intelligence::FeedStatus> statuses) override {
    auto feeds = bridge::to_threat_feed_presets(std::move(statuses));
    host_.visit_shell([&](ShellView& shell) { shell.threat_feeds = std::move(feeds); });
  }

 private:
  CommandHost& host_;
};

intelligence::EventEmitter host_emitter(CommandHost& host) {
  return [&host](std::string_view event, std::string payload) { return host.ui().emit(event, payload); };
}

intelligence::IntelStats current_intel_stats(CommandHost& host) {
  return to_intel_stats(host.with_shell([](ShellView& shell) { return shell.intel; }));
}

std::string store_refusal(std::string_view store, const common::Error& error) {
  return std::string(store) + " could not be read (" + error.full_text() +
         "); it was left as it is and nothing was changed";
}

// Logs the failure and answers why the store does not hold the change.
std::string store_write_failure(std::string_view store, const common::Error& error) {
  LOG_WARN(bridge::kIntelLogTarget, "{} could not be written: {}", store, error.full_text());
  return store_not_written(store, error.full_text());
}

// The answer when the store could not be written: the change runs when the
// registry took it (`live`), else nothing was changed at all.
CommandAnswer answer_write(const std::optional<std::string>& unsaved, bool live) {
  if (!unsaved) return json_null();
  if (live) return unsaved_live(*unsaved);
  return unsaved_nothing_changed(*unsaved);
}

// custom_feeds.json as its writers see it: read strictly before anything
// changes, then rewritten with the named feed dropped (and one added). The
// store holds the file's lock from the read until it is dropped.
class FeedStore {
 public:
  // None inside when there is no data directory (nothing is stored then);
  // the refusal when the store exists but cannot be read.
  static std::expected<FeedStore, std::string> open() {
    FeedStore store;
    store.held_ = std::unique_lock(store_lock(StoreFile::custom_feeds));
    store.path_ = state::custom_feeds_path();
    if (!store.path_) return store;
    auto read = bridge::read_custom_feeds_stored(*store.path_);
    if (!read) return std::unexpected(store_refusal("custom_feeds.json", read.error()));
    store.feeds_ = std::move(*read);
    return store;
  }
  // Drops every feed named `name` (ASCII case ignored), appends `added` when
  // given and writes the list (even when nothing changed). None when the
  // file holds the list, else why it does not.
  std::optional<std::string> replace(std::string_view name, std::optional<intelligence::FeedConfig> added) {
    if (!path_) return std::nullopt;
    const std::string lowered = common::ascii_lowercase(name);
    std::erase_if(feeds_, [&](const intelligence::FeedConfig& f) { return common::ascii_lowercase(f.name) == lowered; });
    if (added) feeds_.push_back(std::move(*added));
    if (auto written = bridge::write_custom_feeds(*path_, feeds_); !written)
      return store_write_failure("custom_feeds.json", written.error());
    return std::nullopt;
  }

 private:
  std::unique_lock<std::mutex> held_;
  std::optional<std::filesystem::path> path_;
  std::vector<intelligence::FeedConfig> feeds_;
};

// http(s) only; tls_skip_verify only for a feed on a local address.
std::optional<std::string> url_refusal(std::string_view url, bool tls_skip_verify) {
  if (url.starts_with("file://")) {
    return std::string(
        "file:// feeds are not accepted: the engine runs with administrator rights and would read local files on "
        "the page's behalf");
  }
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return std::string("feed URL must start with https:// or http://");
  // Credentials in the URL would be stored in the clear with the feed (its
  // token is protected) and sent as Basic authentication on every refresh.
  // The authority is looked at as written, so a URL the parser refuses (a
  // port out of range, a space in the host) is refused for its '@' first;
  // neither refusal repeats the URL, which may hold a password.
  const std::string_view after_scheme = url.substr(url.find("://") + 3);
  if (after_scheme.substr(0, after_scheme.find_first_of("/?#")).find('@') != std::string_view::npos)
    return std::string(kFeedUserInfoMessage);
  auto parts = common::parse_url(std::string(url));
  if (!parts) return "feed URL is not a valid URL (" + parts.error() + ")";
  if (parts->user_info) return std::string(kFeedUserInfoMessage);
  if (parts->host.empty()) return std::string("feed URL has no host");
  if (tls_skip_verify && !intelligence::feed_url_is_local(url)) {
    return std::string(
        "tls_skip_verify is only accepted for a feed on a local address (localhost or a loopback or private "
        "address literal)");
  }
  return std::nullopt;
}

}  // namespace

std::optional<intelligence::FeedFormat> feed_format_from_command(std::string_view name) {
  using intelligence::FeedFormat;
  if (name == "feodo_csv") return FeedFormat::FeodoCsv;
  if (name == "threatfox_json") return FeedFormat::ThreatFoxJson;
  if (name == "ip_list") return FeedFormat::PlainIpList;
  if (name == "domain_list") return FeedFormat::PlainDomainList;
  if (name == "misp_json") return FeedFormat::MispJson;
  return std::nullopt;
}

CommandAnswer handle_get_intel_stats(CommandHost& host, const Invocation&) {
  return intelligence::intel_stats_json(current_intel_stats(host));
}

CommandAnswer handle_get_ioc_feeds(CommandHost& host, const Invocation&) {
  const auto feeds = host.with_shell([](ShellView& shell) { return shell.threat_feeds; });
  std::string out = "[";
  for (const auto& f : feeds) {
    if (out.size() > 1) out += ',';
    out += intelligence::feed_status_json({{f.id, f.name, f.format, f.url}, f.last_refresh_ms, f.entry_count});
  }
  out += ']';
  return out;
}

CommandAnswer handle_refresh_intel_feeds(CommandHost& host, const Invocation&) {
  if (auto registry = host.ioc_registry()) {
    // The refresh records its own figures and emits the event when it ends;
    // the answer is what the last completed refresh left.
    auto clock = registry->options().clock;
    host.spawn([&host, registry = *registry, clock = std::move(clock)] {
      bridge::run_intel_refresh_blocking(host_emitter(host), registry, std::make_shared<HostIntelStatus>(host), clock);
    });
    return intelligence::intel_stats_json(current_intel_stats(host));
  }
  const auto stats = current_intel_stats(host);
  (void)intelligence::emit_intel_feed_refreshed(host_emitter(host), stats);
  return intelligence::intel_stats_json(stats);
}

CommandAnswer handle_register_feed(CommandHost& host, state::RegisterFeedArgs args) {

  const std::string name(common::trim_unicode_space(args.name));
  if (name.empty()) return refuse(std::string(bridge::kFeedNameEmptyMessage));
  const std::string url(common::trim_unicode_space(args.url));
  if (auto refusal = url_refusal(url, args.tls_skip_verify)) return refuse(std::move(*refusal));
  std::optional<std::string> token;
  if (args.auth_token) {
    if (auto t = common::trim_unicode_space(*args.auth_token); !t.empty()) token.emplace(t);
  }
  const auto format = feed_format_from_command(args.format);
  if (format == intelligence::FeedFormat::MispJson && !token) return refuse(std::string(bridge::kMispFeedNeedsTokenMessage));
  if (!format) {
    return refuse("unsupported feed format '" + common::quoted_excerpt(args.format) +
                  "' \u2014 expected feodo_csv, threatfox_json, ip_list, domain_list, or misp_json");
  }
  std::optional<std::string> tlp;
  if (args.misp_tlp_gte) {
    if (auto t = common::trim_unicode_space(*args.misp_tlp_gte); !t.empty()) tlp.emplace(t);
  }
  if (intelligence::is_builtin_feed_name(name)) return refuse(std::string(kReservedFeedMessage));

  // The token's stored form is made before anything changes: a token that
  // cannot be protected is never stored, in the clear or otherwise.
  std::optional<std::string> stored_token;
  if (token) {
    stored_token = state::dpapi_protect(*token);
    if (!stored_token)
      return refuse("the feed's token could not be protected for storage; the feed was not registered");
  }

  auto store = FeedStore::open();
  if (!store) return refuse(std::move(store.error()));

  intelligence::FeedConfig feed;
  feed.name = name;
  feed.url = url;
  feed.format = *format;
  feed.auth_token = token;
  feed.default_confidence = kCustomFeedConfidence;
  feed.tls_skip_verify = args.tls_skip_verify;
  feed.misp_tlp_gte = tlp;
  feed.ttl_secs = args.ttl_secs;
  feed.misp_push_sightings = args.misp_push_sightings;

  const auto registry = host.ioc_registry();
  if (registry) {
    if (auto added = intelligence::register_custom_feed(*registry, feed); !added) return refuse(added.error().message);
  } else {
    LOG_WARN(bridge::kIntelLogTarget,
             "register_feed('{}') called before the IOC registry bootstrapped \u2014 feed persisted, will become live "
             "after a restart (not this session, despite normally being picked up on the next refresh)",
             name);
  }

  feed.auth_token = std::move(stored_token);
  return answer_write(store->replace(name, std::move(feed)), registry.has_value());
}

CommandAnswer handle_remove_feed(CommandHost& host, state::RemoveFeedArgs args) {
  const auto registry = host.ioc_registry();
  if (registry && intelligence::is_builtin_feed_name(args.name))
    return refuse("that name is a built-in feed and cannot be removed");

  auto store = FeedStore::open();
  if (!store) return refuse(std::move(store.error()));
  if (registry) (void)intelligence::remove_custom_feed(*registry, args.name);
  return answer_write(store->replace(args.name, std::nullopt), registry.has_value());
}

CommandAnswer handle_add_custom_indicator(CommandHost& host, state::AddCustomIndicatorArgs args) {
  const std::string indicator(common::trim_unicode_space(args.indicator));
  if (indicator.empty()) return refuse("indicator is empty");

  const auto path = state::custom_indicators_path();
  std::lock_guard held(store_lock(StoreFile::custom_indicators));
  std::vector<std::string> stored;
  if (path) {
    auto read = bridge::read_custom_indicators_strict(*path);
    if (!read) return refuse(store_refusal("custom_indicators.json", read.error()));
    stored = std::move(*read);
  }
  const auto registry = host.ioc_registry();
  if (registry) bridge::register_custom_indicator(*registry, indicator);
  std::optional<std::string> unsaved;
  if (path && std::find(stored.begin(), stored.end(), indicator) == stored.end()) {
    stored.push_back(indicator);
    if (auto written = bridge::write_custom_indicators(*path, stored); !written)
      unsaved = store_write_failure("custom_indicators.json", written.error());
  }
  return answer_write(unsaved, registry.has_value());
}

}  // namespace quarnel::commands
