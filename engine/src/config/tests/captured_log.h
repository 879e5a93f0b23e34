// Test fixture that collects formatted log lines ("[target] level: message")
// through a logger sink and restores the logger afterwards.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace quarnel::config::testing {

class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& logger = common::Logger::instance();
    saved_ = logger.min_level();
    logger.set_min_level(common::LogLevel::Info);
    logger.set_stderr_enabled(false);
    id_ = logger.add_sink([this](const common::LogRecord& r) {
      std::lock_guard lock(mu_);
      lines_.push_back(common::format_log_line(r.level, r.target, r.message));
    });
  }
  void TearDown() override {
    auto& logger = common::Logger::instance();
    logger.remove_sink(id_);
    logger.set_min_level(saved_);
    logger.set_stderr_enabled(true);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  common::LogLevel saved_{};
  common::Logger::SinkId id_{};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quarnel::config::testing
