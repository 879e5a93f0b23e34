#include "commands/domain_list_commands.h"

#include "commands/blocklist_category_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/testing/log_capture.h"
#include "dns_lists_dir.h"
#include "fake_host.h"

namespace quarnel::commands {
namespace {

using testing::FakeHost;

std::string domain_args(std::string_view domain) {
  common::JsonWriter out;
  out.begin_object();
  out.key("args");
  out.begin_object();
  out.key("domain");
  out.string(domain);
  out.end_object();
  out.end_object();
  return out.take();
}

class DomainLists : public testing::DnsListsDirTest {
 protected:
  FakeHost host_;
};

TEST(DomainCheck, NamesAcceptedAndRefused) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 255 bytes: four labels of 63 bytes joined by three dots.
  const std::string name255 = label63 + "." + label63 + "." + label63 + "." + std::string(63, 'b');
  ASSERT_EQ(name255.size(), 255u);
  const std::string name256 = name255 + "c";
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"example.com", true},      {"localhost", true},        {"a--b.example", true},   {"192.168.1.1", true},
      {label63 + ".com", true},   {name255, true},            {"x1-y2.z3", true},       {"", false},
      {"example.com.", false},    {".example.com", false},    {"a..b", false},          {"*.example.com", false},
      {"under_score.com", false}, {"host:80", false},         {"a/b", false},           {"http://a.com", false},
      {label64 + ".com", false},  {name256, false},           {"-a.com", false},        {"a-.com", false},
      {"caf\xc3\xa9.com", false}, {"a b.com", false},         {"a\tb", false},          {std::string("a\0b", 3), false},
      {"EXAMPLE.com", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_domain(c.name), c.valid) << c.name;
}

TEST(DomainCheck, NormalisingTrimsUnicodeSpaceAndLowersAsciiOnly) {
  EXPECT_EQ(normalize_domain_arg("  Ads.Example.COM\t\n"), "ads.example.com");
  EXPECT_EQ(normalize_domain_arg("\u00a0\u3000Host\u2003"), "host");
  EXPECT_EQ(normalize_domain_arg("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
}

TEST_F(DomainLists, InvalidNamesAreQuotedAsTheyArrivedAndChangeNothing) {
  for (std::string_view bad : {"example.com.", " Bad_Name.com ", "", "   ", "http://x.com", "*.Ads.com"}) {
    EXPECT_EQ(host_.call("append_user_blocklist", domain_args(bad)),
              std::unexpected("invalid domain: '" + std::string(bad) + "'"));
    EXPECT_EQ(host_.call("append_dns_allowlist", domain_args(bad)),
              std::unexpected("invalid domain: '" + std::string(bad) + "'"));
  }
  // A huge name is quoted by its first bytes only.
  const std::string huge(10 << 20, 'a');
  EXPECT_EQ(host_.call("append_user_blocklist", domain_args(huge)),
            std::unexpected("invalid domain: '" + std::string(128, 'a') + "\u2026'"));
  EXPECT_TRUE(host_.shell.user_blocklist.empty());
  EXPECT_TRUE(host_.shell.dns_allowlist.empty());
  EXPECT_TRUE(host_.engine_blocklists.empty());
  EXPECT_TRUE(host_.engine_allowlists.empty());
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(DomainLists, AppendsNormaliseSortAndKeepOneOfEach) {
  EXPECT_EQ(host_.call("append_user_blocklist", domain_args("  Tracker.Example.com ")),
            CommandAnswer(R"(["tracker.example.com"])"));
  EXPECT_EQ(host_.call("append_user_blocklist", domain_args("ads.net")),
            CommandAnswer(R"(["ads.net","tracker.example.com"])"));
  EXPECT_EQ(host_.call("append_user_blocklist", domain_args("ads")),
            CommandAnswer(R"(["ads","ads.net","tracker.example.com"])"));
  // Already present: the answer is unchanged, yet the engine set and the file
  // are refreshed again.
  std::filesystem::remove(file_);
  EXPECT_EQ(host_.call("append_user_blocklist", domain_args("ADS.NET")),
            CommandAnswer(R"(["ads","ads.net","tracker.example.com"])"));
  EXPECT_TRUE(std::filesystem::exists(file_));
  ASSERT_EQ(host_.engine_blocklists.size(), 4u);
  EXPECT_EQ(host_.engine_blocklists.back(), (std::vector<std::string>{"ads", "ads.net", "tracker.example.com"}));
  EXPECT_TRUE(host_.engine_allowlists.empty());
  EXPECT_TRUE(host_.shell.dns_allowlist.empty());
  EXPECT_EQ(host_.call("get_user_blocklist"), CommandAnswer(R"(["ads","ads.net","tracker.example.com"])"));
  EXPECT_TRUE(host_.sink.events().empty());
}

TEST_F(DomainLists, RemovalsNormaliseWithoutCheckingAndKeepTheRestInOrder) {
  host_.shell.dns_allowlist = {"z.com", "a.com", "m.com", "a.com"};
  EXPECT_EQ(host_.call("remove_dns_allowlist", domain_args(" A.COM ")), CommandAnswer(R"(["z.com","m.com"])"));
  EXPECT_EQ(host_.call("remove_dns_allowlist", domain_args("not valid!")), CommandAnswer(R"(["z.com","m.com"])"));
  EXPECT_EQ(host_.call("remove_dns_allowlist", domain_args("absent.org")), CommandAnswer(R"(["z.com","m.com"])"));
  ASSERT_EQ(host_.engine_allowlists.size(), 3u);
  EXPECT_EQ(host_.engine_allowlists.back(), (std::vector<std::string>{"z.com", "m.com"}));
  EXPECT_TRUE(host_.engine_blocklists.empty());
  EXPECT_EQ(host_.call("get_dns_allowlist"), CommandAnswer(R"(["z.com","m.com"])"));
  EXPECT_EQ(host_.call("remove_user_blocklist", domain_args("z.com")), CommandAnswer("[]"));
}

TEST_F(DomainLists, EveryEditRewritesTheWholeFile) {
  host_.shell.user_blocklist = {"old.example"};
  host_.shell.blocklist_categories = builtin_blocklist_categories();
  host_.shell.blocklist_categories[5].enabled = true;
  std::vector<state::PersistedCategoryToggle> switches;
  for (const auto& c : host_.shell.blocklist_categories) switches.push_back({c.id, c.enabled});
  ASSERT_TRUE(host_.call("append_dns_allowlist", domain_args("cdn.example")).has_value());
  auto stored = state::load_dns_lists_from(file_);
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->has_value());
  const auto& lists = **stored;
  EXPECT_EQ(lists.version, 1u);
  EXPECT_EQ(lists.saved_at_ms, 1'700'000'000'123u);
  EXPECT_EQ(lists.user_blocklist, (std::vector<std::string>{"old.example"}));
  EXPECT_EQ(lists.dns_allowlist, (std::vector<std::string>{"cdn.example"}));
  EXPECT_EQ(lists.blocklist_categories, switches);
  ASSERT_EQ(lists.blocklist_categories.size(), 7u);
  EXPECT_EQ(lists.blocklist_categories[5], (state::PersistedCategoryToggle{"malware_phishing", true}));
  const std::string text = common::testing::read_text_file(file_);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"saved_at_ms\": 1700000000123,\n")) << text;
}

TEST_F(DomainLists, NothingIsWrittenBeforeTheApplicationIsSetUp) {
  host_.ready = false;
  EXPECT_EQ(host_.call("append_user_blocklist", domain_args("a.com")), CommandAnswer(R"(["a.com"])"));
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_EQ(host_.engine_blocklists.size(), 1u);
}

TEST_F(DomainLists, AFailedSaveIsLoggedAnsweredAndTheEditStands) {
  common::testing::LogCapture logs;
  // A directory where the file should be makes the rename fail.
  std::filesystem::create_directory(file_);
  const auto answer = host_.call("append_user_blocklist", domain_args("a.com"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("the change is live in the engine but was not saved, and will be lost at "
                                         "restart: dns-lists.json could not be written: io error: "))
      << answer.error();
  auto lines = logs.matching("[persist] error: save_dns_lists failed (io error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("); DNS lists will not survive restart")) << lines[0];
  EXPECT_EQ(host_.shell.user_blocklist, (std::vector<std::string>{"a.com"}));
}

}  // namespace
}  // namespace quarnel::commands
