#include "shell/restore.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "shell/initial_state.h"

namespace quarnel::shell {
namespace {

using common::testing::LogCapture;

state::AppUserRule rule(std::string id, std::uint32_t priority) {
  state::AppUserRule r;
  r.id = std::move(id);
  r.name = r.id;
  r.rule_type = "Block";
  r.domain = "global";
  r.priority = priority;
  r.active = true;
  return r;
}

std::vector<std::string> ids(const std::vector<state::AppUserRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

TEST(RestoreRuleStore, SeedsStayForAnEmptyStoreAndLoadedRulesReplaceThemSortedStably) {
  struct Case {
    std::string name;
    std::vector<state::AppUserRule> loaded;
    std::optional<std::string> alert;
    std::vector<std::string> expected_ids;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"empty store", {}, std::nullopt,
       {"rule-block-suspicious", "rule-allow-chrome", "rule-block-rfc1918-outbound"}, {}},
      {"refused store", {}, std::string(state::kRulesIntegrityAlert),
       {"rule-block-suspicious", "rule-allow-chrome", "rule-block-rfc1918-outbound"}, {}},
      {"equal priorities keep their stored order",
       {rule("b", 50), rule("a", 5), rule("c", 50), rule("d", 5)}, std::nullopt,
       {"a", "d", "b", "c"}, {"[rules] info: loaded 4 persisted rules from disk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::SharedShellState shell(initial_shell_state());
    LogCapture logs;
    restore_rule_store(shell, state::LoadedRuleStore{c.loaded, c.alert});
    auto s = shell.lock();
    EXPECT_EQ(ids(s->rules), c.expected_ids);
    EXPECT_EQ(s->status.rules_count, c.expected_ids.size());
    EXPECT_EQ(s->pending_alerts, c.alert ? std::vector<std::string>{*c.alert} : std::vector<std::string>{});
    EXPECT_EQ(logs.matching("[rules] "), c.lines);
  }
}

TEST(RestoreRuleStore, SeedRulesAreTheThreeOfTheStartingState) {
  const auto seeds = seed_rules();
  ASSERT_EQ(seeds.size(), 3u);
  EXPECT_EQ(seeds[0].priority, 10u);
  EXPECT_EQ(seeds[1].priority, 20u);
  EXPECT_EQ(seeds[2].priority, 30u);
  EXPECT_EQ(seeds[0].process_path, "C:\\suspicious\\");
  EXPECT_EQ(seeds[1].dst_port, (state::AppPortRange{443, 443}));
  EXPECT_EQ(seeds[1].protocol, "Tcp");
  EXPECT_EQ(seeds[1].direction, "Outbound");
  EXPECT_EQ(seeds[2].dst_ip, "203.0.113.0/24");
  EXPECT_FALSE(seeds[2].process_path.has_value());
  const auto s = initial_shell_state();
  ASSERT_EQ(s.blocklist_categories.size(), 7u);
  EXPECT_EQ(s.blocklist_categories[0].id, "ads_trackers_malware");
  EXPECT_EQ(s.blocklist_categories[6].id, "crypto_mining");
  for (const auto& c : s.blocklist_categories) EXPECT_FALSE(c.enabled) << c.id;
  ASSERT_EQ(s.threat_feeds.size(), 2u);
  EXPECT_EQ(s.threat_feeds[0].id, "feodo");
  EXPECT_EQ(s.threat_feeds[1].format, "threatfox_json");
  EXPECT_EQ(s.status.data_source, "pipe");
}

TEST(RestoreProfiles, DefaultActionTextFollowsTheProfile) {
  config::AppProfile blocking;
  blocking.id = "p1";
  blocking.default_action = config::RuleAction::Block;
  config::AppProfile allowing;
  allowing.id = "p2";
  allowing.default_action = config::RuleAction::Allow;
  state::SharedShellState shell(initial_shell_state());
  restore_profiles(shell, {});
  EXPECT_TRUE(shell.lock()->app_profiles.empty());
  restore_profiles(shell, {blocking, allowing});
  auto s = shell.lock();
  ASSERT_EQ(s->app_profiles.size(), 2u);
  EXPECT_EQ(s->app_profiles[0].default_action, "Block");
  EXPECT_EQ(s->app_profiles[1].default_action, "Allow");
}

TEST(RestoreSettings, RestoredAbsentOrUnreadable) {
  state::OnDiskSettings on_disk;
  on_disk.settings.dns_profile_id = "quad9";
  on_disk.settings.dns_provider = "doh";
  on_disk.settings.log_level = "debug";
  on_disk.active_profile_id = "work";
  struct Case {
    std::string name;
    state::LoadedSettings loaded;
    std::string line;
    bool alert;
  };
  const std::vector<Case> cases = {
      {"restored", std::optional<state::OnDiskSettings>(on_disk),
       "[setup] info: restored EngineSettings (profile=quad9, transport=doh, log=debug)", false},
      {"absent", std::optional<state::OnDiskSettings>{}, "[setup] info: no persisted settings file; using defaults",
       false},
      {"unreadable", std::unexpected(state::PersistError::json("expected value at line 1 column 1")),
       "[setup] warn: persist::load_shell_settings failed (json: expected value at line 1 column 1); using defaults",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::SharedShellState shell(initial_shell_state());
    LogCapture logs;
    restore_settings(shell, c.loaded);
    auto lines = logs.matching("[setup] ");
    ASSERT_EQ(lines.size(), 1u);
    if (c.name == "unreadable") {
      // The error text is the store's own; the shape of the line is ours.
      EXPECT_TRUE(lines[0].starts_with("[setup] warn: persist::load_shell_settings failed (")) << lines[0];
      EXPECT_TRUE(lines[0].ends_with("); using defaults")) << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.line);
    }
    auto s = shell.lock();
    if (c.alert) {
      ASSERT_EQ(s->pending_alerts.size(), 1u);
      EXPECT_TRUE(s->pending_alerts[0].starts_with("Settings file could not be read ("));
      EXPECT_TRUE(s->pending_alerts[0].ends_with(
          "). Defaults are active — your DNS profile / log level / conflict-policy preferences were not restored."));
    } else {
      EXPECT_TRUE(s->pending_alerts.empty());
    }
    EXPECT_EQ(s->settings.dns_profile_id, c.name == "restored" ? "quad9" : "system");
    EXPECT_EQ(s->active_profile_id, c.name == "restored" ? std::optional<std::string>("work") : std::nullopt);
  }
}

// A file read without its signature is still restored, and the load's alert
// reaches the operator as a pending alert instead of staying in the log.
TEST(RestoreSettings, AnUnsignedLoadIsRestoredAndRaisesItsAlert) {
  state::OnDiskSettings on_disk;
  on_disk.settings.dns_profile_id = "quad9";
  state::SharedShellState shell(initial_shell_state());
  restore_settings(shell, std::optional<state::OnDiskSettings>(on_disk),
                   std::string(state::kSettingsUnsignedAlert));
  auto s = shell.lock();
  ASSERT_EQ(s->pending_alerts.size(), 1u);
  EXPECT_EQ(s->pending_alerts[0], state::kSettingsUnsignedAlert);
  EXPECT_EQ(s->settings.dns_profile_id, "quad9");
}

TEST(RestoreDnsLists, ListsReplacedAndTogglesAppliedById) {
  state::OnDiskDnsLists lists;
  lists.user_blocklist = {"bad.example", "worse.example"};
  lists.dns_allowlist = {"good.example"};
  lists.blocklist_categories = {{"gambling", true}, {"no-such-category", true}, {"adult", true}, {"adult", false}};
  state::SharedShellState shell(initial_shell_state());
  LogCapture logs;
  restore_dns_lists(shell, std::optional<state::OnDiskDnsLists>(lists));
  EXPECT_EQ(logs.matching("[setup] "),
            (std::vector<std::string>{"[setup] info: restored user DNS lists (2 blocked, 1 allowlisted)",
                                      "[setup] info: restored 3 blocklist category toggle(s)"}));
  auto s = shell.lock();
  EXPECT_EQ(s->user_blocklist, lists.user_blocklist);
  EXPECT_EQ(s->dns_allowlist, lists.dns_allowlist);
  ASSERT_EQ(s->blocklist_categories.size(), 7u);  // an unknown id adds nothing
  for (const auto& c : s->blocklist_categories) EXPECT_EQ(c.enabled, c.id == "gambling") << c.id;  // later adult wins
}

TEST(RestoreDnsLists, EmptyListsAbsentFileAndUnreadableFile) {
  state::SharedShellState shell(initial_shell_state());
  shell.lock()->user_blocklist = {"stale.example"};
  LogCapture logs;
  restore_dns_lists(shell, std::optional<state::OnDiskDnsLists>{});
  EXPECT_EQ(shell.lock()->user_blocklist, std::vector<std::string>{"stale.example"});  // no file: nothing
  restore_dns_lists(shell, std::optional<state::OnDiskDnsLists>(state::OnDiskDnsLists{}));
  EXPECT_TRUE(shell.lock()->user_blocklist.empty());  // read and empty: replaced
  restore_dns_lists(shell, std::unexpected(state::PersistError::unsupported_version(2)));
  const auto lines = logs.matching("[setup] ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[setup] warn: persist::load_dns_lists failed (")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("); using empty lists")) << lines[0];
}

TEST(RestoreDetectionOverrides, TheShellMapAndTheProcessTableAreRefilled) {
  detection::DetectorOverrideTable table;
  std::map<std::string, state::DetectionOverride> first{{"beacon", {"beacon", true, 5, 60, "high", 1}},
                                                        {"scan", {"scan", false, {}, {}, {}, 2}}};
  state::SharedShellState shell(initial_shell_state());
  LogCapture logs;
  restore_detection_overrides(shell, first, table);
  EXPECT_EQ(shell.lock()->detection_overrides, first);
  EXPECT_EQ(table.size(), 2u);
  std::map<std::string, state::DetectionOverride> second{{"exfil", {"exfil", true, {}, {}, {}, 3}}};
  restore_detection_overrides(shell, second, table);
  EXPECT_EQ(shell.lock()->detection_overrides, second);
  EXPECT_EQ(table.size(), 1u);  // refilled, not merged
  EXPECT_TRUE(table.get("exfil").has_value());
  EXPECT_FALSE(table.get("beacon").has_value());
  EXPECT_EQ(logs.matching("[setup] "), (std::vector<std::string>{"[setup] info: restored 2 detection-rule override(s)",
                                                                 "[setup] info: restored 1 detection-rule override(s)"}));
}

TEST(RestoreWebhooks, OnlyAStoreWithDestinationsReplacesTheMap) {
  state::SharedShellState shell(initial_shell_state());
  LogCapture logs;
  restore_webhooks(shell, std::optional<state::WebhookMap>(state::WebhookMap{}));
  EXPECT_TRUE(shell.lock()->webhooks.empty());
  state::ForwardingSwitches switches;
  refresh_webhook_switch(shell, switches);
  EXPECT_FALSE(switches.webhooks_forwarding_enabled);
  state::WebhookMap stored{{"webhook-1", {true, "https://hooks.example/a", "", "all", 10}},
                           {"webhook-2", {true, "", "", "all", 10}}};
  restore_webhooks(shell, std::optional<state::WebhookMap>(stored));
  EXPECT_EQ(shell.lock()->webhooks, stored);
  refresh_webhook_switch(shell, switches);
  EXPECT_TRUE(switches.webhooks_forwarding_enabled);
  shell.lock()->webhooks["webhook-1"].enabled = false;
  refresh_webhook_switch(shell, switches);
  EXPECT_FALSE(switches.webhooks_forwarding_enabled) << "enabled and with a URL, both";
  EXPECT_EQ(logs.matching("[webhooks] "),
            (std::vector<std::string>{"[webhooks] info: loaded 2 persisted destination(s)"}));
}

}  // namespace
}  // namespace quarnel::shell
