#include "commands/blocklist_source_commands.h"

#include <limits>

#include "commands/command_json.h"
#include "common/ascii.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/utf8.h"
#include "common/written_record.h"
#include "dns/blocklist_categories.h"

namespace quarnel::commands {
namespace {

struct BlocklistStats {
  bool enabled = false;
  std::uint32_t entry_count = 0;
  std::uint64_t last_refresh_ms = 0;
};

inline constexpr auto blocklist_stats_fields = common::field_list(
    common::record_field("enabled", &BlocklistStats::enabled),
    common::record_field("entry_count", &BlocklistStats::entry_count),
    common::record_field("last_refresh_ms", &BlocklistStats::last_refresh_ms));

const common::RecordSpec<BlocklistStats>& record_spec(common::Tag<BlocklistStats>) {
  static const auto spec = common::written_record_spec<BlocklistStats>("BlocklistStats", blocklist_stats_fields);
  return spec;
}

state::BlocklistSourcesAnswer sources_of(const ShellView& shell) {
  constexpr std::uint64_t kMaxTime = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return {shell.blocklist_enabled,
          shell.blocklist_primary_url,
          shell.blocklist_extra_urls,
          static_cast<std::int64_t>(std::min(shell.blocklist_last_refresh_ms, kMaxTime)),
          shell.blocklist_entry_count,
          shell.blocklist_categories};
}

std::string sources_json(const state::BlocklistSourcesAnswer& answer) {
  common::JsonWriter out;
  state::serialize_blocklist_sources(out, answer);
  return out.take();
}

}  // namespace

std::string builtin_blocklist_primary_url() {
  return std::string(dns::find_catalogue_category("ads_trackers_malware")->source);
}

std::optional<std::string_view> url_host(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.rfind(':'));
}

bool is_valid_blocklist_url(std::string_view url) {
  if (url.empty() || url.size() > kMaxBlocklistUrlBytes) return false;
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (url.find_first_of(std::string_view("\0 \t", 3)) != std::string_view::npos) return false;
  if (rest.find('/') == std::string_view::npos) return false;
  // User information ("name@host") would hide the real host from the test
  // below ("x@127.0.0.1" is no address literal), and a list never needs it.
  if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos) return false;
  auto host = url_host(url);
  return host && !is_internal_host(*host);
}

CommandAnswer handle_get_blocklist_stats(CommandHost& host, const Invocation&) {
  struct Copy {
    bool enabled;
    std::uint32_t count;
    std::uint64_t last_refresh_ms;
  };
  auto copy = host.with_shell([](ShellView& shell) {
    return Copy{shell.blocklist_enabled, shell.blocklist_entry_count, shell.blocklist_last_refresh_ms};
  });
  // The remote list is an atomically swapped set, so its live count is read
  // without waiting for a download.
  if (auto live = host.engine_blocklist_entry_count()) copy.count = *live;
  return common::write_json(BlocklistStats{copy.enabled, copy.enabled ? copy.count : 0, copy.last_refresh_ms});
}

CommandAnswer handle_get_blocklist_sources(CommandHost& host, const Invocation&) {
  return sources_json(host.with_shell([](ShellView& shell) { return sources_of(shell); }));
}

CommandAnswer handle_set_blocklist_sources(CommandHost& host, state::SetBlocklistSourcesArgs args) {
  if (!is_valid_blocklist_url(args.primary_url)) {
    return std::unexpected("invalid primary blocklist URL: '" + common::quoted_excerpt(args.primary_url) + "'");
  }
  if (args.extra_urls.size() > kMaxExtraBlocklistUrls) {
    return std::unexpected("custom blocklist sources capped at " + std::to_string(kMaxExtraBlocklistUrls) + " (got " +
                           std::to_string(args.extra_urls.size()) + ")");
  }
  for (const auto& url : args.extra_urls) {
    if (!is_valid_blocklist_url(url)) return std::unexpected("invalid extra blocklist URL: '" + common::quoted_excerpt(url) + "'");
  }
  auto answer = host.with_shell([&](ShellView& shell) {
    shell.blocklist_enabled = args.enabled;
    shell.blocklist_primary_url = args.primary_url;
    shell.blocklist_extra_urls = args.extra_urls;
    return sources_of(shell);
  });
  return sources_json(answer);
}

CommandAnswer handle_refresh_blocklist(CommandHost& host, const Invocation&) {
  auto sources = host.with_shell([](ShellView& shell) -> std::optional<std::vector<std::string>> {
    if (!shell.blocklist_enabled) return std::nullopt;
    std::vector<std::string> out{shell.blocklist_primary_url};
    out.insert(out.end(), shell.blocklist_extra_urls.begin(), shell.blocklist_extra_urls.end());
    return out;
  });
  if (!sources) return std::unexpected(std::string("blocklist is disabled; enable it before refreshing"));
  std::uint32_t count = 0;
  if (auto outcome = host.refresh_engine_blocklist(*sources)) {
    if (outcome->install_error) {
      common::log(common::LogLevel::Error, kBlocklistBridgeLogTarget, "refresh_all failed: {}", *outcome->install_error);
    }
    count = outcome->entry_count;
  } else {
    count = host.with_shell([](ShellView& shell) { return shell.blocklist_entry_count; });
  }
  const auto now_ms = static_cast<std::uint64_t>(host.clock().wall_ns() / 1'000'000);
  host.with_shell([&](ShellView& shell) {
    shell.blocklist_entry_count = count;
    shell.blocklist_last_refresh_ms = now_ms;
  });
  return common::write_json(BlocklistStats{true, count, now_ms});
}

}  // namespace quarnel::commands
