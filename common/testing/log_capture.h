// Test helper: captures log lines ("[target] level: message") while alive.
//
// Tests compare the exact lines a component writes; the capture lowers the
// minimum level for its lifetime and silences standard error, restoring both
// when it goes. The one capture every area's tests use; header-only, so only
// test executables include it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace quarnel::common::testing {

class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::Trace) {
    auto& logger = Logger::instance();
    saved_ = logger.min_level();
    logger.set_min_level(level);
    logger.set_stderr_enabled(false);
    id_ = logger.add_sink([this](const LogRecord& r) {
      std::lock_guard lock(mu_);
      lines_.push_back(format_log_line(r.level, r.target, r.message));
    });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    auto& logger = Logger::instance();
    logger.remove_sink(id_);
    logger.set_min_level(saved_);
    logger.set_stderr_enabled(true);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // How many captured lines equal `line`.
  std::size_t count(std::string_view line) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  // Lines that start with `prefix`.
  std::vector<std::string> matching(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LogLevel saved_;
  Logger::SinkId id_;
};

}  // namespace quarnel::common::testing
