// The store-writing commands with their data directory on a file system that
// is full: the answer says the change was not saved, the file is what it
// was, a fresh load (what the next start reads) sees the last saved state,
// and once there is room again the same change is saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/intelligence/intel_restore.h"
#include "commands/store_write.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "common/testing/small_disk.h"
#include "fake_host.h"
#include "intelligence/ioc_registry.h"
#include "persist/profile_store.h"
#include "state/data_dir.h"
#include "state/desktop_stores.h"
#include "state/rule_store.h"
#include "state/settings_store.h"

namespace quarnel::commands::full_disk_test {
namespace {

using testing::FakeHost;
using Json = nlohmann::json;

std::string args(Json fields) { return Json{{"args", std::move(fields)}}.dump(); }

template <typename Names>
std::string joined(const Names& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// What the next start would read from each store, as a short text.
std::string stored_dns_lists() {
  auto loaded = state::load_dns_lists();
  if (!loaded) return "error: " + loaded.error().text();
  return *loaded ? joined((*loaded)->user_blocklist) + "|" + joined((*loaded)->dns_allowlist) : "none";
}
std::string stored_overrides() {
  auto loaded = state::load_detection_overrides();
  if (!loaded) return "error: " + loaded.error().text();
  std::vector<std::string> ids;
  if (*loaded)
    for (const auto& [id, o] : **loaded) ids.push_back(id);
  return joined(ids);
}
std::string stored_webhooks() {
  auto loaded = state::load_webhooks();
  if (!loaded) return "error: " + loaded.error().text();
  std::vector<std::string> rows;
  if (*loaded)
    for (const auto& [id, c] : **loaded) rows.push_back(id + "=" + c.url);
  return joined(rows);
}
std::string stored_feeds() {
  auto read = bridge::read_custom_feeds_stored(*state::custom_feeds_path());
  if (!read) return "error: " + read.error().full_text();
  std::vector<std::string> names;
  for (const auto& f : *read) names.push_back(f.name);
  return joined(names);
}
std::string stored_indicators() {
  auto read = bridge::read_custom_indicators_strict(*state::custom_indicators_path());
  if (!read) return "error: " + read.error().full_text();
  return joined(*read);
}

std::string stored_profiles() {
  std::vector<std::string> ids;
  for (const auto& p : persist::load_app_profiles(*state::profiles_json_path())) ids.push_back(p.id);
  return joined(ids);
}
// The daemon markers present, in a fixed order.
std::string stored_markers() {
  std::vector<std::string> names;
  for (auto m : {state::Marker::DeepInspectionDisabled, state::Marker::CaptureTerminateOnBlockEnabled,
                 state::Marker::CaptureAllIpEnabled, state::Marker::CaptureLoopbackEnabled})
    if (std::filesystem::exists(*state::marker_path(m))) names.emplace_back(state::marker_file_name(m));
  return joined(names);
}

std::string profiles(std::vector<std::string_view> ids) {
  Json list = Json::array();
  for (auto id : ids)
    list.push_back({{"id", id}, {"name", "Profile"}, {"exe_glob", "*\\App\\*.exe"}, {"default_action", "Block"},
                    {"rules", Json::array()}, {"active", true}});
  return args({{"profiles", list}});
}
std::string capture(bool terminate, bool all_ip, bool loopback) {
  return args({{"terminate_on_block", terminate}, {"capture_all_ip", all_ip}, {"capture_loopback", loopback}});
}

std::string webhook(std::string_view id, std::string_view url) {
  return args({{"id", id},
               {"config", {{"url", url}, {"enabled", true}, {"auth_header", "Bearer 0123456789abcdef"},
                           {"event_filter", "all"}, {"batch_size", 5}}}});
}
std::string feed(std::string_view name) {
  return args({{"name", name}, {"url", "https://feeds.example/l"}, {"format", "ip_list"}});
}
std::string override_(std::string_view id) {
  return args({{"override_", {{"rule_id", id}, {"disabled", true}, {"updated_at", 5}}}});
}

struct Case {
  std::string_view label;
  std::string command;
  std::string saved_payload;  // a change made while there is room
  std::string tried_payload;  // the change tried on the full disk
  std::function<std::string()> stored;
  std::string stored_before;  // what a load sees after the first change
  std::string stored_after;   // ... and after the second, once there is room
  bool with_registry = false;
  bool live = true;  // the change runs though it was not saved
};

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(scratch_ / "disk");
    std::filesystem::create_directories(scratch_ / "la");
    auto disk = common::testing::SmallDisk::mount(scratch_ / "disk", 512 * 1024);
    if (!disk) GTEST_SKIP() << "no small file system here: " << disk.error();
    disk_ = std::move(*disk);
    std::filesystem::create_directories(scratch_ / "disk" / "pd");
    // The data directory is on the small disk; the per-user key is not, so
    // the header protection works whatever the disk holds.
    env_.set("ProgramData", (scratch_ / "disk" / "pd").string());
    env_.set("LOCALAPPDATA", (scratch_ / "la").string());
    ASSERT_TRUE(state::ensure_data_dir().has_value());
  }

  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
  std::unique_ptr<common::testing::SmallDisk> disk_;
};

TEST_F(FullDisk, EveryStoreCommandAnswersTheFailureAndTheDiskKeepsTheLastSavedState) {
  const std::vector<Case> cases = {
      {"append_user_blocklist", "append_user_blocklist", args({{"domain", "a.example"}}),
       args({{"domain", "b.example"}}), stored_dns_lists, "a.example|", "a.example,b.example|"},
      {"append_dns_allowlist", "append_dns_allowlist", args({{"domain", "c.example"}}),
       args({{"domain", "d.example"}}), stored_dns_lists, "a.example,b.example|c.example",
       "a.example,b.example|c.example,d.example"},
      {"remove_user_blocklist", "remove_user_blocklist", args({{"domain", "zz.example"}}),
       args({{"domain", "a.example"}}), stored_dns_lists, "a.example,b.example|c.example,d.example",
       "b.example|c.example,d.example"},
      {"save_detection_override", "save_detection_override", override_("rule-a"), override_("rule-b"),
       stored_overrides, "rule-a", "rule-a,rule-b"},
      {"webhooks_set_config", "webhooks_set_config", webhook("w1", "https://hooks.example/1"),
       webhook("w2", "https://hooks.example/2"), stored_webhooks, "w1=https://hooks.example/1",
       "w1=https://hooks.example/1,w2=https://hooks.example/2"},
      {"register_feed before the registry", "register_feed", feed("one"), feed("two"), stored_feeds, "one",
       "one,two", false, false},
      {"register_feed", "register_feed", feed("three"), feed("four"), stored_feeds, "one,two,three",
       "one,two,three,four", true},
      {"remove_feed", "remove_feed", args({{"name", "nothing-by-that-name"}}), args({{"name", "one"}}),
       stored_feeds, "one,two,three,four", "two,three,four", true},
      {"add_custom_indicator before the registry", "add_custom_indicator", args({{"indicator", "1.2.3.4"}}),
       args({{"indicator", "5.6.7.8"}}), stored_indicators, "1.2.3.4", "1.2.3.4,5.6.7.8", false, false},
      {"add_custom_indicator", "add_custom_indicator", args({{"indicator", "evil.example"}}),
       args({{"indicator", "bad.example"}}), stored_indicators, "1.2.3.4,5.6.7.8,evil.example",
       "1.2.3.4,5.6.7.8,evil.example,bad.example", true},
      // The list is live in the shared state (and the engine) at once.
      {"set_app_profiles", "set_app_profiles", profiles({"a"}), profiles({"a", "b"}), stored_profiles, "a", "a,b"},
      // The switches are live at once; the markers are the engine service's.
      {"set_capture_handling", "set_capture_handling", capture(false, true, false), capture(false, true, true),
       stored_markers, "capture-all-ip-enabled", "capture-all-ip-enabled,capture-loopback-enabled"},
      {"set_deep_inspection", "set_deep_inspection", args({{"enabled", true}}), args({{"enabled", false}}),
       stored_markers, "capture-all-ip-enabled,capture-loopback-enabled",
       "deep-inspection-disabled,capture-all-ip-enabled,capture-loopback-enabled"},
  };
  FakeHost host;
  host.disk_stores = std::make_unique<testing::FakeDiskStores>();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    host.ioc.reset();
    if (c.with_registry) host.ioc = intelligence::new_ioc_registry({intelligence::feodo_tracker_feed()});
    ASSERT_TRUE(host.call(c.command, c.saved_payload).has_value());
    ASSERT_EQ(c.stored(), c.stored_before);
    const std::vector<std::filesystem::path> files = {*state::data_dir_file("dns-lists.json"),
                                                      *state::data_dir_file("detection-overrides.json"),
                                                      *state::data_dir_file("webhooks.json"),
                                                      *state::custom_feeds_path(), *state::custom_indicators_path(),
                                                      *state::profiles_json_path(), *state::settings_json_path()};
    std::vector<std::string> before;
    for (const auto& f : files)
      before.push_back(std::filesystem::exists(f) ? common::testing::read_text_file(f) : std::string("absent"));
    const std::string markers_before = stored_markers();

    disk_->fill();
    const auto answer = host.call(c.command, c.tried_payload);
    ASSERT_FALSE(answer.has_value()) << "answered " << *answer << " with nothing saved";
    EXPECT_NE(answer.error().find("could not be written"), std::string::npos) << answer.error();
    EXPECT_NE(answer.error().find("No space left on device"), std::string::npos) << answer.error();
    if (c.live) {
      EXPECT_TRUE(answer.error().starts_with(kUnsavedLivePrefix)) << answer.error();
    } else {
      EXPECT_TRUE(answer.error().ends_with("; nothing was changed")) << answer.error();
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(std::filesystem::exists(files[i]) ? common::testing::read_text_file(files[i]) : std::string("absent"),
                before[i])
          << files[i];
    }
    EXPECT_EQ(stored_markers(), markers_before);
    EXPECT_EQ(c.stored(), c.stored_before) << "a restart reads what the disk holds";
    // Nothing of the failed write is left behind on the disk.
    for (const auto& entry : std::filesystem::directory_iterator(*state::ensure_data_dir()))
      EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();

    disk_->free();
    EXPECT_TRUE(host.call(c.command, c.tried_payload).has_value());
    EXPECT_EQ(c.stored(), c.stored_after);
  }
}

}  // namespace
}  // namespace quarnel::commands::full_disk_test
