#include "commands/blocklist_source_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "commands/blocklist_category_commands.h"
#include "common/json_writer.h"
#include "common/testing/log_capture.h"
#include "fake_host.h"

namespace quarnel::commands {
namespace {

using testing::FakeHost;

std::string list_json(const std::vector<std::string>& items) {
  common::JsonWriter out;
  out.begin_array();
  for (const auto& i : items) out.string(i);
  out.end_array();
  return out.take();
}

std::string sources_args(bool enabled, std::string_view primary, const std::vector<std::string>& extra) {
  common::JsonWriter p;
  p.string(primary);
  return std::string(R"({"args":{"enabled":)") + (enabled ? "true" : "false") + R"(,"primary_url":)" + p.text() +
         R"(,"extra_urls":)" + list_json(extra) + "}}";
}

TEST(BlocklistUrl, HostIsTakenFromTheAuthority) {
  const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
      {"https://lists.example/hosts", "lists.example"},
      {"https://lists.example:8443/hosts", "lists.example"},
      {"https://[::1]:443/x", "::1"},
      {"https://[fe80::1/x", std::nullopt},
      {"https://?q", std::nullopt},
      {"https://", std::nullopt},
      {"lists.example/hosts", std::nullopt},
      {"http://user@host.example/p", "user@host.example"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

TEST(BlocklistUrl, InternalHostsAreNeverFetchedFrom) {
  for (std::string_view host : {"", " ", "localhost", "LOCALHOST", "svc.localhost", "localhost.localdomain",
                                "127.0.0.1", "10.1.2.3", "192.168.0.1", "169.254.169.254", "::1", "[::1]", "fe80::1",
                                "fd00::5", "::ffff:127.0.0.1", "0.0.0.0"}) {
    EXPECT_TRUE(is_internal_host(host)) << host;
  }
  for (std::string_view host : {"lists.example", "93.184.216.34", "2606:4700::1111", "localhost.example"}) {
    EXPECT_FALSE(is_internal_host(host)) << host;
  }
}

TEST(BlocklistUrl, AcceptanceRules) {
  const std::string long_url = "https://lists.example/" + std::string(1003, 'a');
  ASSERT_EQ(long_url.size(), 1025u);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://lists.example/hosts", true},
      {"http://lists.example/hosts", true},
      {"https://lists.example:8443/h", true},
      {"https://93.184.216.34/", true},
      {"https://lists.example", false},
      {"HTTPS://lists.example/h", false},
      {"ftp://lists.example/h", false},
      {"file:///etc/hosts", false},
      {"", false},
      {long_url, false},
      {"https://lists.example/a b", false},
      {"https://lists.example/a\tb", false},
      {std::string("https://lists.example/a\0b", 25), false},
      {"https://127.0.0.1/l", false},
      {"https://localhost/l", false},
      {"https://x.localhost/l", false},
      {"https://[::1]:8080/l", false},
      {"https://[fe80::1]/l", false},
      // User information is refused: it would hide the real host.
      {"https://x@127.0.0.1/l", false},
      {"https://user:pw@lists.example/l", false},
      {"https://lists.example/path@2x", true},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_valid_blocklist_url(url), ok) << url;
}

TEST(BlocklistSources, ErrorsComeInOrderAndChangeNothing) {
  FakeHost host;
  host.shell.blocklist_primary_url = builtin_blocklist_primary_url();
  std::vector<std::string> sixty_five(65, "https://lists.example/h");
  struct Case {
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {sources_args(true, "https://x@127.0.0.1/l", {}), "invalid primary blocklist URL: 'https://x@127.0.0.1/l'"},
      {sources_args(true, "http://localhost/x", sixty_five), "invalid primary blocklist URL: 'http://localhost/x'"},
      {sources_args(true, "https://lists.example/h", sixty_five), "custom blocklist sources capped at 64 (got 65)"},
      {sources_args(true, "https://lists.example/h", {"https://ok.example/a", "https://10.0.0.1/b", "bad"}),
       "invalid extra blocklist URL: 'https://10.0.0.1/b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(host.call("set_blocklist_sources", c.args), std::unexpected(c.error));
  EXPECT_TRUE(host.shell.blocklist_enabled);
  EXPECT_EQ(host.shell.blocklist_primary_url, builtin_blocklist_primary_url());
  EXPECT_TRUE(host.shell.blocklist_extra_urls.empty());
}

TEST(BlocklistSources, SixtyFourExtrasAreKeptAsGiven) {
  FakeHost host;
  host.shell.blocklist_categories = builtin_blocklist_categories();
  host.shell.blocklist_entry_count = 42;
  host.shell.blocklist_last_refresh_ms = 9;
  std::vector<std::string> extras(64, "https://lists.example/same");
  auto answer = host.call("set_blocklist_sources", sources_args(false, "https://primary.example/h", extras));
  state::BlocklistSourcesAnswer expected{false, "https://primary.example/h", extras, 9, 42,
                                         builtin_blocklist_categories()};
  common::JsonWriter out;
  state::serialize_blocklist_sources(out, expected);
  EXPECT_EQ(answer, CommandAnswer(out.text()));
  EXPECT_EQ(host.call("get_blocklist_sources"), CommandAnswer(out.text()));
  EXPECT_FALSE(host.shell.blocklist_enabled);
  EXPECT_EQ(host.shell.blocklist_extra_urls, extras);
}

TEST(BlocklistStats, TheSwitchAndTheLiveCount) {
  FakeHost host;
  host.shell.blocklist_entry_count = 42;
  host.shell.blocklist_last_refresh_ms = 1000;
  EXPECT_EQ(host.call("get_blocklist_stats"), CommandAnswer(R"({"enabled":true,"entry_count":42,"last_refresh_ms":1000})"));
  host.engine_blocklist_count = 77;
  EXPECT_EQ(host.call("get_blocklist_stats"), CommandAnswer(R"({"enabled":true,"entry_count":77,"last_refresh_ms":1000})"));
  host.shell.blocklist_enabled = false;
  EXPECT_EQ(host.call("get_blocklist_stats"), CommandAnswer(R"({"enabled":false,"entry_count":0,"last_refresh_ms":1000})"));
  EXPECT_EQ(host.call("refresh_blocklist"),
            std::unexpected(std::string("blocklist is disabled; enable it before refreshing")));
  EXPECT_TRUE(host.refreshed_sources.empty());
}

TEST(BlocklistRefresh, SourcesInOrderTheCountAndTheTimeAreRecorded) {
  FakeHost host(/*inline_tasks=*/true);
  host.shell.blocklist_primary_url = "https://p.example/h";
  host.shell.blocklist_extra_urls = {"https://e.example/1", "https://p.example/h"};
  host.engine_refresh = BlocklistRefreshOutcome{std::nullopt, 1234};
  common::testing::LogCapture logs;
  EXPECT_EQ(host.call("refresh_blocklist"),
            CommandAnswer(R"({"enabled":true,"entry_count":1234,"last_refresh_ms":1700000000123})"));
  ASSERT_EQ(host.refreshed_sources.size(), 1u);
  EXPECT_EQ(host.refreshed_sources[0],
            (std::vector<std::string>{"https://p.example/h", "https://e.example/1", "https://p.example/h"}));
  EXPECT_EQ(host.shell.blocklist_entry_count, 1234u);
  EXPECT_EQ(host.shell.blocklist_last_refresh_ms, 1'700'000'000'123u);
  EXPECT_TRUE(logs.matching("[blocklist-bridge]").empty());
  EXPECT_EQ(host.spawned, 1);
}

TEST(BlocklistRefresh, ARefusedUnionIsLoggedOnceAndTheCommandSucceeds) {
  FakeHost host(/*inline_tasks=*/true);
  host.engine_refresh = BlocklistRefreshOutcome{"blocklist fetch from feed union parsed to 0 domains", 50};
  common::testing::LogCapture logs;
  EXPECT_EQ(host.call("refresh_blocklist"),
            CommandAnswer(R"({"enabled":true,"entry_count":50,"last_refresh_ms":1700000000123})"));
  EXPECT_EQ(logs.matching("[blocklist-bridge] error: refresh_all failed: blocklist fetch from feed union parsed to 0 "
                          "domains"),
            std::vector<std::string>{
                "[blocklist-bridge] error: refresh_all failed: blocklist fetch from feed union parsed to 0 domains"});
}

TEST(BlocklistRefresh, WithoutAnEngineOnlyTheTimeIsRecorded) {
  FakeHost host(/*inline_tasks=*/true);
  host.shell.blocklist_entry_count = 8;
  EXPECT_EQ(host.call("refresh_blocklist"),
            CommandAnswer(R"({"enabled":true,"entry_count":8,"last_refresh_ms":1700000000123})"));
  EXPECT_EQ(host.shell.blocklist_last_refresh_ms, 1'700'000'000'123u);
}

}  // namespace
}  // namespace quarnel::commands
