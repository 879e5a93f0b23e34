#include "commands/blocklist_category_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/json_writer.h"
#include "dns_lists_dir.h"
#include "fake_host.h"

namespace quarnel::commands {
namespace {

using testing::FakeEngineCategories;
using testing::FakeHost;

std::string categories_text(const std::vector<state::BlocklistCategory>& categories) {
  common::JsonWriter out;
  state::serialize_blocklist_categories(out, categories);
  return out.take();
}

std::string set_args(std::string_view id, bool enabled) {
  return R"({"args":{"id":")" + std::string(id) + R"(","enabled":)" + (enabled ? "true" : "false") + "}}";
}

class BlocklistCategories : public testing::DnsListsDirTest {
 protected:
  void SetUp() override {
    DnsListsDirTest::SetUp();
    host_.shell.blocklist_categories = builtin_blocklist_categories();
  }

  FakeHost host_{/*inline_tasks=*/true};
};

TEST(CategoryList, SevenBuiltInCategoriesAllOff) {
  auto list = builtin_blocklist_categories();
  std::vector<std::string> ids;
  for (const auto& c : list) {
    ids.push_back(c.id);
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(c.domain_count, 0u);
    EXPECT_EQ(c.last_refresh_ms, 0);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ads_trackers_malware", "gambling", "adult", "social", "fakenews",
                                           "malware_phishing", "crypto_mining"}));
  EXPECT_EQ(list[0].label, "Ads, trackers & malware");
  EXPECT_TRUE(list[5].label.starts_with("Malware & phishing (")) << list[5].label;
}

TEST(CategoryList, EngineFiguresAreCappedAndTheSwitchIsNotCopied) {
  auto list = builtin_blocklist_categories();
  apply_category_stats(list, {{"gambling", 5000000000u, 18446744073709551615u, true},
                              {"adult", 12, std::nullopt, true},
                              {"unknown", 3, 4, true}});
  EXPECT_EQ(list[1].domain_count, 4294967295u);
  EXPECT_EQ(list[1].last_refresh_ms, 9223372036854775807);
  EXPECT_FALSE(list[1].enabled);
  EXPECT_EQ(list[2].domain_count, 12u);
  EXPECT_EQ(list[2].last_refresh_ms, 0);
  EXPECT_EQ(list[0].domain_count, 0u);
}

TEST_F(BlocklistCategories, UnknownIdsAreNamedAsSent) {
  for (std::string_view bad : {"Gambling", "ads", ""}) {
    EXPECT_EQ(host_.call("set_blocklist_category", set_args(bad, true)),
              std::unexpected("unknown blocklist category: '" + std::string(bad) + "'"));
  }
  EXPECT_EQ(host_.shell.blocklist_categories, builtin_blocklist_categories());
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(BlocklistCategories, WithoutAnEngineTheSharedStateAloneIsUsed) {
  auto expected = builtin_blocklist_categories();
  expected[1].enabled = true;
  EXPECT_EQ(host_.call("set_blocklist_category", set_args("gambling", true)), CommandAnswer(categories_text(expected)));
  EXPECT_EQ(host_.call("get_blocklist_categories"), CommandAnswer(categories_text(expected)));
  EXPECT_EQ(host_.call("refresh_blocklist_categories"), CommandAnswer(categories_text(expected)));
  auto stored = state::load_dns_lists_from(file_);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((**stored).blocklist_categories[1], (state::PersistedCategoryToggle{"gambling", true}));
}

TEST_F(BlocklistCategories, SwitchingShowsTheEnginesLiveFiguresWithoutStoringThem) {
  host_.engine_categories = FakeEngineCategories{};
  host_.engine_categories->stats = {{"adult", 40, 777, false}};
  auto answer = host_.call("set_blocklist_category", set_args("adult", true));
  auto expected = builtin_blocklist_categories();
  expected[2].enabled = true;
  expected[2].domain_count = 40;
  expected[2].last_refresh_ms = 777;
  EXPECT_EQ(answer, CommandAnswer(categories_text(expected)));
  EXPECT_TRUE(host_.engine_categories->stats[0].enabled);
  EXPECT_EQ(host_.shell.blocklist_categories[2].domain_count, 0u);
  EXPECT_TRUE(host_.shell.blocklist_categories[2].enabled);
  EXPECT_EQ(host_.call("get_blocklist_categories"), CommandAnswer(categories_text(expected)));
  EXPECT_EQ(host_.shell.blocklist_categories[2].last_refresh_ms, 0);
}

TEST_F(BlocklistCategories, RefreshStampsEveryDownloadOfOneRunAlike) {
  host_.engine_categories = FakeEngineCategories{};
  host_.engine_categories->stats = {{"social", 9, 100, false}};
  host_.engine_categories->downloads = {{"gambling", 120}, {"fakenews", 0}, {"social", std::nullopt}};
  for (std::string_view id : {"gambling", "fakenews", "social"})
    ASSERT_TRUE(host_.call("set_blocklist_category", set_args(id, true)).has_value());
  auto answer = host_.call("refresh_blocklist_categories");
  ASSERT_EQ(host_.refresh_times.size(), 1u);
  const std::uint64_t now = host_.refresh_times[0];
  EXPECT_EQ(now, 1'700'000'000'123u);
  auto expected = builtin_blocklist_categories();
  expected[1] = {"gambling", "Gambling", true, 120, static_cast<std::int64_t>(now)};
  expected[3] = {"social", "Social", true, 9, 100};  // its download failed: former figures
  expected[4] = {"fakenews", "Fake news", true, 0, static_cast<std::int64_t>(now)};
  EXPECT_EQ(answer, CommandAnswer(categories_text(expected)));
  EXPECT_EQ(host_.shell.blocklist_categories, expected);
  // Only switched-on categories are fetched, in list order.
  EXPECT_EQ(host_.engine_categories->downloaded, (std::vector<std::string>{"gambling", "social", "fakenews"}));
  EXPECT_EQ(host_.spawned, 1);
}

}  // namespace
}  // namespace quarnel::commands
