#include "commands/recent_logs_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_host.h"
#include "state/flow_log_entry.h"

namespace quarnel::commands {
namespace {

using testing::FakeHost;

state::FlowLogEntry entry(int n, std::string dst_ip, std::string process) {
  state::FlowLogEntry e;
  e.timestamp = "2023-11-14T22:13:" + std::to_string(10 + n % 50) + ".000Z";
  e.verdict = "Accept";
  e.src_ip = "10.0.0.1";
  e.dst_ip = std::move(dst_ip);
  e.dst_port = static_cast<std::uint16_t>(n);
  e.protocol = "Tcp";
  e.direction = "Outbound";
  e.process_name = std::move(process);
  return e;
}

std::string json_of(const std::vector<state::FlowLogEntry>& entries) { return state::serialize_flow_log_entries(entries); }

std::string recent_args(std::string_view record) { return R"({"args":)" + std::string(record) + "}"; }

class RecentLogs : public ::testing::Test {
 protected:
  // Ring entries 0..n-1, oldest first; even ones to 203.0.113.7 by "firefox.exe",
  // odd ones to 203.0.113.70 by "Chrome.exe".
  void fill(int n) {
    for (int i = 0; i < n; ++i)
      host_.shell.recent_events.push_back(
          i % 2 ? entry(i, "203.0.113.70", "Chrome.exe") : entry(i, "203.0.113.7", "firefox.exe"));
  }
  // Ring entries with these indices, newest first.
  std::string newest_first(const std::vector<int>& indices) {
    std::vector<state::FlowLogEntry> out;
    for (int i : indices) out.push_back(host_.shell.recent_events[static_cast<std::size_t>(i)]);
    return json_of(out);
  }
  FakeHost host_;
};

TEST_F(RecentLogs, FiltersNewestFirst) {
  fill(6);
  struct Case {
    std::string record;
    std::vector<int> indices;
  };
  const std::vector<Case> cases{
      {"{}", {5, 4, 3, 2, 1, 0}},
      {R"({"limit":2})", {5, 4}},
      {R"({"limit":null,"dst_ip":null,"process_name":null})", {5, 4, 3, 2, 1, 0}},
      {R"({"dst_ip":"203.0.113.7"})", {4, 2, 0}},         // the whole address only
      {R"({"dst_ip":"203.0.113"})", {}},                  // a prefix matches nothing
      {R"({"process_name":"fox"})", {4, 2, 0}},
      {R"({"process_name":"chrome"})", {}},               // letter case matters
      {R"({"process_name":""})", {5, 4, 3, 2, 1, 0}},
      {R"({"dst_ip":"203.0.113.70","process_name":"Chrome","limit":1})", {5}},
      {R"({"dst_ip":"203.0.113.70","process_name":"fire"})", {}},
      {R"({"limit":0})", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_.call("get_recent_logs", recent_args(c.record)), CommandAnswer(newest_first(c.indices))) << c.record;
  EXPECT_FALSE(host_.call("get_recent_logs", recent_args(R"({"limit":-1})")));
  EXPECT_FALSE(host_.call("get_recent_logs", recent_args(R"({"dst_ip":7})")));
  EXPECT_FALSE(host_.call("get_recent_logs", "{}"));  // the record itself is required
}

TEST_F(RecentLogs, DefaultAndCap) {
  EXPECT_EQ(host_.call("get_recent_logs", recent_args("{}")), CommandAnswer("[]"));
  fill(6000);
  std::vector<int> newest_200, newest_5000;
  for (int i = 5999; i >= 5800; --i) newest_200.push_back(i);
  for (int i = 5999; i >= 1000; --i) newest_5000.push_back(i);
  EXPECT_EQ(host_.call("get_recent_logs", recent_args("{}")), CommandAnswer(newest_first(newest_200)));
  EXPECT_EQ(host_.call("get_recent_logs", recent_args(R"({"limit":10000})")), CommandAnswer(newest_first(newest_5000)));
}

TEST_F(RecentLogs, AbsentTlsFactsAreNullOrLeftOut) {
  fill(1);
  const auto answer = host_.call("get_recent_logs", recent_args("{}"));
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find(R"("ja4":null,"ldap_bind_dn":null,)"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("tls_sni":null)"), std::string::npos) << *answer;
  EXPECT_EQ(answer->find("ja4s"), std::string::npos) << *answer;
  EXPECT_EQ(answer->find("bytes_total"), std::string::npos) << *answer;
  // Present values are written in their places.
  auto& e = host_.shell.recent_events.back();
  e.bytes_total = 5;
  e.ja4s = "t13";
  e.smb_share = "C$";
  const auto with = host_.call("get_recent_logs", recent_args("{}"));
  ASSERT_TRUE(with);
  EXPECT_NE(with->find(R"("ja4":null,"bytes_total":5,"ja4s":"t13","smb_share":"C$","ldap_bind_dn":null,)"),
            std::string::npos)
      << *with;
}

}  // namespace
}  // namespace quarnel::commands
