#include "os/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "common/testing/scoped_env.h"

namespace quarnel::os {
namespace {

using Env = common::testing::ScopedEnv;

TEST(Paths, EnvironmentOverridesEachLocation) {
  Env env;
  env.set("ProgramData", "/t/pd");
  env.set("LOCALAPPDATA", "/t/local");
  env.set("APPDATA", "/t/roam");
  env.set("TMPDIR", "/t/tmp");
  env.set("SystemRoot", "/t/win");
  env.set("QUARNEL_PIPE_DIR", "/t/run");
  env.set("QUARNEL_PROGRAM_DIR", "/t/bin");
  EXPECT_EQ(program_data_dir(), "/t/pd/Quarnel");
  EXPECT_EQ(local_app_data_dir(), "/t/local/Quarnel");
  EXPECT_EQ(roaming_app_data(), "/t/roam");
  EXPECT_EQ(temp_dir(), "/t/tmp");
  EXPECT_EQ(hosts_file(), "/t/win/System32/drivers/etc/hosts");
  EXPECT_EQ(pipe_path("control"), "/t/run/quarnel-control");
  EXPECT_EQ(enforcer_lock_file(), "/t/run/QuarnelEnforcerSingleton.lock");
  EXPECT_EQ(program_dir(), "/t/bin");
}

TEST(Paths, LinuxDefaultsWhenUnsetOrEmpty) {
  Env env;
  for (const char* v : {"ProgramData", "LOCALAPPDATA", "APPDATA", "TMPDIR", "SystemRoot", "QUARNEL_PIPE_DIR",
                        "QUARNEL_PROGRAM_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME"})
    env.set(v, std::nullopt);
  env.set("HOME", "/home/op");
  env.set("TMPDIR", "");  // empty counts as unset
  EXPECT_EQ(program_data_dir(), "/var/lib/quarnel");
  EXPECT_EQ(local_app_data_dir(), "/home/op/.local/state/Quarnel");
  EXPECT_EQ(roaming_app_data(), "/home/op/.config");
  EXPECT_EQ(temp_dir(), "/tmp");
  EXPECT_EQ(hosts_file(), "/etc/hosts");
  EXPECT_EQ(pipe_path("engine"), "/run/quarnel/quarnel-engine");
  env.set("XDG_STATE_HOME", "/x/state");
  EXPECT_EQ(local_app_data_dir(), "/x/state/Quarnel");
  // The program directory is where this test executable lives.
  EXPECT_TRUE(std::filesystem::exists(program_dir() / "quarnel_os_tests"));
}

TEST(Paths, WindowsPipeNamesAreKeptForMessages) {
  EXPECT_EQ(windows_pipe_name("control"), R"(\\.\pipe\quarnel-control)");
}

}  // namespace
}  // namespace quarnel::os
