#include "common/log.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace quarnel::common {

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warn";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
  }
  return "info";
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "error") return LogLevel::Error;
  if (lower == "warn" || lower == "warning") return LogLevel::Warn;
  if (lower == "info") return LogLevel::Info;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "trace") return LogLevel::Trace;
  return std::nullopt;
}

std::string format_log_line(LogLevel level, std::string_view target, std::string_view message) {
  std::string line;
  line.reserve(target.size() + message.size() + 12);
  line += '[';
  line += target;
  line += "] ";
  line += log_level_name(level);
  line += ": ";
  line += message;
  return line;
}

struct Logger::Impl {
  std::mutex mu;
  std::vector<std::pair<SinkId, LogSink>> sinks;
  SinkId next_id = 1;
};

Logger::Logger() : min_level_(static_cast<std::uint8_t>(LogLevel::Info)), impl_(std::make_unique<Impl>()) {
  reset_min_level_from_env();
}

Logger& Logger::instance() {
  // Never destroyed: threads may still log while static destructors run.
  static Logger* logger = new Logger();
  return *logger;
}

void Logger::reset_min_level_from_env() {
  const char* env = std::getenv("QUARNEL_LOG");
  auto level = env ? parse_log_level(env) : std::nullopt;
  set_min_level(level.value_or(LogLevel::Info));
}

Logger::SinkId Logger::add_sink(LogSink sink) {
  std::lock_guard lock(impl_->mu);
  SinkId id = impl_->next_id++;
  impl_->sinks.emplace_back(id, std::move(sink));
  return id;
}

void Logger::remove_sink(SinkId id) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->sinks, [id](const auto& s) { return s.first == id; });
}

void Logger::write(LogLevel level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const LogRecord record{level, target, message,
                         std::chrono::duration_cast<std::chrono::milliseconds>(now).count()};
  std::string line = format_log_line(level, target, message);
  line += '\n';
  std::lock_guard lock(impl_->mu);
  if (stderr_on_.load(std::memory_order_relaxed)) {
    // One write call per line keeps lines whole when several processes share the terminal.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  for (auto& [id, sink] : impl_->sinks) sink(record);
}

}  // namespace quarnel::common
