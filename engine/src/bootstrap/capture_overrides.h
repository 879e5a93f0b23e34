// The operator's capture toggles as the engine start-up reads them.
//
// The desktop application sets three process-wide switches from the
// operator's settings and marker files (terminate on block, capture all IP,
// capture loopback); the start-up reads them once and ORs each with the
// configured value (config/capture_filter.h).
#pragma once

#include "config/capture_filter.h"

namespace quarnel::bootstrap {

void set_capture_override_switches(const config::CaptureSwitches& switches);
config::CaptureSwitches capture_override_switches();

}  // namespace quarnel::bootstrap
