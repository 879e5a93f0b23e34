// The behaviour detections as the operator sees and tunes them: the fixed
// catalogue of the fifteen rows, the per-detection overrides (switched off,
// another threshold, window or severity) and the per-detector choice of what
// the automatic response does when one fires.
//
// An override is checked before anything changes; once in the shared state
// it is written to detection-overrides.json (the whole map, sorted by id,
// through a temporary file) when the desktop is set up, and the detectors'
// override table is refilled from the same copy, so the running detectors
// and the file always follow the same map. A failed write is logged and
// leaves the override in force for this run. Detector actions live only in
// the shared state and the live auto-response policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"

namespace quarnel::state {
struct SaveDetectionOverrideArgs;
struct SetDetectorActionArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

inline constexpr std::string_view kDetectionPersistTarget = "persist";

// The fifteen catalogue entries, in table order.
std::string detection_catalogue_json();

// The severity as the override error quotes it: None, or Some("...") with
// quotes, backslashes and control characters escaped.
std::string debug_optional_text(const std::optional<std::string>& text);

CommandAnswer handle_get_detection_rules(CommandHost& host, const Invocation& call);
CommandAnswer handle_save_detection_override(CommandHost& host, state::SaveDetectionOverrideArgs args);
CommandAnswer handle_set_detector_action(CommandHost& host, state::SetDetectorActionArgs args);

}  // namespace quarnel::commands
