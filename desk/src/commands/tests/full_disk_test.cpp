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
#include "state/rule_store.h"
#include "crypto/policy_store.h"
#include "monitors/retention_writer.h"
#include "common/clock.h"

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

// What the next start reads of a signed store: the text, its signature,
// and the alert a load raises (none when it loads signed).
struct SignedStoreFiles {
  std::string store, signature;
  bool operator==(const SignedStoreFiles&) const = default;
};
SignedStoreFiles signed_files(const std::filesystem::path& store) {
  const auto sig = crypto::sidecar_path(store);
  return {std::filesystem::exists(store) ? common::testing::read_text_file(store) : "absent",
          std::filesystem::exists(sig) ? common::testing::read_text_file(sig) : "absent"};
}
std::optional<std::string> load_alert(std::string_view command) {
  if (command == "add_rule") return state::load_rule_store().alert;
  std::optional<std::string> alert;
  auto loaded = state::load_shell_settings(alert);
  if (!loaded) return "unloadable: " + loaded.error().text();
  return alert;
}

std::string rule_args(std::string id) {
  state::AppUserRule r;
  r.id = std::move(id);
  r.name = "rule " + r.id;
  r.rule_type = "Block";
  r.active = true;
  r.priority = 10;
  r.dst_ip = "203.0.113.7";
  const std::string list = state::serialize_user_rules(std::span<const state::AppUserRule>(&r, 1));
  return R"({"args":{"rule":)" + list.substr(1, list.size() - 2) + "}}";
}

// Room for a signed store's new text but not for its signature (one or two
// pages free; a signature takes two): the old signed pair stays byte for
// byte, the answer says the change was not saved, and the next start loads
// the last saved state signed, with no alert. With room, the change saves.
TEST_F(FullDisk, RoomForAStoreButNotItsSignatureKeepsTheSignedPair) {
  struct Case {
    std::string_view command;
    // The change saved first, the one tried without room, and one that
    // differs from the first, tried once there is room: each of round `n`.
    std::function<std::string(std::string_view step, std::size_t n)> payload;
    std::filesystem::path (*store)();
  };
  const auto rules_toml = [] { return *state::rules_toml_path(); };
  const auto settings_json = [] { return *state::settings_json_path(); };
  const auto level = [](std::string_view step, std::size_t) {
    return args({{"level", step == "saved" ? "debug" : step == "tried" ? "trace" : "warn"}});
  };
  const auto deep = [](std::string_view step, std::size_t) { return args({{"enabled", step == "saved"}}); };
  const auto add = [](std::string_view step, std::size_t n) { return rule_args(std::string(step) + std::to_string(n)); };
  const Case cases[] = {
      {"add_rule", add, rules_toml},
      {"set_log_level", level, settings_json},
      {"set_deep_inspection", deep, settings_json},
  };
  FakeHost host;
  host.disk_stores = std::make_unique<testing::FakeDiskStores>();
  for (const auto& c : cases) {
    for (const std::size_t pages : {std::size_t{1}, std::size_t{2}}) {
      SCOPED_TRACE(std::string(c.command) + ", pages free: " + std::to_string(pages));
      ASSERT_TRUE(host.call(c.command, c.payload("saved", pages)).has_value());
      const SignedStoreFiles before = signed_files(c.store());
      ASSERT_NE(before.signature, "absent");
      const std::string markers = stored_markers();

      disk_->fill_leaving(pages);
      const auto answer = host.call(c.command, c.payload("tried", pages));
      ASSERT_FALSE(answer.has_value()) << "answered " << *answer << " with the signature unwritten";
      EXPECT_TRUE(answer.error().starts_with(kUnsavedLivePrefix)) << answer.error();
      EXPECT_NE(answer.error().find("signature could not be written"), std::string::npos) << answer.error();
      EXPECT_NE(answer.error().find("No space left on device"), std::string::npos) << answer.error();
      EXPECT_EQ(signed_files(c.store()), before);
      EXPECT_EQ(stored_markers(), markers);
      EXPECT_EQ(load_alert(c.command), std::nullopt) << "the next start loads it signed";
      for (const auto& entry : std::filesystem::directory_iterator(*state::ensure_data_dir()))
        EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();

      disk_->free();
      EXPECT_TRUE(host.call(c.command, c.payload("retried", pages)).has_value());
      EXPECT_NE(signed_files(c.store()), before);
      EXPECT_EQ(load_alert(c.command), std::nullopt);
    }
  }
}

// reset_engine_settings on a full disk: settings.json cannot take the
// defaults, so the markers the engine service reads are left as they were
// too, and after a restart settings and markers still agree; the answer
// says the reset runs but was not saved. With room it saves both.
TEST_F(FullDisk, AResetThatCannotBeSavedLeavesSettingsAndMarkersAsTheyWere) {
  FakeHost host;
  host.disk_stores = std::make_unique<testing::FakeDiskStores>();
  ASSERT_TRUE(host.call("set_capture_handling", capture(true, true, true)).has_value());
  ASSERT_TRUE(host.call("set_deep_inspection", args({{"enabled", true}})).has_value());
  const std::string settings_before = common::testing::read_text_file(*state::settings_json_path());
  const std::string markers_before = stored_markers();
  ASSERT_EQ(markers_before, "capture-terminate-on-block-enabled,capture-all-ip-enabled,capture-loopback-enabled");

  disk_->fill();
  const auto answer = host.call("reset_engine_settings");
  ASSERT_FALSE(answer.has_value()) << "answered " << *answer;
  EXPECT_TRUE(answer.error().starts_with(kUnsavedLivePrefix)) << answer.error();
  EXPECT_NE(answer.error().find("settings.json could not be written: io error: No space left on device"),
            std::string::npos)
      << answer.error();
  EXPECT_EQ(common::testing::read_text_file(*state::settings_json_path()), settings_before);
  EXPECT_EQ(stored_markers(), markers_before);
  // The switches themselves took the defaults.
  EXPECT_EQ(host.disk_stores->switches.capture_switches(), config::CaptureSwitches{});
  EXPECT_FALSE(host.disk_stores->switches.deep_inspection_permitted.load());

  disk_->free();
  EXPECT_EQ(host.call("reset_engine_settings").has_value(), true);
  EXPECT_EQ(stored_markers(), "deep-inspection-disabled");
  auto loaded = state::load_shell_settings();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->settings, state::default_engine_settings());
}

// A DNS-pin answer whose record cannot be written on a full disk: the
// failure is answered, no marker changed, and the state read back is the
// one before. With room the answer is recorded.
TEST_F(FullDisk, ADnsPinAnswerTheDiskCannotRecordChangesNothing) {
  FakeHost host;
  const auto dir = *state::ensure_data_dir();
  const auto markers = [&] {
    std::string out;
    for (const char* name : {"dns-pin-declined", "dns-pin-consent-recorded"})
      out += std::string(name) + "=" +
             (std::filesystem::exists(dir / name) ? common::testing::read_text_file(dir / name) : "absent") + ";";
    return out;
  };
  ASSERT_EQ(host.call("set_dns_pin_consent", args({{"allow", false}})), CommandAnswer(R"("decline")"));
  for (const bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    const std::string before = markers();
    disk_->fill();
    const auto answer = host.call("set_dns_pin_consent", args({{"allow", allow}}));
    ASSERT_FALSE(answer.has_value()) << "answered " << *answer;
    EXPECT_EQ(answer.error(),
              "dns-pin-consent-recorded could not be written: No space left on device; nothing was changed");
    EXPECT_EQ(markers(), before);
    EXPECT_EQ(host.call("get_dns_pin_consent"), CommandAnswer(R"("decline")"));
    disk_->free();
  }
  EXPECT_EQ(host.call("set_dns_pin_consent", args({{"allow", true}})), CommandAnswer(R"("allow")"));
  EXPECT_FALSE(std::filesystem::exists(dir / "dns-pin-declined"));
}

// A purge on a full disk: the archives it deletes make the room the list
// needs, so the answer and the list agree with the files, also for the
// writer started afterwards. A purge that deletes nothing on a full disk
// answers that the list could not be written and changes nothing.
TEST_F(FullDisk, APurgeOnAFullDiskAndARestartAgreeWithTheFiles) {
  const auto flows = scratch_ / "disk" / "flows";
  constexpr std::uint64_t kJan17 = 1'768'608'000'000;  // 2026-01-17 00:00 UTC
  const auto spawn = [&](std::uint64_t now_ms, const std::shared_ptr<monitors::RetentionStatusCell>& status) {
    monitors::RetentionWriterOptions options;
    options.clock = std::make_shared<common::ManualClock>(static_cast<std::int64_t>(now_ms) * 1'000'000);
    auto writer = monitors::RetentionWriter::spawn(flows, std::make_shared<monitors::RetentionCapsCell>(), status,
                                                   std::move(options));
    EXPECT_TRUE(writer.has_value());
    return writer ? *writer : nullptr;
  };
  {
    auto writer = spawn(kJan17 + 7 * 86'400'000, std::make_shared<monitors::RetentionStatusCell>());
    ASSERT_TRUE(writer);
    for (std::uint64_t d = 0; d < 6; ++d) {
      wire::WirePacketEvent e;
      e.kind = "flow";
      e.verdict = "Accept";
      e.timestamp_ms = kJan17 + d * 86'400'000 + 5;
      ASSERT_TRUE(writer->sender().try_send(std::make_shared<const wire::WirePacketEvent>(std::move(e))));
    }
    ASSERT_TRUE(writer->stop(std::chrono::seconds(60)));  // a guard against a hang only
    ASSERT_EQ(writer->archive()->entries().size(), 5u);
  }
  const auto archives_on_disk = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(flows))
      if (monitors::is_archive_file_name(entry.path().filename().string()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto listed = [&] {
    std::vector<std::string> names;
    auto entries = monitors::parse_retention_manifest(common::testing::read_text_file(flows / "manifest.json"));
    if (entries)
      for (const auto& e : *entries) names.push_back(e.filename);
    return names;
  };
  FakeHost host;
  host.flows_directory = flows;
  host.manual_clock().set_wall_ns(static_cast<std::int64_t>(kJan17 + 7 * 86'400'000) * 1'000'000);

  disk_->fill();
  const std::string manifest_before = common::testing::read_text_file(flows / "manifest.json");
  EXPECT_EQ(host.call("purge_logs_older_than", args({{"older_than_days", 365}})),
            CommandAnswer(std::unexpected(std::string(
                "manifest.json could not be written: No space left on device (os error 28); nothing was changed"))));
  EXPECT_EQ(common::testing::read_text_file(flows / "manifest.json"), manifest_before);

  // 2026-01-24 less 4 days: the archives of the 17th to the 19th go.
  EXPECT_EQ(host.call("purge_logs_older_than", args({{"older_than_days", 4}})), CommandAnswer("null"));
  EXPECT_EQ(listed(), archives_on_disk());
  EXPECT_EQ(listed(), (std::vector<std::string>{"2026-01-20.ndjson.gz", "2026-01-21.ndjson.gz"}));
  EXPECT_EQ(host.status_cell.lock()->sealed_days, 2u);

  auto status = std::make_shared<monitors::RetentionStatusCell>();
  auto writer = spawn(kJan17 + 7 * 86'400'000 + 1000, status);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->flush(std::chrono::seconds(60)));  // its start is done; the limit guards against a hang only
  std::vector<std::string> kept;
  std::uint64_t kept_bytes = 0;
  for (const auto& e : writer->archive()->entries()) {
    kept.push_back(e.filename);
    kept_bytes += e.size_bytes;
  }
  EXPECT_EQ(kept, archives_on_disk());
  const monitors::RetentionStatus s = *status->lock();
  EXPECT_EQ(s.sealed_days, 2u);
  EXPECT_EQ(s.oldest_date, "2026-01-20");
  EXPECT_EQ(s.total_bytes, kept_bytes + std::filesystem::file_size(flows / "current.ndjson"));
  ASSERT_TRUE(writer->stop(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace quarnel::commands::full_disk_test
