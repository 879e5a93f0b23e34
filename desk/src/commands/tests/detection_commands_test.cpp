// The detection commands over the fake host: the catalogue, the override
// checks and what a saved override changes (shared state, the overrides
// file, the detectors' table), and the detector actions reaching the live
// auto-response policy.
#include "commands/detection_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/detection/auto_responder.h"
#include "common/testing/log_capture.h"
#include "dns_lists_dir.h"
#include "fake_host.h"
#include "state/desktop_stores.h"

namespace quarnel::commands {
namespace {

using testing::FakeHost;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string override_payload(const std::string& override_json) {
  return R"({"args":{"override_":)" + override_json + "}}";
}

std::string override_json(std::string_view id, std::string_view rest = R"("disabled":false,"updated_at":5)") {
  nlohmann::json j = std::string(id);
  return "{\"rule_id\":" + j.dump() + "," + std::string(rest) + "}";
}

std::string action_payload(std::string_view id, std::string_view action) {
  nlohmann::json args{{"detector_id", id}, {"action", action}};
  return nlohmann::json{{"args", args}}.dump();
}

TEST(DetectionCatalogue, FifteenRowsInTableOrderWithLowerCaseSeverities) {
  FakeHost host;
  auto answer = host.call("get_detection_rules");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->starts_with(
      R"([{"id":"ssh-brute-force","name":"SSH Brute Force","mitre_tactic":"TA0006 Credential Access",)"
      R"("mitre_technique":"T1110.001 Password Guessing","severity":"high","tracker_kind":"event_count",)"
      R"("default_window_secs":30,"default_threshold":10},{"id":)"))
      << *answer;
  EXPECT_TRUE(answer->ends_with(R"(,"default_threshold":3}])")) << *answer;
  const auto rows = nlohmann::ordered_json::parse(*answer);
  ASSERT_EQ(rows.size(), 15u);
  EXPECT_EQ(rows.front().dump(),
            R"({"id":"ssh-brute-force","name":"SSH Brute Force","mitre_tactic":"TA0006 Credential Access",)"
            R"("mitre_technique":"T1110.001 Password Guessing","severity":"high","tracker_kind":"event_count",)"
            R"("default_window_secs":30,"default_threshold":10})");
  EXPECT_EQ(rows[2]["name"], "Port Scan \u2014 Horizontal");
  EXPECT_EQ(rows[2]["tracker_kind"], "distinct_dst_ports");
  EXPECT_EQ(rows[3]["tracker_kind"], "distinct_dst_hosts");
  EXPECT_EQ(rows[9]["id"], "c2-beacon");
  EXPECT_EQ(rows[9]["severity"], "critical");
  EXPECT_EQ(rows[9]["tracker_kind"], "periodicity");
  EXPECT_EQ(rows[9]["default_window_secs"], 600);
  EXPECT_EQ(rows.back()["id"], "sensitive-path-probe");
  EXPECT_EQ(rows.back()["default_threshold"], 3);
  for (const auto& row : rows) {
    const std::string severity = row["severity"];
    EXPECT_TRUE(severity == "medium" || severity == "high" || severity == "critical") << severity;
  }
}

class DetectionOverrides : public testing::DnsListsDirTest {
 protected:
  std::filesystem::path file() const { return file_.parent_path() / "detection-overrides.json"; }
  std::vector<std::string> table_ids() {
    std::vector<std::string> ids;
    host_.override_table.for_each([&](const std::string& id, const detection::DetectorOverride&) { ids.push_back(id); });
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  FakeHost host_;
};

TEST_F(DetectionOverrides, TheCatalogueIgnoresOverridesAndActions) {
  const auto before = host_.call("get_detection_rules");
  ASSERT_TRUE(host_.call("save_detection_override",
                         override_payload(override_json("ssh-brute-force", R"("disabled":true,"threshold":99,"window_secs":1,"severity":"low","updated_at":1)"))));
  ASSERT_TRUE(host_.call("set_detector_action", action_payload("ssh-brute-force", "block")));
  EXPECT_EQ(host_.call("get_detection_rules"), before);
}

TEST_F(DetectionOverrides, RefusedOverridesChangeNothing) {
  const std::string prefix =
      "invalid detection override: rule_id must be 1-64 [a-zA-Z0-9_-]; severity must be one of "
      "info/low/medium/high/critical (got rule_id='";
  struct Case {
    std::string override_json;
    std::string error_tail;  // after the prefix
  };
  const std::string id65(65, 'a');
  const std::vector<Case> cases{
      {override_json(id65), id65 + "', severity=None)"},
      {override_json(""), "', severity=None)"},
      {override_json("a.b"), "a.b', severity=None)"},
      {override_json("a b"), "a b', severity=None)"},
      {override_json("ok", R"("disabled":false,"severity":"High","updated_at":5)"), "ok', severity=Some(\"High\"))"},
      {override_json("ok", R"("disabled":false,"severity":"x\"y\\z\n\u0001","updated_at":5)"),
       "ok', severity=Some(\"x\\\"y\\\\z\\n\\u{1}\"))"},
      {override_json("a/b", R"("disabled":false,"severity":"warn","updated_at":5)"), "a/b', severity=Some(\"warn\"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override_json);
    EXPECT_EQ(host_.call("save_detection_override", override_payload(c.override_json)),
              CommandAnswer(std::unexpected(prefix + c.error_tail)));
  }
  EXPECT_TRUE(host_.shell.detection_overrides.empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(table_ids().empty());
}

TEST_F(DetectionOverrides, ArgumentRecordIsReadUnderOverrideWithTheUnderscore) {
  const auto answer = host_.call("save_detection_override", R"({"args":{"override":{"rule_id":"a","disabled":true,"updated_at":1}}})");
  EXPECT_EQ(answer, CommandAnswer(std::unexpected(std::string(
                        "invalid args `args` for command `save_detection_override`: missing field `override_`"))));
  EXPECT_TRUE(host_.shell.detection_overrides.empty());
}

TEST_F(DetectionOverrides, SavedOverridesReachStateFileAndTableAndReadBack) {
  const std::string id64(64, 'z');
  ASSERT_EQ(host_.call("save_detection_override",
                       override_payload(override_json("b", R"("disabled":true,"threshold":7,"updated_at":-3)"))),
            CommandAnswer("null"));
  ASSERT_EQ(host_.call("save_detection_override", override_payload(override_json(id64))), CommandAnswer("null"));
  // "info" is accepted though no catalogue row uses it; "a" replaces itself.
  ASSERT_EQ(host_.call("save_detection_override", override_payload(override_json("a", R"("disabled":false,"severity":"critical","updated_at":1)"))),
            CommandAnswer("null"));
  ASSERT_EQ(host_.call("save_detection_override",
                       override_payload(override_json("a", R"("disabled":false,"window_secs":30,"severity":"info","threshold":null,"updated_at":2)"))),
            CommandAnswer("null"));

  ASSERT_EQ(host_.shell.detection_overrides.size(), 3u);
  const auto& a = host_.shell.detection_overrides.at("a");
  EXPECT_EQ(a, (state::DetectionOverride{"a", false, std::nullopt, 30u, std::string("info"), 2}));

  const std::string text = read_text(file());
  const auto saved_at = std::to_string(host_.manual_clock().wall_ns() / 1'000'000);
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"saved_at_ms\": " + saved_at +
                      ",\n  \"overrides\": [\n"
                      "    {\n      \"rule_id\": \"a\",\n      \"disabled\": false,\n      \"threshold\": null,\n"
                      "      \"window_secs\": 30,\n      \"severity\": \"info\",\n      \"updated_at\": 2\n    },\n"
                      "    {\n      \"rule_id\": \"b\",\n      \"disabled\": true,\n      \"threshold\": 7,\n"
                      "      \"window_secs\": null,\n      \"severity\": null,\n      \"updated_at\": -3\n    },\n"
                      "    {\n      \"rule_id\": \"" + id64 + "\",\n      \"disabled\": false,\n      \"threshold\": null,\n"
                      "      \"window_secs\": null,\n      \"severity\": null,\n      \"updated_at\": 5\n    }\n"
                      "  ]\n}");
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));

  auto loaded = state::load_detection_overrides_from(file());
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().text());
  EXPECT_EQ(**loaded, host_.shell.detection_overrides);

  EXPECT_EQ(table_ids(), (std::vector<std::string>{"a", "b", id64}));
  const auto b = host_.override_table.get("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (detection::DetectorOverride{true, 7u, std::nullopt, std::nullopt}));
}

TEST_F(DetectionOverrides, BeforeSetUpNothingIsWrittenButTheTableFollows) {
  host_.ready = false;
  ASSERT_EQ(host_.call("save_detection_override", override_payload(override_json("not-in-catalogue"))),
            CommandAnswer("null"));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(table_ids(), std::vector<std::string>{"not-in-catalogue"});
}

TEST_F(DetectionOverrides, AFailedSaveIsLoggedAnsweredAndTheOverrideStaysInForce) {
  // A directory where the file belongs: the rename over it fails.
  std::filesystem::create_directory(file());
  std::filesystem::create_directory(file() / "x");
  common::testing::LogCapture logs;
  const auto answer = host_.call("save_detection_override", override_payload(override_json("a")));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("the change is live in the engine but was not saved, and will be lost at "
                                         "restart: detection-overrides.json could not be written: io error: "))
      << answer.error();
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[persist] error: save_detection_overrides failed (io error: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); overrides will not survive restart")) << lines[0];
  EXPECT_TRUE(host_.shell.detection_overrides.contains("a"));
  EXPECT_EQ(table_ids(), std::vector<std::string>{"a"});
}

TEST(DetectorActions, RefusalsComeIdFirstAndChangeNothing) {
  FakeHost host;
  host.shell.detector_actions = {{"rdp-spray", "alert"}};
  const std::string id65(65, 'x');
  struct Case {
    std::string id, action, error;
  };
  const std::vector<Case> cases{
      {"a.b", "Block", "invalid detector id 'a.b': must be 1-64 [a-zA-Z0-9_-]"},
      {"", "block", "invalid detector id '': must be 1-64 [a-zA-Z0-9_-]"},
      {id65, "block", "invalid detector id '" + id65 + "': must be 1-64 [a-zA-Z0-9_-]"},
      {"rdp-spray", "Block", "invalid detector action 'Block': must be observe | alert | block"},
      {"rdp-spray", "", "invalid detector action '': must be observe | alert | block"},
      {"rdp-spray", "observe ", "invalid detector action 'observe ': must be observe | alert | block"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host.call("set_detector_action", action_payload(c.id, c.action)),
              CommandAnswer(std::unexpected(c.error)));
  }
  EXPECT_EQ(host.shell.detector_actions, (std::map<std::string, std::string>{{"rdp-spray", "alert"}}));
  EXPECT_TRUE(host.responder.policy().detector_actions.empty()) << "a refusal reached the live policy";
}

TEST(DetectorActions, StoredAndAppliedToTheLivePolicy) {
  FakeHost host;
  host.shell.auto_response_kill_switch = true;
  ASSERT_EQ(host.call("set_detector_action", action_payload("ssh-brute-force", "block")), CommandAnswer("null"));
  ASSERT_EQ(host.call("set_detector_action", action_payload("rdp-spray", "alert")), CommandAnswer("null"));
  ASSERT_EQ(host.call("set_detector_action", action_payload("rdp-spray", "block")), CommandAnswer("null"));
  ASSERT_EQ(host.call("set_detector_action", action_payload("c2-beacon", "alert")), CommandAnswer("null"));
  // Observe removes the entry; observing a detector without one is no error.
  ASSERT_EQ(host.call("set_detector_action", action_payload("c2-beacon", "observe")), CommandAnswer("null"));
  ASSERT_EQ(host.call("set_detector_action", action_payload("never-set", "observe")), CommandAnswer("null"));

  const std::map<std::string, std::string> expected{{"rdp-spray", "block"}, {"ssh-brute-force", "block"}};
  EXPECT_EQ(host.shell.detector_actions, expected);
  const auto policy = host.responder.policy();
  EXPECT_EQ(policy.detector_actions.size(), 2u);
  EXPECT_EQ(policy.detector_actions.at("ssh-brute-force"), bridge::DetectorAction::Block);
  EXPECT_EQ(policy.detector_actions.at("rdp-spray"), bridge::DetectorAction::Block);
  EXPECT_TRUE(policy.kill_switch) << "the switches are copied along with the actions";
  EXPECT_EQ(host.responder_reached_under_shell, 0);
  EXPECT_TRUE(host.sink.events().empty());
}

TEST(DetectionDebugText, NoneAndEscapes) {
  EXPECT_EQ(debug_optional_text(std::nullopt), "None");
  EXPECT_EQ(debug_optional_text(std::string("high")), "Some(\"high\")");
  EXPECT_EQ(debug_optional_text(std::string("a\"b\\c\td\re\0f\x7f", 12)),
            "Some(\"a\\\"b\\\\c\\td\\re\\0f\\u{7f}\")");
}

}  // namespace
}  // namespace quarnel::commands
