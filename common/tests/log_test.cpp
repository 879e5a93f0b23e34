#include "common/log.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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

// Every line is escaped on its way to sinks and standard error; line feeds
// (reports of several lines) and tabs stay.
TEST_F(CapturedLog, MessagesAndTargetsAreEscaped) {
  Logger::instance().set_min_level(LogLevel::Trace);
  using namespace std::string_literals;
  struct Case { std::string in; std::string want; };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"a\rb\0c"s, "a\\rb\\0c"},
      {"\x1b[2Jcleared", "\\e[2Jcleared"},
      {"two\nlines\tand tab", "two\nlines\tand tab"},
      {"del\x7f bell\x07 vt\x0b", "del\\x7F bell\\x07 vt\\x0B"},
      {"utf-8 \xc3\xa9 stays, C1 \xc2\x85 and a stray byte \xff do not", "utf-8 \xc3\xa9 stays, C1 \\u{85} and a stray byte \\xFF do not"},
      {"name\r[setup] info: forged\0\x1b]0;title\x07"s, "name\\r[setup] info: forged\\0\\e]0;title\\x07"},
  };
  for (const auto& c : cases) LOG_WARN("dns", "blocked {}", c.in);
  Logger::instance().write(LogLevel::Info, "t\x1bx", "m");
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back("[dns] warn: blocked " + c.want);
  want.push_back("[t\\ex] info: m");
  EXPECT_EQ(lines(), want);
}

// Standard error redirected to a pipe for the life of the helper.
class StderrPipe {
 public:
  StderrPipe() {
    saved_ = ::dup(STDERR_FILENO);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_ = fds[0];
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~StderrPipe() {
    restore();
    ::close(read_);
  }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int read_end() const { return read_; }

 private:
  int saved_ = -1;
  int read_ = -1;
};

std::string read_to_end(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
  }
}

// With standard error on a pipe nobody reads, logging goes on at full speed:
// lines beyond the queue are dropped and counted, and the count is reported
// once standard error drains.
TEST(LogStall, AStalledStandardErrorNeverBlocksTheCaller) {
  auto& logger = Logger::instance();
  ASSERT_TRUE(logger.flush());
  const LogLevel saved = logger.min_level();
  logger.set_min_level(LogLevel::Info);
  const std::uint64_t dropped_before = logger.dropped_total();
  constexpr int kLines = 3 * static_cast<int>(Logger::kQueueLines);
  StderrPipe pipe;

  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < kLines; ++i) LOG_WARN("pump", "blocked packet {} {}", i, std::string(60, 'x'));
  });
  const bool finished = logging.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Only now does anyone read the pipe (also what frees a blocked caller
  // should the check above fail).
  auto reader = std::async(std::launch::async, [fd = pipe.read_end()] { return read_to_end(fd); });
  EXPECT_TRUE(finished) << "a logging call blocked on standard error";
  logging.wait();
  EXPECT_TRUE(logger.flush(std::chrono::seconds(20)));
  pipe.restore();
  const std::string out = reader.get();
  logger.set_min_level(saved);

  const std::uint64_t dropped = logger.dropped_total() - dropped_before;
  EXPECT_GT(dropped, 0u);
  std::size_t written = 0;
  std::size_t pos = 0;
  std::vector<std::string> others;
  while (pos < out.size()) {
    const std::size_t end = out.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "a line was cut";
    const std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("[pump] warn: blocked packet ")) {
      ++written;
    } else {
      others.push_back(line);
    }
  }
  EXPECT_EQ(written + dropped, static_cast<std::size_t>(kLines));
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0], fmt::format("[log] warn: {} log lines dropped: standard error was not keeping up", dropped));
}

// Run in a child process by the test below: logs and leaves at once.
TEST(LogExit, ChildLogsAndExits) {
  if (std::getenv("QUARNEL_LOG_EXIT_CHILD") == nullptr) GTEST_SKIP() << "runs as the child of QueuedLinesSurviveExit";
  Logger::instance().set_min_level(LogLevel::Info);
  for (int i = 0; i < 1000; ++i) LOG_INFO("cli", "line {}", i);
  std::exit(0);
}

// A short-lived program loses none of its lines: they are written at exit.
TEST(LogExit, QueuedLinesSurviveExit) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env_text{"QUARNEL_LOG_EXIT_CHILD=1", "QUARNEL_LOG=info"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=LogExit.ChildLogsAndExits";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  const std::string out = read_to_end(fds[0]);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string want;
  for (int i = 0; i < 1000; ++i) want += fmt::format("[cli] info: line {}\n", i);
  EXPECT_EQ(out, want);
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
