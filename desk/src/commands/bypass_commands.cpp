#include "commands/bypass_commands.h"

#include <algorithm>
#include <utility>

#include "commands/command_json.h"
#include "commands/setting_commands.h"
#include "common/ascii.h"
#include "common/utf8.h"
#include "common/written_record.h"

namespace quarnel::commands {
namespace {

bool valid_entry(std::string_view entry) {
  if (entry.empty() || entry.size() > kMaxBypassEntryBytes) return false;
  return std::all_of(entry.begin(), entry.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7E && c != '/' && c != '\\';
  });
}

struct Offender {
  std::string name;
  std::uint64_t count = 0;
};

inline constexpr auto offender_fields =
    common::field_list(common::record_field("name", &Offender::name), common::record_field("count", &Offender::count));

const common::RecordSpec<Offender>& record_spec(common::Tag<Offender>) {
  static const auto spec = common::written_record_spec<Offender>("BypassOffender", offender_fields);
  return spec;
}

struct BypassStatus {
  bool enabled = false;
  std::uint64_t blocked_total = 0;
  std::vector<Offender> top_offenders;
  std::vector<std::string> allowlist;
  bool enforcement_active = false;
};

inline constexpr auto bypass_status_fields = common::field_list(
    common::record_field("enabled", &BypassStatus::enabled),
    common::record_field("blocked_total", &BypassStatus::blocked_total),
    common::record_field("top_offenders", &BypassStatus::top_offenders),
    common::record_field("allowlist", &BypassStatus::allowlist),
    common::record_field("enforcement_active", &BypassStatus::enforcement_active));

const common::RecordSpec<BypassStatus>& record_spec(common::Tag<BypassStatus>) {
  static const auto spec = common::written_record_spec<BypassStatus>("BypassStatus", bypass_status_fields);
  return spec;
}

// The status, its shared-state part read in one hold.
std::string bypass_status_json(CommandHost& host) {
  auto status = host.with_shell([](ShellView& shell) {
    BypassStatus s;
    s.top_offenders.reserve(shell.bypass_attempts_by_exe.size());
    for (const auto& [name, count] : shell.bypass_attempts_by_exe) s.top_offenders.push_back({name, count});
    s.enabled = shell.settings.bypass_prevention_enabled;
    s.blocked_total = shell.bypass_attempts_total;
    s.allowlist = shell.settings.bypass_allowlist;
    return s;
  });
  // Highest count first; equal counts by name in byte order.
  auto& offenders = status.top_offenders;
  const std::size_t keep = std::min(offenders.size(), kBypassTopOffenders);
  std::partial_sort(offenders.begin(), offenders.begin() + static_cast<std::ptrdiff_t>(keep), offenders.end(),
                    [](const Offender& a, const Offender& b) {
                      return a.count != b.count ? a.count > b.count : a.name < b.name;
                    });
  offenders.resize(keep);
  status.enforcement_active = host.data_source_live();
  return common::write_json(status);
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
  // The commit's own answer (the settings) is not this command's, but a
  // save that failed is: the switch is live and announced all the same.
  auto committed =
      commit_settings_change(host, [&](state::EngineSettings& s) { s.bypass_prevention_enabled = args.enabled; });
  (void)state::emit_bool_event(host.ui(), kBypassPreventionChangedEvent, args.enabled);
  if (!committed) return committed;
  return bypass_status_json(host);
}

CommandAnswer handle_set_bypass_allowlist(CommandHost& host, state::SetBypassAllowlistArgs args) {
  auto normal = normalize_bypass_allowlist(args.processes);
  if (!normal) return std::unexpected(std::move(normal.error()));
  auto committed = commit_settings_change(host, [&](state::EngineSettings& s) { s.bypass_allowlist = *normal; });
  if (!committed) return committed;
  return json_string_list(*normal);
}

}  // namespace quarnel::commands
