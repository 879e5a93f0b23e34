#include "commands/detection_commands.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/auto_response_commands.h"
#include "commands/command_json.h"
#include "commands/store_lock.h"
#include "commands/store_write.h"
#include "common/ascii.h"
#include "common/log.h"
#include "common/utf8.h"
#include "common/written_record.h"
#include "detection/behavior_rules.h"
#include "state/desktop_stores.h"
#include "state/validators.h"

namespace quarnel::commands {
namespace {

bool valid_severity(const std::optional<std::string>& severity) {
  if (!severity) return true;
  constexpr std::string_view kSeverities[] = {"info", "low", "medium", "high", "critical"};
  return std::find(std::begin(kSeverities), std::end(kSeverities), *severity) != std::end(kSeverities);
}

// Writes the whole map (when the desktop is set up) and refills the
// detectors' table from it, which then runs whether or not the file took
// it; none when the file holds the map, else why it does not.
std::optional<std::string> persist_and_install(CommandHost& host,
                                               const std::map<std::string, state::DetectionOverride>& overrides) {
  std::optional<std::string> unsaved;
  if (host.app_ready()) {
    const auto now_ms = static_cast<std::uint64_t>(host.clock().wall_ns() / 1'000'000);
    if (auto saved = state::save_detection_overrides(overrides, now_ms); !saved) {
      common::log(common::LogLevel::Error, kDetectionPersistTarget,
                  "save_detection_overrides failed ({}); overrides will not survive restart", saved.error().text());
      unsaved = store_not_written("detection-overrides.json", saved.error().text());
    }
  }
  state::fill_detection_override_table(host.detection_override_table(), overrides);
  return unsaved;
}

// One row of the detector catalogue as the page lists it.
struct CatalogueRow {
  std::string_view id;
  std::string_view name;
  std::string_view mitre_tactic;
  std::string_view mitre_technique;
  std::string severity;
  std::string_view tracker_kind;
  std::uint64_t default_window_secs = 0;
  std::uint32_t default_threshold = 0;
};

inline constexpr auto catalogue_row_fields = common::field_list(
    common::record_field("id", &CatalogueRow::id), common::record_field("name", &CatalogueRow::name),
    common::record_field("mitre_tactic", &CatalogueRow::mitre_tactic),
    common::record_field("mitre_technique", &CatalogueRow::mitre_technique),
    common::record_field("severity", &CatalogueRow::severity),
    common::record_field("tracker_kind", &CatalogueRow::tracker_kind),
    common::record_field("default_window_secs", &CatalogueRow::default_window_secs),
    common::record_field("default_threshold", &CatalogueRow::default_threshold));

const common::RecordSpec<CatalogueRow>& record_spec(common::Tag<CatalogueRow>) {
  static const auto spec = common::written_record_spec<CatalogueRow>("DetectorCatalogueRow", catalogue_row_fields);
  return spec;
}

}  // namespace

std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const char c : *text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", b);
        } else {
          out += c;
        }
    }
  }
  out += "\")";
  return out;
}

std::string detection_catalogue_json() {
  std::vector<CatalogueRow> rows;
  rows.reserve(detection::kBehaviorRuleCount);
  for (const auto& row : detection::behavior_rules()) {
    rows.push_back({row.id, row.title, row.mitre_tactic, row.mitre_technique, common::ascii_lowercase(row.severity),
                    detection::tracker_kind_text(row.tracker_kind), row.window_secs, row.threshold});
  }
  return common::write_json(rows);
}

CommandAnswer handle_get_detection_rules(CommandHost&, const Invocation&) { return detection_catalogue_json(); }

CommandAnswer handle_save_detection_override(CommandHost& host, state::SaveDetectionOverrideArgs args) {
  state::DetectionOverride& o = args.override_;
  if (!state::is_valid_id(o.rule_id) || !valid_severity(o.severity)) {
    std::optional<std::string> severity;
    if (o.severity) severity = common::quoted_excerpt(*o.severity);
    return std::unexpected(fmt::format(
        "invalid detection override: rule_id must be 1-64 [a-zA-Z0-9_-]; severity must be one of "
        "info/low/medium/high/critical (got rule_id='{}', severity={})",
        common::quoted_excerpt(o.rule_id), debug_optional_text(severity)));
  }
  std::string id = o.rule_id;
  // The change and the write of the table as it then stands are one step: a
  // copy taken before another writer's change must never be written after it.
  std::lock_guard held(store_lock(StoreFile::detection_overrides));
  auto copy = host.with_shell([&](ShellView& shell) {
    shell.detection_overrides.insert_or_assign(std::move(id), std::move(o));
    return shell.detection_overrides;
  });
  return unless_unsaved(persist_and_install(host, copy), json_null());
}

CommandAnswer handle_set_detector_action(CommandHost& host, state::SetDetectorActionArgs args) {
  if (!state::is_valid_id(args.detector_id)) {
    return std::unexpected(fmt::format("invalid detector id '{}': must be 1-64 [a-zA-Z0-9_-]",
                                       common::quoted_excerpt(args.detector_id)));
  }
  const std::string& action = args.action;
  if (action != "observe" && action != "alert" && action != "block") {
    return std::unexpected(fmt::format("invalid detector action '{}': must be observe | alert | block",
                                       common::quoted_excerpt(action)));
  }
  host.with_shell([&](ShellView& shell) {
    if (action == "observe") {
      shell.detector_actions.erase(args.detector_id);
    } else {
      shell.detector_actions.insert_or_assign(args.detector_id, action);
    }
  });
  apply_auto_response_policy(host);
  return json_null();
}

}  // namespace quarnel::commands
