#include "commands/bypass_commands.h"

#include <algorithm>
#include <utility>

#include "commands/command_json.h"
#include "commands/setting_commands.h"
#include "common/ascii.h"
#include "common/json_writer.h"
#include "common/json_write_values.h"
#include "common/utf8.h"

namespace quarnel::commands {
namespace {

bool valid_entry(std::string_view entry) {
  if (entry.empty() || entry.size() > kMaxBypassEntryBytes) return false;
  return std::all_of(entry.begin(), entry.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7E && c != '/' && c != '\\';
  });
}

// The status, its shared-state part read in one hold.
std::string bypass_status_json(CommandHost& host) {
  struct Snapshot {
    bool enabled = false;
    std::uint64_t total = 0;
    std::vector<std::pair<std::string, std::uint64_t>> offenders;
    std::vector<std::string> allowlist;
  };
  auto snap = host.with_shell([](ShellView& shell) {
    Snapshot s;
    s.offenders.assign(shell.bypass_attempts_by_exe.begin(), shell.bypass_attempts_by_exe.end());
    s.enabled = shell.settings.bypass_prevention_enabled;
    s.total = shell.bypass_attempts_total;
    s.allowlist = shell.settings.bypass_allowlist;
    return s;
  });
  // Highest count first; equal counts by name in byte order.
  auto& offenders = snap.offenders;
  const std::size_t keep = std::min(offenders.size(), kBypassTopOffenders);
  std::partial_sort(offenders.begin(), offenders.begin() + static_cast<std::ptrdiff_t>(keep), offenders.end(),
                    [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  offenders.resize(keep);
  const bool live = host.data_source_live();

  common::JsonWriter out;
  out.begin_object();
  out.key("enabled");
  out.boolean(snap.enabled);
  out.key("blocked_total");
  out.unsigned_integer(snap.total);
  out.key("top_offenders");
  out.begin_array();
  for (const auto& [name, count] : offenders) {
    out.begin_object();
    out.key("name");
    out.string(name);
    out.key("count");
    out.unsigned_integer(count);
    out.end_object();
  }
  out.end_array();
  out.key("allowlist");
  common::write_string_array(out, snap.allowlist);
  out.key("enforcement_active");
  out.boolean(live);
  out.end_object();
  return out.take();
}

}  // namespace

std::expected<std::vector<std::string>, std::string> normalize_bypass_allowlist(
    const std::vector<std::string>& processes) {
  if (processes.size() > kMaxBypassAllowlist) {
    return std::unexpected("allowlist capped at " + std::to_string(kMaxBypassAllowlist) + " entries (got " +
                           std::to_string(processes.size()) + ")");
  }
  std::vector<std::string> out;
  out.reserve(processes.size());
  for (const auto& entry : processes) {
    std::string normal = common::ascii_lowercase(common::trim_unicode_space(entry));
    if (!valid_entry(normal)) {
      return std::unexpected("invalid allowlist entry: '" + common::quoted_excerpt(entry) + "'");
    }
    out.push_back(std::move(normal));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

CommandAnswer handle_get_bypass_prevention(CommandHost& host, const Invocation&) { return bypass_status_json(host); }

CommandAnswer handle_set_bypass_prevention(CommandHost& host, state::SetBypassEnabledArgs args) {
  (void)commit_settings_change(host, [&](state::EngineSettings& s) { s.bypass_prevention_enabled = args.enabled; });
  (void)state::emit_bool_event(host.ui(), kBypassPreventionChangedEvent, args.enabled);
  return bypass_status_json(host);
}

CommandAnswer handle_set_bypass_allowlist(CommandHost& host, state::SetBypassAllowlistArgs args) {
  auto normal = normalize_bypass_allowlist(args.processes);
  if (!normal) return std::unexpected(std::move(normal.error()));
  (void)commit_settings_change(host, [&](state::EngineSettings& s) { s.bypass_allowlist = *normal; });
  return json_string_list(*normal);
}

}  // namespace quarnel::commands
