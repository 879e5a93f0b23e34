// The capture switches and the WinDivert filter that capture actually runs
// with.
//
// The operator's desktop toggles can only widen what "config.toml" asks for
// (each switch is the file's value OR the toggle), so the start-up combines
// them here and composes the filter from the result. A configured
// `windivert_filter` is used verbatim only while neither capture switch is on;
// either switch replaces it with a composed filter.
#pragma once

#include <string>

#include "config/config_sections.h"

namespace quarnel::config {

struct CaptureSwitches {
  bool terminate_on_block = false;
  bool capture_all_ip = false;
  bool capture_loopback = false;
  bool operator==(const CaptureSwitches&) const = default;
};

// Each switch on when the file or the operator's override turns it on.
CaptureSwitches effective_capture_switches(const InterceptionConfig& cfg, const CaptureSwitches& overrides);

// True when any effective switch differs from the file's value (the start-up
// then says that the operator's settings widened capture).
bool capture_switches_widened(const InterceptionConfig& cfg, const CaptureSwitches& effective);

// The WinDivert filter text for the effective switches.
std::string capture_filter_in_effect(const InterceptionConfig& cfg, const CaptureSwitches& effective);

}  // namespace quarnel::config
