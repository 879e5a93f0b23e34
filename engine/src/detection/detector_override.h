// Operator overrides of the detectors, as the engine consults them.
//
// The desktop keeps the operator's overrides in its store and fills one
// shared table from them; the engine is handed a reference when it starts
// and reads the entry of a detector when that detector runs. The table is
// sharded so a lookup locks only its key's shard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/sharded_map.h"

namespace quarnel::detection {

struct DetectorOverride {
  bool disabled = false;                     // the detector is switched off
  std::optional<std::uint32_t> threshold;    // instead of the detector's own
  std::optional<std::uint32_t> window_secs;  // instead of the detector's own
  std::optional<std::string> severity;       // reported instead of the detector's own

  bool operator==(const DetectorOverride&) const = default;
};

// Detector id → override.
using DetectorOverrideTable = common::ShardedMap<std::string, DetectorOverride>;

}  // namespace quarnel::detection
