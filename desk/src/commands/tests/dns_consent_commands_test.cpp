#include "commands/dns_consent_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "dns_lists_dir.h"
#include "fake_host.h"

namespace quarnel::commands::dns_consent_commands_test {
namespace {

namespace fs = std::filesystem;
using common::testing::read_text_file;
using testing::FakeHost;

class DnsPinConsent : public testing::DnsListsDirTest {
 protected:
  void SetUp() override {
    DnsListsDirTest::SetUp();
    dir_ = file_.parent_path();
    // 2023-11-14T22:13:20Z plus a little.
    host_.manual_clock().set_wall_ns(1'700'000'000'900'000'000);
  }
  CommandAnswer set(bool allow) {
    return host_.call("set_dns_pin_consent", allow ? R"({"args":{"allow":true}})" : R"({"args":{"allow":false}})");
  }
  CommandAnswer get() { return host_.call("get_dns_pin_consent"); }
  bool exists(std::string_view name) const { return fs::exists(dir_ / name); }

  FakeHost host_;
  fs::path dir_;
};

TEST_F(DnsPinConsent, TheThreeStatesAndTheirTransitions) {
  EXPECT_EQ(get(), CommandAnswer(R"("unset")"));
  common::testing::LogCapture logs;
  // unset -> allow: only the consent marker.
  EXPECT_EQ(set(true), CommandAnswer(R"("allow")"));
  EXPECT_FALSE(exists("dns-pin-declined"));
  EXPECT_EQ(read_text_file(dir_ / "dns-pin-consent-recorded"), "dns-pin consent answered: allow, unix=1700000000\n");
  // allow -> allow again: the missing decline marker is no error.
  EXPECT_EQ(set(true), CommandAnswer(R"("allow")"));
  // allow -> decline: both markers.
  host_.manual_clock().set_wall_ns(1'700'000'060'000'000'000);
  EXPECT_EQ(set(false), CommandAnswer(R"("decline")"));
  EXPECT_EQ(read_text_file(dir_ / "dns-pin-declined"),
            "system-DNS pin declined by the user (first-run consent), unix=1700000060\n");
  EXPECT_EQ(read_text_file(dir_ / "dns-pin-consent-recorded"), "dns-pin consent answered: decline, unix=1700000060\n");
  EXPECT_EQ(get(), CommandAnswer(R"("decline")"));
  // decline -> allow removes the decline marker.
  EXPECT_EQ(set(true), CommandAnswer(R"("allow")"));
  EXPECT_FALSE(exists("dns-pin-declined"));
  EXPECT_EQ(get(), CommandAnswer(R"("allow")"));
  const std::vector<std::string> want = {
      "[dns-consent] info: system-DNS pin ALLOWED by the user (first-run consent) \u2014 applies at the next engine start",
      "[dns-consent] info: system-DNS pin ALLOWED by the user (first-run consent) \u2014 applies at the next engine start",
      "[dns-consent] info: system-DNS pin DECLINED by the user (first-run consent) \u2014 the engine unpins within ~30 s",
      "[dns-consent] info: system-DNS pin ALLOWED by the user (first-run consent) \u2014 applies at the next engine start"};
  std::vector<std::string> seen;
  for (const auto& line : logs.lines())
    if (line.starts_with("[dns-consent]")) seen.push_back(line);
  EXPECT_EQ(seen, want);
}

TEST_F(DnsPinConsent, AClockBefore1970IsRecordedAsZero) {
  host_.manual_clock().set_wall_ns(-5'000'000'000);
  EXPECT_EQ(set(false), CommandAnswer(R"("decline")"));
  EXPECT_EQ(read_text_file(dir_ / "dns-pin-consent-recorded"), "dns-pin consent answered: decline, unix=0\n");
}

TEST_F(DnsPinConsent, TheDecisiveMarkerFailingFailsTheCommandAndWritesNothingElse) {
  // Something in the decline marker's place that cannot be replaced or removed.
  fs::create_directories(dir_ / "dns-pin-declined" / "held");
  auto declined = set(false);
  ASSERT_FALSE(declined);
  EXPECT_TRUE(declined.error().starts_with(
      "could not record the decline (writing the marker needs administrator rights): "))
      << declined.error();
  auto allowed = set(true);
  ASSERT_FALSE(allowed);
  EXPECT_TRUE(allowed.error().starts_with(
      "could not record consent (removing the decline marker needs administrator rights): "))
      << allowed.error();
  EXPECT_FALSE(exists("dns-pin-consent-recorded"));
}

// The consent marker cannot be put in place (a directory holds its name)
// after the decisive marker changed: never success, and the answer says
// which answer is in effect. Logged as well; no temporary is left.
TEST_F(DnsPinConsent, ARecordThatCannotBePutInPlaceIsAnsweredWithTheAnswerInEffect) {
  fs::create_directories(dir_ / "dns-pin-consent-recorded" / "held");
  common::testing::LogCapture logs;
  const std::string not_written = "\", but dns-pin-consent-recorded could not be written: Is a directory";
  EXPECT_EQ(set(false), CommandAnswer(std::unexpected("the answer is in effect as \"decline" + not_written)));
  EXPECT_TRUE(exists("dns-pin-declined"));
  // The directory in the record's place reads as a record.
  EXPECT_EQ(set(true), CommandAnswer(std::unexpected("the answer is in effect as \"allow" + not_written)));
  EXPECT_FALSE(exists("dns-pin-declined"));
  std::size_t failures = 0;
  for (const auto& line : logs.lines())
    if (line.starts_with("[dns-consent] error: consent recorded-marker write failed: ")) ++failures;
  EXPECT_EQ(failures, 2u);
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
}

TEST(DnsPinConsentWithoutDataDir, UnsetAndRefused) {
  common::testing::ScratchDir scratch;
  common::testing::ScopedEnv env;
  // A data directory that cannot be made: its parent is a file.
  common::testing::write_text_file(scratch / "file", "x");
  env.set("ProgramData", (scratch / "file").string());
  FakeHost host;
  EXPECT_EQ(host.call("get_dns_pin_consent"), CommandAnswer(R"("unset")"));
  EXPECT_EQ(host.call("set_dns_pin_consent", R"({"args":{"allow":false}})"),
            std::unexpected(std::string("data dir unavailable")));
  EXPECT_EQ(host.call("set_dns_pin_consent", R"({"args":{}})"),
            std::unexpected(std::string("invalid args `args` for command `set_dns_pin_consent`: missing field `allow`")));
}

}  // namespace
}  // namespace quarnel::commands::dns_consent_commands_test
