#include "bridge/engine/engine_trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/utf8.h"
#include "common/poison_lock.h"

namespace quarnel::bridge {
namespace {

std::atomic<bool> g_installed{false};
// The filter's most verbose level that passes.
std::atomic<common::LogLevel> g_filter{common::LogLevel::Info};
// Where the lines go (stderr when empty); held while a line is written, so
// lines never interleave.
common::PoisonMutex<std::function<void(const std::string&)>> g_sink;

std::string_view upper_level_name(common::LogLevel level) {
  switch (level) {
    case common::LogLevel::Error: return "ERROR";
    case common::LogLevel::Warn: return "WARN";
    case common::LogLevel::Info: return "INFO";
    case common::LogLevel::Debug: return "DEBUG";
    case common::LogLevel::Trace: break;
  }
  return "TRACE";
}

common::LogLevel filter_for(std::string_view level) {
  return common::parse_log_level(level).value_or(common::LogLevel::Info);
}

}  // namespace

bool install_engine_trace_subscriber(std::string_view settings_level) {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  const char* env = std::getenv("QUARNEL_LOG");
  g_filter.store(env != nullptr ? filter_for(env) : filter_for(settings_level));
  return true;
}

bool engine_trace_installed() { return g_installed.load(); }

bool replace_engine_trace_filter(std::string_view level) {
  if (!g_installed.load()) return false;
  g_filter.store(filter_for(level));
  return true;
}

std::string format_trace_event(common::LogLevel level, std::string_view message, const std::vector<TraceField>& fields) {
  std::string line(upper_level_name(level));
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  // Field values carry outside text (error messages): no raw control bytes.
  return common::escape_control_bytes(line);
}

void emit_trace_event(common::LogLevel level, std::string_view message, const std::vector<TraceField>& fields) {
  if (!g_installed.load() || level > g_filter.load()) return;
  const std::string line = format_trace_event(level, message, fields);
  auto sink = g_sink.lock();
  if (*sink) {
    (*sink)(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void set_engine_trace_sink_for_testing(std::function<void(const std::string&)> sink) {
  *g_sink.lock() = std::move(sink);
}

void reset_engine_trace_for_testing() {
  g_installed.store(false);
  g_filter.store(common::LogLevel::Info);
}

}  // namespace quarnel::bridge
