#include "commands/log_tail_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "fake_host.h"
#include "state/data_dir.h"

namespace quarnel::commands::log_tail_commands_test {
namespace {

using testing::FakeHost;
using Json = nlohmann::ordered_json;

state::LogTailEntry entry(std::uint64_t ts, std::string level, std::string message = "m") {
  return {ts, std::move(level), "setup", std::move(message)};
}

// `n` entries stamped 1..n cycling through the five levels.
std::vector<state::LogTailEntry> cycling(std::size_t n) {
  static const char* levels[] = {"trace", "debug", "info", "warn", "error"};
  std::vector<state::LogTailEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(entry(i + 1, levels[i % 5]));
  return out;
}

Json call_json(FakeHost& host, std::string_view name, std::string_view payload = "{}") {
  auto answer = host.call(name, payload);
  EXPECT_TRUE(answer.has_value()) << answer.error();
  return answer ? Json::parse(*answer) : Json();
}

TEST(LogTail, LimitsAndLevelFilter) {
  FakeHost host;
  std::vector<state::LogTailEntry> ring;
  for (std::uint64_t i = 1; i <= 500; ++i) ring.push_back(entry(i, i % 2 ? "info" : "WARN"));
  host.log_tail = ring;
  struct Case {
    std::string args;
    std::size_t size;
    std::uint64_t first_ts;  // oldest kept
  };
  for (const auto& c : std::vector<Case>{
           {"{}", 200, 301},                            // default: the newest 200
           {R"({"limit":1000})", 500, 1},               // capped at 500
           {R"({"limit":0})", 0, 0},                    // nothing
           {R"({"limit":3,"level_filter":"Warn"})", 3, 496},  // one level, any case, newest kept
           {R"({"level_filter":"warning"})", 0, 0},     // no prefix matching
           {R"({"level_filter":""})", 0, 0},
           {R"({"limit":null,"level_filter":null})", 200, 301},
       }) {
    SCOPED_TRACE(c.args);
    const Json got = call_json(host, "get_engine_log_tail", R"({"args":)" + c.args + "}");
    ASSERT_EQ(got.size(), c.size);
    if (c.size == 0) continue;
    EXPECT_EQ(got.front()["ts_ms"], c.first_ts);
    EXPECT_EQ(got.back()["ts_ms"], 500u);
  }
  // Keys in order, and the entry as stored.
  EXPECT_EQ(*host.call("get_engine_log_tail", R"({"args":{"limit":1}})"),
            R"([{"ts_ms":500,"level":"WARN","target":"setup","message":"m"}])");
  // The record is required even when empty.
  EXPECT_EQ(host.call("get_engine_log_tail", "{}"),
            CommandAnswer(std::unexpected(
                "invalid args `args` for command `get_engine_log_tail`: command get_engine_log_tail missing required key args")));
}

TEST(LogTail, CountsInfoWarnErrorOnly) {
  FakeHost host;
  host.log_tail = cycling(12);  // trace debug info warn error trace debug info warn error trace debug
  host.log_tail->push_back(entry(13, "INFO"));
  EXPECT_EQ(*host.call("get_engine_log_tail_counts"), "[3,2,2]");
  // A tail that is missing or poisoned reads as empty.
  host.log_tail.reset();
  EXPECT_EQ(*host.call("get_engine_log_tail_counts"), "[0,0,0]");
  EXPECT_EQ(*host.call("get_engine_log_tail", R"({"args":{}})"), "[]");
}

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(scratch_ / "pd");
    env_.set("ProgramData", (scratch_ / "pd").string());
    crash_ = scratch_ / "crash";
    std::filesystem::create_directory(crash_);
    host_.crash_directory = crash_;
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(crash_ / name, std::ios::binary) << text; }

  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
  std::filesystem::path crash_;
  FakeHost host_;
};

TEST_F(Diagnostics, RecordKeysAndFacts) {
  host_.diagnostics = {true, 42, 0, true};
  host_.data_directory = scratch_ / "pd" / "Quarnel";
  host_.log_tail = cycling(5);
  const Json got = call_json(host_, "get_rust_diagnostics");
  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"engine_feature", "etw_udp_live", "etw_udp_events_total", "log_ring_counts",
                                            "data_dir_path", "build_target", "data_pipe_proto_shell",
                                            "data_pipe_proto_engine", "data_pipe_proto_status", "elevated", "log_tail",
                                            "crash_reports", "dns_pin_consent"}));
  EXPECT_EQ(got["engine_feature"], true);
  EXPECT_EQ(got["etw_udp_live"], true);
  EXPECT_EQ(got["etw_udp_events_total"], 42);
  EXPECT_EQ(got["log_ring_counts"], Json::parse("[1,1,1]"));
  EXPECT_EQ(got["data_dir_path"], (scratch_ / "pd" / "Quarnel").string());
  EXPECT_EQ(got["build_target"], "x86_64-pc-windows-msvc");
  EXPECT_EQ(got["data_pipe_proto_shell"], 1);
  EXPECT_EQ(got["data_pipe_proto_engine"], 0);
  EXPECT_EQ(got["data_pipe_proto_status"], "unnegotiated");
  EXPECT_EQ(got["dns_pin_consent"], "unset");
  EXPECT_EQ(got["crash_reports"], Json::array());
  EXPECT_EQ(*host_.call("get_rust_diagnostics"),
            R"({"engine_feature":true,"etw_udp_live":true,"etw_udp_events_total":42,"log_ring_counts":[1,1,1],)"
            R"("data_dir_path":")" + (scratch_ / "pd" / "Quarnel").string() +
                R"(","build_target":"x86_64-pc-windows-msvc","data_pipe_proto_shell":1,"data_pipe_proto_engine":0,)"
                R"("data_pipe_proto_status":"unnegotiated","elevated":true,"log_tail":[)"
                R"({"ts_ms":3,"level":"info","target":"setup","message":"m"},)"
                R"({"ts_ms":4,"level":"warn","target":"setup","message":"m"},)"
                R"({"ts_ms":5,"level":"error","target":"setup","message":"m"}],"crash_reports":[],)"
                R"("dns_pin_consent":"unset"})");
  write("crash-0000000000001.txt", "a\"b\n");
  EXPECT_EQ(call_json(host_, "get_rust_diagnostics")["crash_reports"].dump(),
            R"([{"name":"crash-0000000000001.txt","contents":"a\"b\n"}])");
  std::filesystem::remove(crash_ / "crash-0000000000001.txt");

  host_.data_directory.reset();
  for (auto [proto, status] : std::vector<std::pair<std::uint32_t, std::string>>{
           {1, "match"}, {2, "newer-engine"}, {3, "incompatible"}, {7, "incompatible"}}) {
    host_.diagnostics.data_pipe_proto_engine = proto;
    const Json again = call_json(host_, "get_rust_diagnostics");
    EXPECT_EQ(again["data_pipe_proto_status"], status);
    EXPECT_EQ(again["data_dir_path"], "<unavailable>");
  }
  ASSERT_TRUE(state::record_dns_pin_consent(false, 1).has_value());
  EXPECT_EQ(call_json(host_, "get_rust_diagnostics")["dns_pin_consent"], "decline");
}

TEST_F(Diagnostics, LogTailKeepsTheNewestHundredOfThreeLevels) {
  host_.log_tail = cycling(700);  // the newest 500 hold 300 info/warn/error entries
  const Json tail = call_json(host_, "get_rust_diagnostics")["log_tail"];
  ASSERT_EQ(tail.size(), 100u);
  EXPECT_EQ(tail.back()["ts_ms"], 700);
  for (const auto& e : tail) EXPECT_NE(e["level"], "trace");
  // Three of every five count (stamps ending in 3, 4, 5, 8, 9, 0); the
  // 100th counting back from 700 is 535.
  EXPECT_EQ(tail.front()["ts_ms"], 535);
}

TEST_F(Diagnostics, NewestThreeCrashReportsCut) {
  write("crash-0000000000001.txt", "oldest");
  write("crash-0000000000002.txt", "second");
  write("crash-0000000000003.txt", std::string("\xff\xfe not text"));
  // 8,191 ASCII bytes and then a three-byte character across the limit.
  write("crash-0000000000004.txt", std::string(8191, 'a') + "\u20ac" + std::string(1800, 'b'));
  write("other.txt", "not a report");
  const Json reports = call_json(host_, "get_rust_diagnostics")["crash_reports"];
  ASSERT_EQ(reports.size(), 2u);  // the unreadable one used up one of the three tries
  EXPECT_EQ(reports[0]["name"], "crash-0000000000004.txt");
  EXPECT_EQ(reports[0]["contents"], std::string(8191, 'a') + "\n[truncated]");
  EXPECT_EQ(reports[1]["name"], "crash-0000000000002.txt");
  EXPECT_EQ(reports[1]["contents"], "second");

  // Exactly 8,192 bytes come back whole; no folder gives none.
  write("crash-0000000000005.txt", std::string(8192, 'x'));
  EXPECT_EQ(call_json(host_, "get_rust_diagnostics")["crash_reports"][0]["contents"], std::string(8192, 'x'));
  host_.crash_directory.reset();
  EXPECT_EQ(call_json(host_, "get_rust_diagnostics")["crash_reports"], Json::array());
}

TEST(CrashReportExcerpt, LargeReportsAreReadOnlyToTheLimit) {
  common::testing::ScratchDir scratch;
  const auto big = scratch / "crash-1.txt";
  {
    std::ofstream out(big, std::ios::binary);
    out << std::string(10'000, 'z');
    // Invalid bytes past the part shown do not make the report unreadable.
    out << "\xff\xff";
  }
  auto text = read_crash_report_excerpt(big);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::string(8192, 'z') + "\n[truncated]");
  EXPECT_FALSE(read_crash_report_excerpt(scratch / "missing.txt").has_value());
}

}  // namespace
}  // namespace quarnel::commands::log_tail_commands_test
