// Structured log events of engine code and of the engine's start.
//
// Besides the line log (common/log.h), which also feeds the log tail, the
// engine start and engine code emit a few structured events: a level, a
// message and named fields such as `error`. They go through one subscriber
// per process, installed by the in-process engine start or the observe
// source; its filter comes from QUARNEL_LOG when set, else from the
// settings' log level. Before a subscriber is installed events go nowhere.
// Each passing event is one line, "<LEVEL> <message>" followed by
// " <name>=<value>" per field, written to standard error (tests capture it).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace quarnel::bridge {

struct TraceField {
  std::string name;
  std::string value;
};

// Installs the subscriber once per process; true when this call installed it.
bool install_engine_trace_subscriber(std::string_view settings_level);
bool engine_trace_installed();
// Replaces the installed subscriber's filter with `level`; false when no
// subscriber is installed.
bool replace_engine_trace_filter(std::string_view level);

void emit_trace_event(common::LogLevel level, std::string_view message, const std::vector<TraceField>& fields = {});

// "WARN message error=..." as written.
std::string format_trace_event(common::LogLevel level, std::string_view message, const std::vector<TraceField>& fields);

// Tests: where passing events go (none: standard error), and forgetting the
// installed subscriber.
void set_engine_trace_sink_for_testing(std::function<void(const std::string&)> sink);
void reset_engine_trace_for_testing();

}  // namespace quarnel::bridge
