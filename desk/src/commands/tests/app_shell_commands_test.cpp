#include "commands/app_shell_commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/testing/scratch.h"
#include "fake_host.h"

namespace quarnel::commands::app_shell_commands_test {
namespace {

namespace fs = std::filesystem;
using common::testing::read_text_file;
using common::testing::write_text_file;
using testing::FakeAutostart;
using testing::FakeHost;
using testing::FakeWindow;
using Calls = std::vector<std::vector<std::string>>;

const CommandAnswer kNull{"null"};

TEST(SurfaceWindow, ShowsRestoresAndFocusesMainEvenWhenAStepFails) {
  FakeHost host;
  EXPECT_EQ(host.call("surface_window"), kNull);  // no window: nothing to do
  auto main = std::make_shared<FakeWindow>();
  auto other = std::make_shared<FakeWindow>();
  host.windows = {{"main", main}, {"about", other}};
  main->failing = {"show", "unminimize"};
  EXPECT_EQ(host.call("surface_window"), kNull);
  EXPECT_EQ(main->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_TRUE(other->calls.empty());
}

TEST(AppZoom, ClampedIntoHalfToDoubleOnEveryWebView) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3", "zoom 2"}, {"0.25", "zoom 0.5"}, {"1.25", "zoom 1.25"}, {"2.0", "zoom 2"}, {"0.5", "zoom 0.5"},
      {"-7", "zoom 0.5"}, {"1e300", "zoom 2"}};
  for (const auto& [factor, applied] : cases) {
    FakeHost host;
    auto a = std::make_shared<FakeWindow>();
    auto b = std::make_shared<FakeWindow>();
    host.windows = {{"a", a}, {"b", b}};
    EXPECT_EQ(host.call("set_app_zoom", R"({"factor":)" + factor + "}"), kNull) << factor;
    EXPECT_EQ(a->calls, std::vector<std::string>{applied}) << factor;
    EXPECT_EQ(b->calls, std::vector<std::string>{applied}) << factor;
  }
}

TEST(AppZoom, TheFirstFailureEndsTheLoopAndBadFactorsAreArgumentErrors) {
  FakeHost host;
  auto a = std::make_shared<FakeWindow>();
  auto b = std::make_shared<FakeWindow>();
  host.windows = {{"a", a}, {"b", b}};
  a->failing = {"zoom"};
  EXPECT_EQ(host.call("set_app_zoom", R"({"factor":1.5})"), std::unexpected(std::string("the window refused zoom 1.5")));
  EXPECT_TRUE(b->calls.empty());
  auto text = host.call("set_app_zoom", R"({"factor":"big"})");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("invalid args `factor` for command `set_app_zoom`: invalid type")) << text.error();
  EXPECT_EQ(a->calls.size(), 1u);
  // No window at all: nothing to zoom, nothing wrong.
  FakeHost bare;
  EXPECT_EQ(bare.call("set_app_zoom", R"({"factor":1})"), kNull);
}

TEST(RelaunchElevated, StartsTheHelperFromAVectorAndAsksToExit) {
  FakeHost host;
  host.executable = fs::path("/opt/Bob's apps/quarnel-desk");
  EXPECT_EQ(host.call("relaunch_elevated"), kNull);
  const std::string exe = "/opt/Bob''s apps/quarnel-desk";
  const std::string script = fmt::format(
      "Wait-Process -Id {} -ErrorAction SilentlyContinue; try {{ Start-Process -FilePath '{}' -Verb RunAs "
      "-ErrorAction Stop }} catch {{ Start-Process -FilePath '{}' }}",
      ::getpid(), exe, exe);
  EXPECT_EQ(host.started.calls(),
            (Calls{{"powershell", "-NoProfile", "-WindowStyle", "Hidden", "-Command", script}}));
  EXPECT_EQ(host.exit_requests, std::vector<int>{0});
  // Bytes of the path that are not UTF-8 become replacement characters.
  FakeHost odd;
  odd.executable = fs::path("/opt/q\xff/quarnel-desk");
  EXPECT_EQ(odd.call("relaunch_elevated"), kNull);
  ASSERT_EQ(odd.started.calls().size(), 1u);
  EXPECT_NE(odd.started.calls()[0][5].find("'/opt/q\xEF\xBF\xBD/quarnel-desk'"), std::string::npos);
}

TEST(RelaunchElevated, FailuresAnswerTheirTextAndTheProgramKeepsRunning) {
  FakeHost host;
  host.executable = common::fail("readlink failed", ENOENT);
  EXPECT_EQ(host.call("relaunch_elevated"),
            std::unexpected(std::string("could not resolve exe path: No such file or directory")));
  host.executable = fs::path("/opt/q/quarnel-desk");
  host.started.fail_program("powershell", common::Error{"program not found: powershell", ENOENT});
  EXPECT_EQ(host.call("relaunch_elevated"),
            std::unexpected(std::string("could not spawn relaunch helper: No such file or directory")));
  EXPECT_EQ(host.started.calls().size(), 1u);
  EXPECT_TRUE(host.exit_requests.empty());
}

// On this system the helper's interpreter does not exist: the real launcher
// reports it missing and the desktop goes on.
TEST(RelaunchElevated, WithoutTheInterpreterTheRealLauncherReportsItMissing) {
  os::PosixProcessLauncher launcher;
  auto r = launcher.start({"powershell", "-NoProfile", "-Command", "exit"});
  if (r) GTEST_SKIP() << "this machine has a powershell";
  EXPECT_EQ(r.error().os_code, ENOENT);
}

TEST(ThirdPartyLicenses, OpensTheNoticesFileWithTheDefaultProgram) {
  common::testing::ScratchDir scratch;
  FakeHost host;
  EXPECT_EQ(host.call("open_third_party_licenses"),
            std::unexpected(std::string("resource dir unavailable: no resource directory in this test")));
  host.resources = scratch.path();
  const fs::path notices = scratch / "THIRD_PARTY_LICENSES.txt";
  EXPECT_EQ(host.call("open_third_party_licenses"),
            std::unexpected("notices file not found at " + notices.string()));
  EXPECT_TRUE(host.started.calls().empty());
  write_text_file(notices, "zlib: ...\n");
  EXPECT_EQ(host.call("open_third_party_licenses"), CommandAnswer("\"" + notices.string() + "\""));
  EXPECT_EQ(host.started.calls(), (Calls{{"xdg-open", notices.string()}}));
  host.started.fail_program("xdg-open", common::Error{"program not found: xdg-open", ENOENT});
  EXPECT_EQ(host.call("open_third_party_licenses"),
            std::unexpected(std::string("open failed: No such file or directory")));
}

TEST(Autostart, AskedRegisteredAndRemoved) {
  FakeHost host;
  EXPECT_EQ(host.call("get_autostart"), CommandAnswer("false"));  // no component
  EXPECT_EQ(host.call("set_autostart", R"({"args":{"enabled":true}})"),
            std::unexpected(std::string("launch at login is not available in this run")));
  auto autostart = std::make_shared<FakeAutostart>();
  host.autostart_component = autostart;
  EXPECT_EQ(host.call("get_autostart"), CommandAnswer("false"));
  EXPECT_EQ(host.call("set_autostart", R"({"args":{"enabled":true}})"), kNull);
  EXPECT_TRUE(autostart->registered);
  EXPECT_EQ(host.call("get_autostart"), CommandAnswer("true"));
  autostart->query_error = "registry unreadable";
  EXPECT_EQ(host.call("get_autostart"), CommandAnswer("false"));
  autostart->query_error.reset();
  EXPECT_EQ(host.call("set_autostart", R"({"args":{"enabled":false}})"), kNull);
  EXPECT_FALSE(autostart->registered);
  EXPECT_EQ(host.call("set_autostart", R"({"args":{}})"),
            std::unexpected(std::string("invalid args `args` for command `set_autostart`: missing field `enabled`")));
}

TEST(Autostart, AFailedRemovalCountsAsDoneWhenNothingIsRegistered) {
  FakeHost host;
  auto autostart = std::make_shared<FakeAutostart>();
  host.autostart_component = autostart;
  // Never registered: the removal fails, yet nothing is left registered.
  autostart->disable_error = "no such entry";
  EXPECT_EQ(host.call("set_autostart", R"({"args":{"enabled":false}})"), kNull);
  EXPECT_EQ(autostart->calls, (std::vector<std::string>{"disable", "is_enabled"}));
  // Registered and the removal fails: its text.
  autostart->registered = true;
  EXPECT_EQ(host.call("set_autostart", R"({"args":{"enabled":false}})"),
            std::unexpected(std::string("no such entry")));
  // The check itself fails: the removal's text too.
  autostart->registered = false;
  autostart->query_error = "cannot read";
  EXPECT_EQ(host.call("set_autostart", R"({"args":{"enabled":false}})"),
            std::unexpected(std::string("no such entry")));
  autostart->enable_error = "autostart directory is read-only";
  EXPECT_EQ(host.call("set_autostart", R"({"args":{"enabled":true}})"),
            std::unexpected(std::string("autostart directory is read-only")));
}

class PinnedDataSource : public ::testing::Test {
 protected:
  void SetUp() override { host_.app_data_directory = scratch_ / "roaming" / "net.quarnel.desk"; }
  fs::path pin() const { return *host_.app_data_directory / "data-source.pin"; }
  CommandAnswer set(std::string_view source) {
    return host_.call("set_pinned_data_source", fmt::format(R"({{"args":{{"source":"{}"}}}})", source));
  }
  common::testing::ScratchDir scratch_;
  FakeHost host_;
};

TEST_F(PinnedDataSource, SetReadBackAndCleared) {
  EXPECT_EQ(host_.call("get_pinned_data_source"), CommandAnswer(R"("auto")"));
  // The directory is made on demand, the name written normalised.
  EXPECT_EQ(set("  ENGINE \\t"), kNull);
  EXPECT_EQ(read_text_file(pin()), "engine");
  EXPECT_EQ(host_.call("get_pinned_data_source"), CommandAnswer(R"("engine")"));
  for (const char* name : {"conntrack", "observe", "synth"}) {
    EXPECT_EQ(set(name), kNull);
    EXPECT_EQ(host_.call("get_pinned_data_source"), CommandAnswer(fmt::format(R"("{}")", name)));
  }
  EXPECT_EQ(set("AUTO"), kNull);
  EXPECT_FALSE(fs::exists(pin()));
  EXPECT_EQ(set("auto"), kNull);  // nothing to clear is fine
  EXPECT_EQ(host_.call("get_pinned_data_source"), CommandAnswer(R"("auto")"));
  // No temporary file is left beside the pin.
  EXPECT_EQ(std::distance(fs::directory_iterator(pin().parent_path()), fs::directory_iterator()), 0);
}

TEST_F(PinnedDataSource, UnknownNamesAreRefusedAndTheEarlierPinStays) {
  ASSERT_EQ(set("observe"), kNull);
  for (const auto& [given, normalised] : std::vector<std::pair<std::string, std::string>>{
           {"pipe", "pipe"}, {" Secure-DNS ", "secure-dns"}, {"", ""}}) {
    EXPECT_EQ(set(given), std::unexpected("unknown data source '" + normalised +
                                          "' \u2014 expected auto | engine | conntrack | observe | synth"));
  }
  EXPECT_EQ(read_text_file(pin()), "observe");
}

TEST_F(PinnedDataSource, FilesThatHoldNoAcceptedNameReadAsAuto) {
  fs::create_directories(pin().parent_path());
  for (const char* content : {"pipe", "", "auto", "engine\nconntrack"}) {
    write_text_file(pin(), content);
    EXPECT_EQ(host_.call("get_pinned_data_source"), CommandAnswer(R"("auto")")) << content;
  }
  write_text_file(pin(), " Conntrack\n");
  EXPECT_EQ(host_.call("get_pinned_data_source"), CommandAnswer(R"("conntrack")"));
}

TEST_F(PinnedDataSource, WithoutAConfigDirectoryOrWithABlockedOne) {
  host_.app_data_directory.reset();
  EXPECT_EQ(set("engine"), std::unexpected(std::string("config dir unavailable")));
  EXPECT_EQ(host_.call("get_pinned_data_source"), CommandAnswer(R"("auto")"));
  // A file where the directory should be.
  host_.app_data_directory = scratch_ / "blocked" / "app";
  write_text_file(scratch_ / "blocked", "x");
  auto blocked = set("engine");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("could not create config dir: ")) << blocked.error();
  // A directory where the pin file should be.
  host_.app_data_directory = scratch_ / "dir-pin";
  fs::create_directories(scratch_ / "dir-pin" / "data-source.pin" / "x");
  auto unwritable = set("engine");
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().starts_with("could not write pin: ")) << unwritable.error();
  auto uncleared = set("auto");
  ASSERT_FALSE(uncleared);
  EXPECT_TRUE(uncleared.error().starts_with("could not clear pin: ")) << uncleared.error();
}

}  // namespace
}  // namespace quarnel::commands::app_shell_commands_test
