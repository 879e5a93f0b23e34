#include "common/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace quarnel::common {
namespace {

// Captures formatted lines through a sink and restores the logger afterwards.
class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Logger::instance().min_level();
    Logger::instance().set_stderr_enabled(false);
    id_ = Logger::instance().add_sink([this](const LogRecord& r) {
      std::lock_guard lock(mu_);
      lines_.push_back(format_log_line(r.level, r.target, r.message));
    });
  }
  void TearDown() override {
    Logger::instance().remove_sink(id_);
    Logger::instance().set_min_level(saved_);
    Logger::instance().set_stderr_enabled(true);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  LogLevel saved_{};
  Logger::SinkId id_{};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(CapturedLog, LineFormatIsTargetLevelColonMessage) {
  Logger::instance().set_min_level(LogLevel::Trace);
  LOG_INFO("setup", "engine ready on port {}", 53);
  LOG_WARN("control-pipe", "client {} stalled", "a");
  LOG_ERROR("persist", "bad");
  LOG_DEBUG("dns", "d");
  LOG_TRACE("dns", "t");
  EXPECT_EQ(lines(), (std::vector<std::string>{"[setup] info: engine ready on port 53",
                                               "[control-pipe] warn: client a stalled", "[persist] error: bad",
                                               "[dns] debug: d", "[dns] trace: t"}));
}

TEST_F(CapturedLog, LinesBelowTheMinimumAreDroppedWithoutEvaluatingArguments) {
  Logger::instance().set_min_level(LogLevel::Warn);
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  LOG_INFO("setup", "{}", count());
  LOG_DEBUG("setup", "{}", count());
  LOG_WARN("setup", "{}", count());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(lines(), std::vector<std::string>{"[setup] warn: 1"});

  Logger::instance().set_min_level(LogLevel::Debug);  // changed while running
  LOG_DEBUG("setup", "now on");
  EXPECT_EQ(lines().back(), "[setup] debug: now on");
}

TEST(LogLevel, ParsesNamesInAnyCaseAndRefusesOthers) {
  struct Case { const char* text; std::optional<LogLevel> want; };
  for (const Case& c : {Case{"error", LogLevel::Error}, Case{"WARN", LogLevel::Warn}, Case{"Warning", LogLevel::Warn},
                        Case{"info", LogLevel::Info}, Case{"debug", LogLevel::Debug}, Case{"trace", LogLevel::Trace},
                        Case{"", std::nullopt}, Case{"verbose", std::nullopt}}) {
    EXPECT_EQ(parse_log_level(c.text), c.want) << c.text;
  }
}

TEST(LogLevel, MinimumComesFromEnvironment) {
  auto& logger = Logger::instance();
  const LogLevel saved = logger.min_level();
  setenv("QUARNEL_LOG", "debug", 1);
  logger.reset_min_level_from_env();
  EXPECT_EQ(logger.min_level(), LogLevel::Debug);
  setenv("QUARNEL_LOG", "nonsense", 1);
  logger.reset_min_level_from_env();
  EXPECT_EQ(logger.min_level(), LogLevel::Info);
  unsetenv("QUARNEL_LOG");
  logger.set_min_level(saved);
}

}  // namespace
}  // namespace quarnel::common
