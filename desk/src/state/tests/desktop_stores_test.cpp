#include "state/desktop_stores.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "state/data_dir.h"
#include "state/secret_text.h"

namespace quarnel::state {
namespace {

using common::testing::read_text_file;
using common::testing::write_text_file;

class DesktopStores : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(scratch_ / "pd");
    env_.set("ProgramData", (scratch_ / "pd").string());
    env_.set("LOCALAPPDATA", (scratch_ / "user").string());
    auto dir = ensure_data_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    dir_ = *dir;
  }
  std::filesystem::path store(std::string_view name) const { return dir_ / name; }

  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
  std::filesystem::path dir_;
};

template <typename T>
std::string error_text(const StoreLoad<T>& r) {
  return r ? std::string("<loaded>") : r.error().text();
}

// ---- dns-lists.json ------------------------------------------------------------

TEST_F(DesktopStores, DnsListsRoundTripInThePrettyLayout) {
  ASSERT_TRUE(save_dns_lists({"ads.example", "track.example"}, {}, {{"gambling", true}, {"adult", false}}, 1'700)
                  .has_value());
  EXPECT_EQ(read_text_file(store("dns-lists.json")),
            "{\n"
            "  \"version\": 1,\n"
            "  \"saved_at_ms\": 1700,\n"
            "  \"user_blocklist\": [\n"
            "    \"ads.example\",\n"
            "    \"track.example\"\n"
            "  ],\n"
            "  \"dns_allowlist\": [],\n"
            "  \"blocklist_categories\": [\n"
            "    {\n"
            "      \"id\": \"gambling\",\n"
            "      \"enabled\": true\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"adult\",\n"
            "      \"enabled\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  auto loaded = load_dns_lists();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, (OnDiskDnsLists{1, 1'700, {"ads.example", "track.example"}, {}, {{"gambling", true}, {"adult", false}}}));
  EXPECT_FALSE(std::filesystem::exists(store("dns-lists.json.tmp")));
}

TEST_F(DesktopStores, DnsListsReadingRules) {
  EXPECT_FALSE(load_dns_lists()->has_value()) << "no file: nothing, not an error";

  write_text_file(store("dns-lists.json"), R"({"version":1,"saved_at_ms":5})");
  auto minimal = load_dns_lists();
  ASSERT_TRUE(minimal.has_value() && minimal->has_value());
  EXPECT_EQ(**minimal, (OnDiskDnsLists{1, 5, {}, {}, {}}));

  // The positional form, and unknown keys skipped with their values.
  write_text_file(store("dns-lists.json"), R"([1, 6, ["a.example"], ["b.example"], [["social", true]]])");
  EXPECT_EQ(**load_dns_lists(), (OnDiskDnsLists{1, 6, {"a.example"}, {"b.example"}, {{"social", true}}}));
  write_text_file(store("dns-lists.json"), R"({"later":{"x":[1,2]},"version":1,"saved_at_ms":7})");
  EXPECT_EQ((*load_dns_lists())->saved_at_ms, 7u);

  const struct {
    std::string text;
    std::string error_prefix;
  } refused[] = {
      {R"({"version":2,"saved_at_ms":5})", "unsupported rules.json version: 2"},
      {R"({"version":0,"saved_at_ms":5})", "unsupported rules.json version: 0"},
      {R"({"version":1})", "json error: missing field `saved_at_ms`"},
      {R"({"saved_at_ms":1})", "json error: missing field `version`"},
      {R"({"version":1,"saved_at_ms":5,"blocklist_categories":[{"id":"adult"}]})",
       "json error: missing field `enabled`"},
      {R"({"version":1,"version":1,"saved_at_ms":5})", "json error: duplicate field `version`"},
      {R"({"version":1,"saved_at_ms":"5"})", "json error: invalid type: string \"5\""},
      {R"({"version":1,"saved_at_ms":5} x)", "json error: trailing characters"},
      {"", "json error: EOF while parsing a value"},
  };
  for (const auto& c : refused) {
    write_text_file(store("dns-lists.json"), c.text);
    EXPECT_TRUE(error_text(load_dns_lists()).starts_with(c.error_prefix))
        << c.text << " gave " << error_text(load_dns_lists());
  }
}

TEST_F(DesktopStores, MissingDataDirectoryAndUnreadableFile) {
  write_text_file(store("dns-lists.json"), R"({"version":1,"saved_at_ms":5})");
  std::filesystem::create_directory(store("detection-overrides.json"));  // not a regular file
  EXPECT_TRUE(error_text(load_detection_overrides()).starts_with("io error: "));

  // The data directory cannot be had: a file stands where its parent should be.
  write_text_file(scratch_ / "blocked", "x");
  env_.set("ProgramData", (scratch_ / "blocked").string());
  // The reason is kept: the folder that could not be opened, and why.
  const std::string unavailable = "could not resolve app-data dir: cannot open " + (scratch_ / "blocked").string();
  EXPECT_TRUE(error_text(load_dns_lists()).starts_with(unavailable)) << error_text(load_dns_lists());
  EXPECT_TRUE(error_text(load_webhooks()).starts_with(unavailable));
  auto saved = save_dns_lists({}, {}, {}, 1);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().text().starts_with(unavailable));
}

// ---- detection-overrides.json ----------------------------------------------------

TEST_F(DesktopStores, OverridesAreWrittenSortedWithNulls) {
  OnDiskDetectionOverrides file;
  file.saved_at_ms = 42;
  common::JsonWriter empty(common::JsonWriter::Style::pretty);
  serialize_detection_overrides_file(empty, file);
  EXPECT_EQ(empty.text(), "{\n  \"version\": 1,\n  \"saved_at_ms\": 42,\n  \"overrides\": []\n}");

  file.overrides = {{"port_scan", false, 20u, std::nullopt, std::string("high"), -5},
                    {"beacon", true, std::nullopt, 600u, std::nullopt, 1'700'000'000'000}};
  common::JsonWriter out(common::JsonWriter::Style::pretty);
  serialize_detection_overrides_file(out, file);
  EXPECT_EQ(out.text(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"saved_at_ms\": 42,\n"
            "  \"overrides\": [\n"
            "    {\n"
            "      \"rule_id\": \"beacon\",\n"
            "      \"disabled\": true,\n"
            "      \"threshold\": null,\n"
            "      \"window_secs\": 600,\n"
            "      \"severity\": null,\n"
            "      \"updated_at\": 1700000000000\n"
            "    },\n"
            "    {\n"
            "      \"rule_id\": \"port_scan\",\n"
            "      \"disabled\": false,\n"
            "      \"threshold\": 20,\n"
            "      \"window_secs\": null,\n"
            "      \"severity\": \"high\",\n"
            "      \"updated_at\": -5\n"
            "    }\n"
            "  ]\n"
            "}");

  std::map<std::string, DetectionOverride> map;
  for (const auto& o : file.overrides) map[o.rule_id] = o;
  ASSERT_TRUE(save_detection_overrides(map, 42).has_value());
  EXPECT_EQ(read_text_file(store("detection-overrides.json")), out.text());
  auto loaded = load_detection_overrides();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, map);
}

TEST_F(DesktopStores, OverridesReadingRules) {
  write_text_file(store("detection-overrides.json"),
                  R"({"version":1,"saved_at_ms":1,"overrides":[)"
                  R"({"rule_id":"dns_tunnel","disabled":false,"updated_at":1},)"
                  R"({"rule_id":"dns_tunnel","disabled":true,"threshold":null,"updated_at":2},)"
                  R"(["exfil",false,5,10,"low",3]]})");
  auto loaded = load_detection_overrides();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  ASSERT_EQ((*loaded)->size(), 2u);
  // Two entries of one id load as one: the later.
  EXPECT_EQ((**loaded)["dns_tunnel"], (DetectionOverride{"dns_tunnel", true, std::nullopt, std::nullopt, std::nullopt, 2}));
  EXPECT_EQ((**loaded)["exfil"], (DetectionOverride{"exfil", false, 5u, 10u, std::string("low"), 3}));

  write_text_file(store("detection-overrides.json"),
                  R"({"version":1,"saved_at_ms":1,"overrides":[{"rule_id":"a","disabled":false}]})");
  EXPECT_TRUE(error_text(load_detection_overrides()).starts_with("json error: missing field `updated_at`"));
  write_text_file(store("detection-overrides.json"), R"({"version":2,"saved_at_ms":1})");
  EXPECT_EQ(error_text(load_detection_overrides()), "unsupported rules.json version: 2");
}

TEST_F(DesktopStores, OverrideTableIsRefilledWithoutAGap) {
  detection::DetectorOverrideTable local;
  fill_detection_override_table(local, {{"a", {"a", true, 1u, std::nullopt, std::nullopt, 0}},
                                        {"b", {"b", false, std::nullopt, 9u, std::string("info"), 0}}});
  EXPECT_EQ(local.get("a"), (detection::DetectorOverride{true, 1u, std::nullopt, std::nullopt}));
  fill_detection_override_table(local, {{"b", {"b", true, std::nullopt, std::nullopt, std::nullopt, 0}}});
  EXPECT_EQ(local.size(), 1u);
  EXPECT_FALSE(local.contains("a"));
  EXPECT_EQ(local.get("b"), (detection::DetectorOverride{true, std::nullopt, std::nullopt, std::nullopt}));
}

// ---- webhooks.json -------------------------------------------------------------------

TEST_F(DesktopStores, WebhookHeadersAreProtectedAtRestAndUnprotectedOnLoad) {
  const WebhookMap hooks = {
      {"webhook-1", {true, "https://hooks.example/a", "Bearer s3cret-token", "all", 50}},
      {"webhook-2", {false, "", "", "blocks", 0}},
  };
  ASSERT_TRUE(save_webhooks(hooks, 99).has_value());
  const std::string text = read_text_file(store("webhooks.json"));
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << "the header never reaches the disk in clear";
  struct stat st{};
  ASSERT_EQ(::stat(store("webhooks.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto file = nlohmann::json::parse(text);
  const std::string stored = file["webhooks"]["webhook-1"]["auth_header"];
  EXPECT_EQ(dpapi_unprotect(stored), "Bearer s3cret-token");
  EXPECT_EQ(file["webhooks"]["webhook-2"]["auth_header"], "");
  // Keys in the declared order.
  EXPECT_NE(text.find("\"webhook-2\": {\n      \"enabled\": false,\n      \"url\": \"\",\n      \"auth_header\": \"\",\n"
                      "      \"event_filter\": \"blocks\",\n      \"batch_size\": 0\n    }"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"saved_at_ms\": 99,\n  \"webhooks\": {\n"));

  auto loaded = load_webhooks();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, hooks);
}

TEST_F(DesktopStores, HeaderThatDoesNotUnprotectIsDroppedWithAWarning) {
  common::testing::LogCapture logs;
  write_text_file(store("webhooks.json"),
                  R"({"version":1,"saved_at_ms":1,"webhooks":{)"
                  R"("webhook-1":{"enabled":true,"url":"https://a.example","auth_header":"Bearer plain","event_filter":"all","batch_size":5},)"
                  R"("webhook-2":{"enabled":true,"url":"https://b.example","auth_header":"","event_filter":"all","batch_size":5}}})");
  auto loaded = load_webhooks();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((**loaded)["webhook-1"].auth_header, "");
  EXPECT_EQ((**loaded)["webhook-1"].url, "https://a.example");
  EXPECT_EQ((**loaded)["webhook-2"].auth_header, "");
  EXPECT_EQ(logs.count("[webhooks] warn: auth header of webhook webhook-1 could not be unprotected; dropped (enter it "
                       "again to send it)"),
            1u);
  EXPECT_EQ(logs.matching("[webhooks] warn: auth header of webhook webhook-2").size(), 0u) << "empty is not passed on";
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("Bearer plain"), std::string::npos);
}

TEST_F(DesktopStores, WebhooksReadingRules) {
  write_text_file(store("webhooks.json"), R"({"version":1,"saved_at_ms":1})");
  EXPECT_TRUE(error_text(load_webhooks()).starts_with("json error: missing field `webhooks`"));
  write_text_file(store("webhooks.json"),
                  R"({"version":1,"saved_at_ms":1,"webhooks":{"w":{"enabled":true,"url":"u","auth_header":"","event_filter":"all"}}})");
  EXPECT_TRUE(error_text(load_webhooks()).starts_with("json error: missing field `batch_size`"));
  write_text_file(store("webhooks.json"), R"({"version":2,"saved_at_ms":1,"webhooks":{}})");
  EXPECT_EQ(error_text(load_webhooks()), "unsupported rules.json version: 2");
  write_text_file(store("webhooks.json"), R"({"version":1,"saved_at_ms":1,"webhooks":[]})");
  EXPECT_TRUE(error_text(load_webhooks()).starts_with("json error: invalid type: sequence, expected a map"));
}

TEST_F(DesktopStores, HeaderThatCannotBeProtectedFailsTheSaveAndWritesNothing) {
  ASSERT_TRUE(save_webhooks({{"webhook-1", {true, "https://a.example", "", "all", 1}}}, 1).has_value());
  const std::string before = read_text_file(store("webhooks.json"));
  // No key can be made: a file stands where the user's folder should be.
  write_text_file(scratch_ / "no-user", "x");
  env_.set("LOCALAPPDATA", (scratch_ / "no-user" / "sub").string());
  auto saved = save_webhooks({{"webhook-1", {true, "https://a.example", "Bearer new-secret", "all", 1}}}, 2);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "io error: could not protect the auth header of webhook webhook-1");
  EXPECT_EQ(read_text_file(store("webhooks.json")), before);
}

// ---- flow-resolutions.json ------------------------------------------------------------

TEST_F(DesktopStores, FlowQueueKeepsTheNewest32AndCountsOn) {
  const auto path = store("flow-resolutions.json");
  QueuedFlowResolution entry{0, "10.0.0.2", 50'000, "93.184.216.34", 443, "tcp", 0};
  for (std::uint64_t i = 0; i < 33; ++i) ASSERT_TRUE(queue_flow_resolution(path, entry, 1'000 + i).has_value());
  auto queue = read_flow_resolution_queue(path);
  EXPECT_EQ(queue.next_seq, 33u);
  ASSERT_EQ(queue.resolutions.size(), 32u);
  EXPECT_EQ(queue.resolutions.front().seq, 1u) << "the 33rd entry dropped the first";
  EXPECT_EQ(queue.resolutions.back().seq, 32u);
  EXPECT_EQ(queue.resolutions.back().ts_ms, 1'032u);

  // A corrupt queue is replaced by one holding only the new entry.
  write_text_file(path, R"({"next_seq":7,"resolutions":[]})");  // no version
  ASSERT_TRUE(queue_flow_resolution(path, entry, 5).has_value());
  EXPECT_EQ(read_text_file(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"next_seq\": 1,\n"
            "  \"resolutions\": [\n"
            "    {\n"
            "      \"seq\": 0,\n"
            "      \"src_ip\": \"10.0.0.2\",\n"
            "      \"src_port\": 50000,\n"
            "      \"dst_ip\": \"93.184.216.34\",\n"
            "      \"dst_port\": 443,\n"
            "      \"protocol\": \"tcp\",\n"
            "      \"ts_ms\": 5\n"
            "    }\n"
            "  ]\n"
            "}");
  // A file with only a version starts at 0 as well; the version is not checked further.
  write_text_file(path, R"({"version":9})");
  EXPECT_EQ(read_flow_resolution_queue(path), (FlowResolutionsFile{9, 0, {}}));
}

TEST_F(DesktopStores, FlowQueueTakesConcurrentResolutionsWithoutLosingOne) {
  const auto path = store("flow-resolutions.json");
  const QueuedFlowResolution entry{0, "10.0.0.2", 50'000, "93.184.216.34", 443, "tcp", 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(queue_flow_resolution(path, entry, 1).has_value());
    });
  for (auto& t : threads) t.join();
  auto queue = read_flow_resolution_queue(path);
  EXPECT_EQ(queue.next_seq, 32u);
  ASSERT_EQ(queue.resolutions.size(), 32u);
  for (std::uint64_t i = 0; i < 32; ++i) EXPECT_EQ(queue.resolutions[i].seq, i);
}

TEST_F(DesktopStores, FlowQueueWriteFailureIsLogged) {
  common::testing::LogCapture logs;
  const auto path = scratch_ / "missing-dir" / "flow-resolutions.json";
  auto r = queue_flow_resolution(path, QueuedFlowResolution{}, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(logs.matching("[prompt-mode] error: flow-resolution queue write failed (" + path.string() + "): ").size(),
            1u);
}

TEST(DesktopStoreLists, ReadersTakeObjectsAndValueArrays) {
  auto toggles = deserialize_persisted_category_toggles(R"([{"id":"a","enabled":true},["b",false]])");
  ASSERT_TRUE(toggles.has_value());
  EXPECT_EQ(*toggles, (std::vector<PersistedCategoryToggle>{{"a", true}, {"b", false}}));
  EXPECT_FALSE(deserialize_persisted_category_toggles(R"([{"id":"a"}])").has_value());

  auto overrides = deserialize_detection_override_list(R"([["x",true,null,null,null,4]])");
  ASSERT_TRUE(overrides.has_value());
  EXPECT_EQ(overrides->at(0), (DetectionOverride{"x", true, std::nullopt, std::nullopt, std::nullopt, 4}));
  EXPECT_FALSE(deserialize_detection_override_list(R"([["x",true,null,null,null]])").has_value());

  auto entry = deserialize_queued_flow_resolution(R"([3,"a",1,"b",2,"udp",9])");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry, (QueuedFlowResolution{3, "a", 1, "b", 2, "udp", 9}));
  EXPECT_FALSE(deserialize_queued_flow_resolution(R"({"seq":1,"src_ip":"a","src_port":65536,"dst_ip":"b",)"
                                                  R"("dst_port":1,"protocol":"tcp","ts_ms":1})")
                   .has_value());
}

}  // namespace
}  // namespace quarnel::state
