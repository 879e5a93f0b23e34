// Line logging shared by every component.
//
// A line is "[<target>] <level>: <message>", e.g. "[setup] info: engine ready".
// Every line that passes the minimum level goes to standard error and to each
// registered sink (the desktop's log tail is one; tests register a capturing
// sink to compare exact lines). The minimum level starts from QUARNEL_LOG
// (error, warn, info, debug, trace; default info) and can be changed while
// running. A line below the minimum costs one relaxed atomic load: the
// LOG_* macros check the level before any formatting happens.
//
// Logging is called from the packet and DNS paths, so it never waits on
// anything it does not control: a line for standard error goes into a bounded
// lock-free queue that one writer thread ("log-writer") drains. When standard
// error stalls (a pipe nobody reads) the queue fills and further lines are
// dropped and counted; once the writer catches up it writes
// "[log] warn: <n> log lines dropped: standard error was not keeping up".
// Sinks are called on the logging thread itself, without a lock (several
// threads may call a sink at once), so they must be short and in memory.
// Control characters other than line feed and tab, and bytes that are not
// UTF-8, are escaped in every line (escape_control_bytes of common/utf8.h:
// "\r", "\0", "\e", ...), so outside text cannot rewrite a terminal or forge
// a log line. Lines still queued are written when the program exits normally.
#pragma once

#include <atomic>
#include <chrono>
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

  // Sinks are called on the thread that logs, in registration order, with
  // the escaped message. At most kMaxSinks are registered at once; beyond that
  // add_sink returns 0 and the sink is not called. remove_sink returns once no
  // thread is still inside the sink.
  static constexpr std::size_t kMaxSinks = 16;
  using SinkId = std::uint64_t;
  SinkId add_sink(LogSink sink);
  void remove_sink(SinkId id);

  void write(LogLevel level, std::string_view target, std::string_view message);

  // Waits until every line queued before the call (and a pending dropped-line
  // report) has been written to standard error, or until `timeout`. False on
  // time-out. Called at normal exit, and by tests that read standard error.
  bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Lines that could not be queued for standard error since start.
  std::uint64_t dropped_total() const noexcept;

  // Capacity of the standard-error queue, in lines.
  static constexpr std::size_t kQueueLines = 4096;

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
