// Line logging shared by every component.
//
// A line is "[<target>] <level>: <message>", e.g. "[setup] info: engine ready".
// Every line that passes the minimum level goes to standard error and to each
// registered sink (the desktop's log tail is one; tests register a capturing
// sink to compare exact lines). The minimum level starts from QUARNEL_LOG
// (error, warn, info, debug, trace; default info) and can be changed while
// running. A line below the minimum costs one relaxed atomic load: the
// LOG_* macros check the level before any formatting happens.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace quarnel::common {

// Ordered from most to least severe, so "enabled" is `level <= min_level`.
enum class LogLevel : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// "error", "warn", "info", "debug", "trace".
std::string_view log_level_name(LogLevel level);
// Accepts the names above in any case ("WARNING" is taken as warn).
std::optional<LogLevel> parse_log_level(std::string_view text);

struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  std::int64_t unix_ms;  // wall time of the line
};

// "[target] level: message" without a newline.
std::string format_log_line(LogLevel level, std::string_view target, std::string_view message);

using LogSink = std::function<void(const LogRecord&)>;

class Logger {
 public:
  static Logger& instance();

  bool enabled(LogLevel level) const noexcept {
    return static_cast<std::uint8_t>(level) <= min_level_.load(std::memory_order_relaxed);
  }
  LogLevel min_level() const noexcept { return static_cast<LogLevel>(min_level_.load(std::memory_order_relaxed)); }
  void set_min_level(LogLevel level) noexcept {
    min_level_.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
  }
  // Reads QUARNEL_LOG again; an unset or unknown value leaves info.
  void reset_min_level_from_env();

  // Standard error can be silenced (the terminal UI owns the screen).
  void set_stderr_enabled(bool on) noexcept { stderr_on_.store(on, std::memory_order_relaxed); }

  // Sinks are called under the logger's lock, in registration order; keep them short.
  using SinkId = std::uint64_t;
  SinkId add_sink(LogSink sink);
  void remove_sink(SinkId id);

  void write(LogLevel level, std::string_view target, std::string_view message);

 private:
  Logger();
  struct Impl;
  std::atomic<std::uint8_t> min_level_;
  std::atomic<bool> stderr_on_{true};
  std::unique_ptr<Impl> impl_;
};

template <typename... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> fmt_text, Args&&... args) {
  auto& logger = Logger::instance();
  if (!logger.enabled(level)) return;
  logger.write(level, target, fmt::format(fmt_text, std::forward<Args>(args)...));
}

}  // namespace quarnel::common

// The macros skip argument evaluation entirely when the level is off.
#define QUARNEL_LOG_AT(level, target, ...)                                        \
  do {                                                                           \
    if (::quarnel::common::Logger::instance().enabled(level))                    \
      ::quarnel::common::Logger::instance().write(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define LOG_ERROR(target, ...) QUARNEL_LOG_AT(::quarnel::common::LogLevel::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) QUARNEL_LOG_AT(::quarnel::common::LogLevel::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) QUARNEL_LOG_AT(::quarnel::common::LogLevel::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) QUARNEL_LOG_AT(::quarnel::common::LogLevel::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) QUARNEL_LOG_AT(::quarnel::common::LogLevel::Trace, target, __VA_ARGS__)
