#include <gtest/gtest.h>

#include "render/render.h"

namespace quarnel::render {
namespace {

using nlohmann::json;

TEST(RenderReply, TablesAndJson) {
  struct Case {
    const char* name;
    json value;
    const char* table;
  };
  const Case cases[] = {
      {"null prints nothing", nullptr, ""},
      {"empty array", json::array(), "(no rows)"},
      {"empty object", json::object(), "(no fields)"},
      {"scalar", 42, "42"},
      {"string is raw", "a \"b\"", "a \"b\""},
      {"object: sorted fields", json{{"long_key", "x"}, {"a", 1}},
       "FIELD     VALUE\n--------  -----\na         1\nlong_key  x\n"},
      {"mixed array: one VALUE column, objects as compact JSON", json::parse(R"([1, {"a": 2}])"),
       "VALUE\n-------\n1\n{\"a\":2}\n"},
      {"objects: columns by first appearance, trailing blanks trimmed", json::parse(R"([{"b":1}, {"a":2, "c":3}])"),
       "b  a  c\n-  -  -\n1\n   2  3\n"},
      {"array of empty objects: empty lines", json::parse(R"([{}, {}])"), "\n\n\n\n"},
      {"null and containers in cells", json::parse(R"([{"a":null,"b":[1,2],"c":true}])"),
       "a  b      c\n-  -----  ----\n   [1,2]  true\n"},
      {"widths count characters, not bytes", json::parse(R"([{"k":"ééé"},{"k":"x"}])"), "k\n---\nééé\nx\n"},
      {"a line break in a cell is written as it is", json{{"k", "a\nb"}}, "FIELD  VALUE\n-----  -----\nk      a\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_reply(c.value, false), c.table);
  }
  EXPECT_EQ(render_reply(json::parse(R"({"b":[1,{"z":1,"a":"x\ny"}],"a":null})"), true),
            R"({"a":null,"b":[1,{"a":"x\ny","z":1}]})");
  EXPECT_EQ(render_reply("bad \xff byte", true).rfind("<json serialize error: ", 0), 0u);
  EXPECT_EQ(value_cell_text(json("bad \xff")), "bad \xff");
  EXPECT_EQ(value_cell_text(json::array({json("bad \xff")})), "");
}

TEST(RenderReply, TextTableLayout) {
  EXPECT_EQ(write_text_table({"FIELD", "VALUE"}, {{"a", "1"}, {"long_key", "x"}}),
            "FIELD     VALUE\n--------  -----\na         1\nlong_key  x\n");
  // Missing cells are empty; trailing Unicode white space (here U+3000) is trimmed.
  EXPECT_EQ(write_text_table({"A", "B"}, {{"x"}, {"y", "z\u3000"}}), "A  B\n-  --\nx\ny  z\n");
}

TEST(HealthLines, Interception) {
  struct Case {
    json status;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {json::parse(R"({"metrics":{"received":10,"reinject_failed":0,"oversized_skipped":0}})"),
       "interception: LOSSLESS (10 packets seen, 0 lost)"},
      {json::parse(R"({"metrics":{"reinject_failed":1,"oversized_skipped":2,"passed_unevaluated":3}})"),
       "interception: !! LOSSY — 6 packet(s) not enforced (reinject_failed=1, oversized_skipped=2, "
       "passed_unevaluated=3); \"intercept every packet\" is FALSE on this box"},
      {json::parse(R"({"metrics":{"received":9,"reinject_failed":0,"oversized_skipped":0,"passed_unevaluated":"x"}})"),
       "interception: LOSSLESS (9 packets seen, 0 lost)"},
      {json::parse(R"({"metrics":{"received":-1,"reinject_failed":0,"oversized_skipped":0}})"),
       "interception: LOSSLESS (0 lost)"},
      {json::parse(R"({"metrics":{"reinject_failed":18446744073709551615,"oversized_skipped":5}})"),
       "interception: !! LOSSY — 18446744073709551615 packet(s) not enforced (reinject_failed=18446744073709551615, "
       "oversized_skipped=5, passed_unevaluated=0); \"intercept every packet\" is FALSE on this box"},
      {json::parse(R"({"metrics":{"reinject_failed":0}})"), std::nullopt},
      {json::parse(R"({"metrics":[]})"), std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.dump());
    EXPECT_EQ(render_interception_line(c.status), c.line);
  }
}

TEST(HealthLines, NarrationAndConservation) {
  const std::pair<json, std::optional<std::string>> narration[] = {
      {"live", "narration: LIVE (kernel-drop blocks are narrated to the UI)"},
      {"absent", "narration: ABSENT (net-event poller not running — kernel-WFP drops are enforced but not narrated)"},
      {"recovering",
       "narration: !! RECOVERING — net-event enum failing; paced self-heal in progress, kernel-drop narration dark "
       "meanwhile"},
      {"Live", "narration: Live"},
      {nullptr, std::nullopt},
      {1, std::nullopt},
  };
  for (const auto& [value, line] : narration) EXPECT_EQ(render_narration_line(json{{"narration", value}}), line);
  EXPECT_EQ(render_narration_line(json::object()), std::nullopt);

  const std::pair<json, std::optional<std::string>> conservation[] = {
      {json{{"os_flows", 0}, {"unseen_flows", 0}},
       "conservation: COMPLETE (0 post-baseline OS flows, every one seen by the pump)"},
      {json{{"os_flows", 40}, {"unseen_flows", 3}, {"seen", 37}},
       "conservation: !! 3 of 40 OS flow(s) the pump NEVER saw — genuine capture blind spot"},
      {nullptr, std::nullopt},
      {json{{"os_flows", 4}}, std::nullopt},
  };
  for (const auto& [value, line] : conservation)
    EXPECT_EQ(render_conservation_line(json{{"conservation", value}}), line);
}

TEST(RuleRows, SummariesAndFallbacks) {
  const json rules = json::parse(R"([
    {"id":"r-2","name":"Allow dev share","rule_type":"Allow","active":true,"priority":100,
     "domain":"global","process_path":"C:\\dev\\*.exe"},
    {"id":"r-3","name":"","rule_type":"Block","dst_port":{"start":443,"end":443},"protocol":"Tcp"},
    {"id":"r-4","dst_port":{"start":1000,"end":2000},"domain":"ads.example","active":"yes"},
    {"dst_port":{"min":1,"max":2},"schedule":"x","notes":null,"extra":1},
    {"name":"desk single","dst_port":{"max":443,"min":443}},
    {"name":"half a range","dst_port":{"min":5}},
    {"name":"not a number","dst_port":{"min":-1,"max":"x"}},
    7,
    {"id":null}
  ])");
  std::vector<RuleRow> rows;
  auto it = format_rule_rows(rules);
  while (auto row = it.next()) rows.push_back(*row);
  const std::vector<RuleRow> expected = {
      {"Allow dev share", "Allow", "process_path=C:\\dev\\*.exe", true},
      {"r-3", "Block", "protocol=Tcp  dst_port=443", false},
      {"r-4", "", "domain=ads.example  dst_port=1000-2000", false},
      {"(unnamed)", "", "dst_port=1-2  +2 more", false},
      {"desk single", "", "dst_port=443", false},
      {"half a range", "", "dst_port={\"min\":5}", false},
      {"not a number", "", "dst_port={\"max\":\"x\",\"min\":-1}", false},
      {"(unnamed)", "", "any", false},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_FALSE(format_rule_rows(json::object()).next());
}

}  // namespace
}  // namespace quarnel::render
