// The search for "config.toml" and its log lines. Both the program directory
// and the working directory are injected, so the test process's own working
// directory is never changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "config/engine_config.h"
#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"

namespace quarnel::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultsLine = "[quarnel_engine::config] info: No config.toml found \u2014 using built-in defaults";
constexpr const char* kDns5Report =
    "TOML parse error at line 1, column 7\n"
    "  |\n"
    "1 | dns = 5\n"
    "  |       ^\n"
    "invalid type: integer `5`, expected struct DnsConfig\n";

class ConfigLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "quarnel-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    prog_ = root_ / "prog";
    work_ = root_ / "work";
    fs::create_directories(prog_);
    fs::create_directories(work_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  ConfigLocations where() const { return ConfigLocations{prog_, work_}; }

  std::vector<std::string> lines() const { return log_.lines(); }

  common::testing::LogCapture log_{common::LogLevel::Info};
  fs::path root_, prog_, work_;
};

TEST_F(ConfigLoader, NoFileAnywhereGivesTheDefaults) {
  const Config c = load_engine_config(where());
  EXPECT_EQ(lines(), std::vector<std::string>{kDefaultsLine});
  EXPECT_EQ(c, default_engine_config(prog_));
  EXPECT_EQ(c.rules_path, prog_ / "rules.toml");
}

TEST_F(ConfigLoader, EmptyFileInTheProgramDirectoryLoads) {
  write(prog_ / "config.toml", "");
  write(work_ / "config.toml", "version = 9\n");  // never looked at
  const Config c = load_engine_config(where());
  EXPECT_EQ(lines(), std::vector<std::string>{"[quarnel_engine::config] info: Config loaded from " +
                                              (prog_ / "config.toml").string()});
  EXPECT_EQ(c, default_engine_config(prog_));
  EXPECT_EQ(c.version, 1u);
}

TEST_F(ConfigLoader, BadFileInTheProgramDirectoryFallsThroughToTheWorkingDirectory) {
  write(prog_ / "config.toml", "dns = 5\n");
  write(work_ / "config.toml", "version = 3\n[engine]\nshard_count = 3\n");
  const Config c = load_engine_config(where());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[quarnel_engine::config] warn: config.toml parse error (" + (prog_ / "config.toml").string() +
                             "): " + kDns5Report,
                         "[quarnel_engine::config] info: Config loaded from config.toml"}));
  EXPECT_EQ(c.version, 3u);
  EXPECT_EQ(c.engine.shard_count, 3u);
  EXPECT_EQ(c.rules_path, fs::path("rules.toml"));
  EXPECT_EQ(c.dns, DnsConfig{});
}

TEST_F(ConfigLoader, SameDirectoryTwiceWithABadFileEndsInTheDefaults) {
  write(prog_ / "config.toml", "dns = 5\n");
  const Config c = load_engine_config(ConfigLocations{prog_, prog_});
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[quarnel_engine::config] warn: config.toml parse error (" + (prog_ / "config.toml").string() +
                             "): " + kDns5Report,
                         std::string("[quarnel_engine::config] warn: config.toml parse error (config.toml): ") +
                             kDns5Report,
                         kDefaultsLine}));
  EXPECT_EQ(c, default_engine_config(prog_));
}

TEST_F(ConfigLoader, UnknownProgramDirectoryLeavesOnlyTheWorkingDirectory) {
  write(prog_ / "config.toml", "version = 5\n");
  EXPECT_EQ(load_engine_config(ConfigLocations{std::nullopt, prog_}).version, 5u);
  const Config none = load_engine_config(ConfigLocations{std::nullopt, work_});
  EXPECT_EQ(none.rules_path, fs::path("rules.toml"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"[quarnel_engine::config] info: Config loaded from config.toml",
                                               kDefaultsLine}));
}

TEST_F(ConfigLoader, OnlyRegularFilesAreRead) {
  const fs::path fifo = prog_ / "config.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // a plain open would wait for a writer
  fs::create_directory(work_ / "config.toml");
  auto loading = std::async(std::launch::async, [&] { return load_engine_config(where()); });
  if (loading.wait_for(common::testing::kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "the loader blocked on a FIFO";
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // release it so the test can end
  }
  const Config c = loading.get();
  EXPECT_EQ(lines(), std::vector<std::string>{kDefaultsLine});
  EXPECT_EQ(c, default_engine_config(prog_));
}

TEST_F(ConfigLoader, FileOverTheSizeCapIsSkippedWithAWarning) {
  write(prog_ / "config.toml", "version = 3\n");
  fs::resize_file(prog_ / "config.toml", kConfigFileMaxBytes + 1);  // sparse: nothing is written
  write(work_ / "config.toml", "version = 6\n");
  EXPECT_EQ(load_engine_config(where()).version, 6u);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[quarnel_engine::config] warn: config.toml is larger than 4194304 bytes (" +
                             (prog_ / "config.toml").string() + ") \u2014 skipping",
                         "[quarnel_engine::config] info: Config loaded from config.toml"}));
  // At the cap exactly, the file is read (and here refused for its NUL bytes).
  fs::resize_file(prog_ / "config.toml", kConfigFileMaxBytes);
  EXPECT_EQ(load_engine_config(where()).version, 6u);
}

TEST_F(ConfigLoader, SymlinkToARegularFileIsFollowed) {
  write(root_ / "real.toml", "version = 4\n");
  fs::create_symlink(root_ / "real.toml", prog_ / "config.toml");
  EXPECT_EQ(load_engine_config(where()).version, 4u);
}

TEST_F(ConfigLoader, FileThatIsNotUtf8IsSkippedWithAWarningNamingIt) {
  write(prog_ / "config.toml", "version = 2\n# \xff\xfe\n");
  write(work_ / "config.toml", "version = 6\n# \xc0\xaf overlong\n");
  const Config c = load_engine_config(where());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[quarnel_engine::config] warn: config.toml is not valid UTF-8 (" +
                             (prog_ / "config.toml").string() + ") \u2014 skipping",
                         "[quarnel_engine::config] warn: config.toml is not valid UTF-8 (config.toml) \u2014 skipping",
                         kDefaultsLine}));
  EXPECT_EQ(c, default_engine_config(prog_));
}

TEST_F(ConfigLoader, CredentialsInTheQuotedLineNeverReachTheLog) {
  write(prog_ / "config.toml", "version = 1\nmcp = { token = \"hunter2\", enabled = 3 }\n");
  load_engine_config(where());
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "[quarnel_engine::config] warn: config.toml parse error (" + (prog_ / "config.toml").string() +
                        "): TOML parse error at line 2, column 38\n"
                        "  |\n"
                        "2 | mcp = { token = *********, enabled = 3 }\n"
                        "  |                                      ^\n"
                        "invalid type: integer `3`, expected a boolean\n");
  EXPECT_EQ(got[1], kDefaultsLine);
}

TEST_F(ConfigLoader, ValidMultibyteTextLoads) {
  write(prog_ / "config.toml", "[explain]\nmodel = \"mod\xc3\xa8le \xe2\x80\x94 \xf0\x9f\x94\x92\"\n");
  EXPECT_EQ(load_engine_config(where()).explain.model, "mod\xc3\xa8le \xe2\x80\x94 \xf0\x9f\x94\x92");
}

}  // namespace
}  // namespace quarnel::config
