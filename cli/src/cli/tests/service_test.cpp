#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "cli/service.h"
#include "common/testing/scratch.h"

namespace quarnel::cli {
namespace {

namespace fs = std::filesystem;

// Records what would run and answers with scripted statuses.
class RecordingRunner final : public os::AttachedRunner {
 public:
  common::Result<int> run(const fs::path& program, const std::vector<std::string>& args) override {
    calls.push_back({program, args});
    if (fail_start) return std::unexpected(common::Error("start", EACCES));
    if (statuses.empty()) return 0;
    const int s = statuses.front();
    statuses.erase(statuses.begin());
    return s;
  }
  std::vector<std::pair<fs::path, std::vector<std::string>>> calls;
  std::vector<int> statuses;
  bool fail_start = false;
};

class Service : public ::testing::Test {
 protected:
  Service() {
    fs::create_directories(system_ / "System32");
    std::ofstream(system_ / "System32" / "sc.exe") << "";
    fs::create_directories(app_);
    ::chmod(app_.c_str(), 0755);
  }
  ServiceHost host() {
    return ServiceHost{&runner_, {system_ / "System32", system_}, [this] { return std::optional(app_ / "quarnel"); }};
  }
  common::testing::ScratchDir dir_;
  fs::path system_ = dir_.path() / "windows";
  fs::path app_ = dir_.path() / "Program Files" / "Quarnel";
  RecordingRunner runner_;
};

TEST_F(Service, ArgumentListsAndStatuses) {
  const fs::path sc = system_ / "System32" / "sc.exe";
  struct Case {
    ServiceCommand command;
    std::vector<std::vector<std::string>> calls;
  };
  const Case cases[] = {
      {ServiceCommand::status, {{"query", "QuarnelEngineService"}}},
      {ServiceCommand::start, {{"start", "QuarnelEngineService"}}},
      {ServiceCommand::stop, {{"stop", "QuarnelEngineService"}}},
      {ServiceCommand::uninstall, {{"stop", "QuarnelEngineService"}, {"delete", "QuarnelEngineService"}}},
  };
  for (const auto& c : cases) {
    runner_.calls.clear();
    ASSERT_TRUE(run_service_command(host(), c.command));
    ASSERT_EQ(runner_.calls.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(runner_.calls[i].first, sc);
      EXPECT_EQ(runner_.calls[i].second, c.calls[i]);
    }
  }
  // A failed stop does not matter to uninstall; the delete's status does.
  runner_.statuses = {1062, 0};
  EXPECT_TRUE(run_service_command(host(), ServiceCommand::uninstall));
  runner_.statuses = {0, 1072};
  auto failed = run_service_command(host(), ServiceCommand::uninstall);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), transport::CliError("sc.exe exited with 1072 — the service may not be installed (engine "
                                                "build) or this shell isn't elevated"));
  runner_.statuses = {-1073741510};
  auto negative = run_service_command(host(), ServiceCommand::status);
  ASSERT_FALSE(negative);
  EXPECT_NE(negative.error().message.find("exited with -1073741510 "), std::string::npos);
  runner_.fail_start = true;
  auto unstarted = run_service_command(host(), ServiceCommand::start);
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().message, "failed to launch sc.exe: Permission denied (os error 13) (Windows only)");
}

TEST_F(Service, ScExeIsFoundInTheSystemDirectoriesOnly) {
  fs::remove(system_ / "System32" / "sc.exe");
  std::ofstream(app_ / "sc.exe") << "";
  std::ofstream(system_ / "sc.exe") << "";
  ASSERT_TRUE(run_service_command(host(), ServiceCommand::status));
  ASSERT_EQ(runner_.calls.size(), 1u);
  EXPECT_EQ(runner_.calls[0].first, system_ / "sc.exe");
}

TEST_F(Service, Install) {
  // Missing beside the client: the not-found text, and no sc.exe.
  auto missing = run_service_command(host(), ServiceCommand::install);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "quarnel-engine-service.exe not found next to the CLI (" + app_.string() +
                                         ").\n  The engine service ships only with the engine-tier build.");
  EXPECT_TRUE(runner_.calls.empty());

  auto no_own = ServiceHost{&runner_, {system_}, [] { return std::optional<fs::path>(); }};
  EXPECT_EQ(run_service_command(no_own, ServiceCommand::install).error().message,
            "cannot locate the CLI's own directory");

  const fs::path exe = app_ / "quarnel-engine-service.exe";
  std::ofstream(exe) << "";
  ::chmod(exe.c_str(), 0755);
  if (::geteuid() == 0) {
    // A path with a space goes to sc.exe as one argument.
    ASSERT_TRUE(run_service_command(host(), ServiceCommand::install));
    ASSERT_EQ(runner_.calls.size(), 1u);
    EXPECT_EQ(runner_.calls[0].second,
              (std::vector<std::string>{"create", "QuarnelEngineService", "binPath=", fs::canonical(exe).string(),
                                        "type=", "own", "start=", "demand", "obj=", "LocalSystem", "DisplayName=",
                                        "Quarnel Engine Service"}));
  }
  // A folder others may write, or an executable others may write: refused.
  runner_.calls.clear();
  for (const auto& [path, mode] : {std::pair{app_, 0777}, std::pair{exe, 0666}}) {
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    auto refused = run_service_command(host(), ServiceCommand::install);
    ::chmod(path.c_str(), path == app_ ? 0755 : 0755);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("refusing to register " + exe.string() + " to run as LocalSystem: "))
        << refused.error().message;
    if (::geteuid() == 0) {
      EXPECT_NE(refused.error().message.find("can be written by users other than root"), std::string::npos);
    }
  }
  EXPECT_TRUE(runner_.calls.empty());
}

TEST(ServicePath, UnsafePaths) {
  common::testing::ScratchDir dir;
  const fs::path file = dir.path() / "svc.exe";
  std::ofstream(file) << "";
  ::chmod(file.c_str(), 0755);
  if (::geteuid() == 0) {
    EXPECT_EQ(unsafe_service_path(file), std::nullopt);  // /tmp is sticky
    ASSERT_EQ(::chown(file.c_str(), 65534, 0), 0);
    EXPECT_NE(unsafe_service_path(file).value_or("").find("is owned by uid 65534"), std::string::npos);
  } else {
    EXPECT_NE(unsafe_service_path(file).value_or("").find("not by root"), std::string::npos);
  }
  EXPECT_NE(unsafe_service_path(dir.path() / "absent").value_or("").find("cannot be resolved"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::cli
