#include "state/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"

namespace quarnel::state {
namespace {
namespace fs = std::filesystem;
using common::testing::read_text_file;
using common::testing::write_text_file;

// A data directory under a fresh %ProgramData%, owned by this process's user.
class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ProgramData", scratch_.path().string());
    set_data_dir_owner(std::nullopt);
  }
  void TearDown() override { set_data_dir_owner(std::nullopt); }
  fs::path dir() const { return scratch_ / "Quarnel"; }

  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
};

TEST_F(DataDir, CreatedOwnerOnlyAndLockedAgainOnEveryCall) {
  common::testing::LogCapture logs;
  auto first = ensure_data_dir();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, dir());
  struct stat st{};
  ASSERT_EQ(::lstat(dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(logs.lines().empty());  // the parent existed: created locked in one step

  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  ASSERT_TRUE(ensure_data_dir());
  EXPECT_EQ(common::testing::file_mode(dir()), 0700u);
  ASSERT_TRUE(ensure_data_dir());  // a second call changes nothing
  EXPECT_EQ(common::testing::file_mode(dir()), 0700u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(DataDir, MissingParentsAreCreatedAfterAWarning) {
  env_.set("ProgramData", (scratch_ / "deep" / "pd").string());
  common::testing::LogCapture logs;
  auto made = ensure_data_dir();
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(common::testing::file_mode(*made), 0700u);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[data-dir] warn: born-locked create of " + made->string() +
                                                   " failed (CreateDirectoryW(locked): No such file or directory); "
                                                   "falling back to plain create"});
}

TEST_F(DataDir, ALinkOrAForeignOwnerLeavesEveryStorePathEmpty) {
  const fs::path elsewhere = scratch_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, dir());
  auto linked = ensure_data_dir();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().os_code, ELOOP);
  EXPECT_FALSE(settings_json_path());
  EXPECT_FALSE(marker_exists(Marker::ThreatIntelDisabled));

  fs::remove(dir());
  ASSERT_TRUE(ensure_data_dir());
  set_data_dir_owner(::geteuid() + 1000);  // the directory must belong to another account
  auto foreign = ensure_data_dir();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().os_code, EPERM);
  EXPECT_FALSE(webhooks_json_path());
  EXPECT_EQ(read_dns_pin_consent(), "unset");
  set_data_dir_owner(std::nullopt);
  EXPECT_EQ(data_dir_owner(), ::geteuid());
  EXPECT_TRUE(webhooks_json_path());

  // A directory really handed to another account (only root can do that).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir().c_str(), 12345, 12345), 0);
    auto handed_over = ensure_data_dir();
    ASSERT_FALSE(handed_over);
    EXPECT_EQ(handed_over.error().os_code, EPERM);
    EXPECT_EQ(handed_over.error().message, dir().string() + " is owned by uid 12345, not uid 0");
    EXPECT_FALSE(settings_json_path());
  }
}

TEST_F(DataDir, PathFunctionsNameTheirFilesInsideTheDirectory) {
  const std::vector<std::pair<std::optional<fs::path>, const char*>> cases = {
      {settings_json_path(), "settings.json"},
      {dns_lists_path(), "dns-lists.json"},
      {detection_overrides_path(), "detection-overrides.json"},
      {webhooks_json_path(), "webhooks.json"},
      {custom_feeds_path(), "custom_feeds.json"},
      {custom_indicators_path(), "custom_indicators.json"},
      {threat_intel_marker_path(), "threat-intel-disabled"},
      {dns_pin_declined_path(), "dns-pin-declined"},
      {dns_pin_consent_path(), "dns-pin-consent-recorded"},
  };
  for (const auto& [path, name] : cases) {
    ASSERT_TRUE(path) << name;
    EXPECT_EQ(*path, dir() / name);
  }
}

// The files in the data directory, by name.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

TEST_F(DataDir, EachMarkerIsAFileOfItsOwnThatOnlyItsOwnSwitchShows) {
  ASSERT_TRUE(ensure_data_dir());
  const auto untouched = files_in(dir());
  std::set<std::string> names;
  for (auto raw = static_cast<int>(Marker::ThreatIntelDisabled); raw <= static_cast<int>(Marker::CaptureLoopbackEnabled);
       ++raw) {
    const auto marker = static_cast<Marker>(raw);
    const std::string name(marker_file_name(marker));
    EXPECT_TRUE(names.insert(name).second) << "two markers share the file " << name;
    EXPECT_EQ(marker_path(marker), dir() / name);
    EXPECT_FALSE(marker_exists(marker)) << name;

    ASSERT_TRUE(set_marker(marker, true, kCaptureSwitchContent)) << name;
    // Setting it adds exactly its own file, with the text given.
    auto with_marker = untouched;
    with_marker.insert(name);
    EXPECT_EQ(files_in(dir()), with_marker) << name;
    EXPECT_EQ(read_text_file(dir() / name), kCaptureSwitchContent);
    for (auto other = static_cast<int>(Marker::ThreatIntelDisabled);
         other <= static_cast<int>(Marker::CaptureLoopbackEnabled); ++other)
      EXPECT_EQ(marker_exists(static_cast<Marker>(other)), other == raw) << name << " shows as marker " << other;

    ASSERT_TRUE(set_marker(marker, false, {})) << name;
    EXPECT_FALSE(marker_exists(marker)) << name;
    EXPECT_EQ(files_in(dir()), untouched) << name;
    EXPECT_TRUE(set_marker(marker, false, {})) << "removing an absent marker is no error: " << name;
  }
  EXPECT_EQ(names.size(), 8u);
  // A marker's content is never read: an empty file is as good as any.
  write_text_file(dir() / marker_file_name(Marker::ThreatIntelDisabled), "");
  EXPECT_TRUE(marker_exists(Marker::ThreatIntelDisabled));
  EXPECT_EQ(kThreatIntelDisabledContent, "threat-intel feeds disabled by the user (Settings)\n");
  EXPECT_EQ(kDeepInspectionDisabledContent, "deep inspection disabled by the user (Settings)\n");
  EXPECT_EQ(kPromptInteractiveContent, "interactive ask-to-connect enabled by the user (Settings)\n");
}

TEST_F(DataDir, DnsPinConsentFollowsTheMarkers) {
  EXPECT_EQ(read_dns_pin_consent(), "unset");
  ASSERT_TRUE(record_dns_pin_consent(true, 1700000000));
  EXPECT_EQ(read_dns_pin_consent(), "allow");
  EXPECT_FALSE(fs::exists(dir() / "dns-pin-declined"));
  EXPECT_EQ(read_text_file(dir() / "dns-pin-consent-recorded"), "dns-pin consent answered: allow, unix=1700000000\n");

  ASSERT_TRUE(record_dns_pin_consent(false, 1700000060));
  EXPECT_EQ(read_dns_pin_consent(), "decline");  // both markers: decline
  EXPECT_EQ(read_text_file(dir() / "dns-pin-declined"),
            "system-DNS pin declined by the user (first-run consent), unix=1700000060\n");
  EXPECT_EQ(read_text_file(dir() / "dns-pin-consent-recorded"), "dns-pin consent answered: decline, unix=1700000060\n");

  // The declined marker alone is a decline too; allowing removes it.
  fs::remove(dir() / "dns-pin-consent-recorded");
  EXPECT_EQ(read_dns_pin_consent(), "decline");
  ASSERT_TRUE(record_dns_pin_consent(true, 1700000120));
  EXPECT_EQ(read_dns_pin_consent(), "allow");
}

TEST_F(DataDir, PinnedDataSource) {
  const fs::path app = scratch_ / "roaming" / "app";
  fs::create_directories(app);
  EXPECT_FALSE(data_source_pin_path(std::nullopt));
  ASSERT_EQ(data_source_pin_path(app), app / "data-source.pin");
  EXPECT_FALSE(load_pinned_data_source(app));  // no pin file
  EXPECT_FALSE(load_pinned_data_source(std::nullopt));

  struct Case {
    std::string content;
    std::optional<std::string> pinned;
  };
  const std::vector<Case> cases = {
      {"  ENGINE\n", "engine"},   {"synth", "synth"},      {"\tObserve \r\n", "observe"},
      {"conntrack", "conntrack"}, {"secure-dns", {}},       {"pipe", {}},
      {"auto", {}},               {"", {}},                 {"eng ine", {}},
      {"engine\xff", {}},         {"\xe2\x80\x83synth", "synth"},  // U+2003 EM SPACE is white space
  };
  for (const auto& c : cases) {
    write_text_file(app / "data-source.pin", c.content);
    EXPECT_EQ(load_pinned_data_source(app), c.pinned) << c.content;
    EXPECT_EQ(normalize_data_source_name(c.content), c.pinned) << c.content;
  }
  // A runaway file is not read at all.
  write_text_file(app / "data-source.pin", "engine" + std::string(kDataSourcePinMaxBytes, ' '));
  EXPECT_FALSE(load_pinned_data_source(app));
}

}  // namespace
}  // namespace quarnel::state
