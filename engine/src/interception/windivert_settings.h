// Whether packet diversion can be used at all, and the settings records of
// the two diverting capture back ends.
//
// The availability test answers the pump's first question when it chooses
// how to capture: is the divert library in one of its default places and
// loadable? It never looks at the configured override, and it takes the
// library's digest before it loads anything: a file that is not on the
// allow-list is reported unavailable without a byte of it being mapped, so
// the test cannot run the load-time code of a planted or modified library.
// The test loads and unloads the library only; resolving the entry points and
// opening the driver are left to the back end that starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/cancel.h"

namespace quarnel::interception {

// The settings of a diverting back end, shared read-only with it for its
// whole run. The sniff back end reads only `dll_path`, `filter` and
// `priority` (always -1 there).
// How long a diverted packet may wait for its verdict, counted from capture.
inline constexpr std::chrono::milliseconds kVerdictWait{50};

struct WinDivertSettings {
  std::filesystem::path dll_path;
  std::string filter;
  std::int16_t priority = 1000;
  bool fail_closed = true;
  bool terminate_on_block = false;
  // The verdict bound; only tests change it, to tell the order of events
  // apart with a margin no scheduler hiccup reaches.
  std::chrono::milliseconds verdict_wait = kVerdictWait;
  // The engine's stop. A receive thread blocked in the driver wakes only when
  // its handle closes, so a stop closes the handle; without a token only the
  // device ending the handle ends the interceptor.
  std::optional<common::CancellationToken> stop;
};

inline constexpr std::int16_t kSniffPriority = -1;

// False when the operator's deep-inspection switch is off, when no library
// sits at a default place, when its digest is not allowed, or when it cannot
// be loaded; true after loading and unloading it. Logs nothing.
bool windivert_available(bool deep_inspection_permitted);

WinDivertSettings make_windivert_enforce_config(std::string dll_override, std::string filter, std::int16_t priority,
                                                bool fail_closed, bool terminate_on_block);
WinDivertSettings make_windivert_sniff_config(std::string dll_override, std::string filter);

}  // namespace quarnel::interception
