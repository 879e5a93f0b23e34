#include "commands/setting_commands.h"

#include <algorithm>
#include <array>

#include "commands/command_json.h"
#include "commands/domain_list_commands.h"
#include "commands/store_write.h"
#include "common/ascii.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "state/validators.h"

namespace quarnel::commands {
namespace {

constexpr std::array<std::string_view, 5> kLogLevels = {"error", "warn", "info", "debug", "trace"};

std::unexpected<std::string> refuse(std::string_view prefix, std::string_view value, std::string_view suffix = "'") {
  std::string text(prefix);
  text += common::quoted_excerpt(value);
  text += suffix;
  return std::unexpected(std::move(text));
}

// The first entry of `list` that `valid` refuses, if any.
const std::string* first_invalid(const std::vector<std::string>& list, bool (*valid)(std::string_view)) {
  auto it = std::find_if(list.begin(), list.end(), [&](const std::string& e) { return !valid(e); });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

bool is_valid_doh_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < 8 || url.size() > 1024 || !url.starts_with(kScheme)) return false;
  if (url.find_first_of(std::string_view("\0 \t", 3)) != std::string_view::npos) return false;
  const std::size_t slash = url.substr(kScheme.size()).find('/');
  return slash != std::string_view::npos && slash != 0;
}

bool is_valid_dns_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || common::is_ascii_digit(c) || c == '_' || c == '-';
  });
}

CommandAnswer commit_settings_change(CommandHost& host, const std::function<void(state::EngineSettings&)>& change,
                                     const SettingsSideEffect& after_commit) {
  struct Copy {
    state::EngineSettings settings;
    std::optional<std::string> active_profile_id;
  };
  auto copy = host.with_shell([&](ShellView& shell) {
    change(shell.settings);
    return Copy{shell.settings, shell.active_profile_id};
  });
  auto unsaved = host.commit_shell_settings(copy.settings, copy.active_profile_id);
  const bool saved = !unsaved;
  if (after_commit) unsaved = all_unsaved(std::move(unsaved), after_commit(copy.settings, saved));
  common::JsonWriter out;
  state::serialize_engine_settings(copy.settings, out);
  return unless_unsaved(unsaved, out.take());
}

CommandAnswer handle_set_dns_provider(CommandHost& host, state::SetDnsProviderArgs args) {
  if (!state::is_known_dns_transport(args.provider)) {
    return refuse("DNS provider must be one of: system, dot, doh, doq (got '", args.provider, "')");
  }
  return commit_settings_change(host, [&](state::EngineSettings& s) { s.dns_provider = args.provider; });
}

CommandAnswer handle_set_dns_profile(CommandHost& host, state::SetDnsProfileArgs args) {
  if (!is_valid_dns_profile_id(args.profile_id)) {
    return refuse("DNS profile id must match [a-z0-9_-]{1,32} (got '", args.profile_id, "')");
  }
  if (!state::is_known_dns_transport(args.transport)) {
    return refuse("DNS transport must be one of: system, dot, doh, doq (got '", args.transport, "')");
  }
  if (auto* bad = first_invalid(args.dot_servers, is_valid_domain)) return refuse("invalid DoT host: '", *bad);
  if (auto* bad = first_invalid(args.doq_servers, is_valid_domain)) return refuse("invalid DoQ host: '", *bad);
  if (auto* bad = first_invalid(args.doh_servers, is_valid_doh_url)) {
    return refuse("invalid DoH URL (must be https:// with path): '", *bad);
  }
  const std::size_t servers = args.dot_servers.size() + args.doq_servers.size() + args.doh_servers.size();
  if (args.profile_id == "system" && servers > 0) {
    return std::unexpected("profile 'system' rejects server lists; got " + std::to_string(servers) + " entries");
  }
  if (auto ok = state::validate_dns_transport(args.transport, args.dot_servers.size(), args.doh_servers.size(),
                                              args.doq_servers.size());
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return commit_settings_change(host, [&](state::EngineSettings& s) {
    s.dns_profile_id = args.profile_id;
    s.dns_provider = args.transport;
    s.dns_dot_servers = args.dot_servers;
    s.dns_doq_servers = args.doq_servers;
    s.dns_doh_servers = args.doh_servers;
  });
}

CommandAnswer handle_set_log_level(CommandHost& host, state::SetLogLevelArgs args) {
  if (std::find(kLogLevels.begin(), kLogLevels.end(), args.level) == kLogLevels.end()) {
    return refuse("log level must be one of: error, warn, info, debug, trace (got '", args.level, "')");
  }
  return commit_settings_change(host, [&](state::EngineSettings& s) { s.log_level = args.level; });
}

}  // namespace quarnel::commands
