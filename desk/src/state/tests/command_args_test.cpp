#include "state/command_args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace quarnel::state {
namespace {

template <typename T>
std::string error_of(std::string_view command, std::string_view json) {
  auto r = read_command_args<T>(command, json);
  return r ? std::string("<read>") : r.error().message;
}

TEST(CommandArgs, ANumberBeyondRangeIsRefusedOnlyInAField) {
  // An unknown key's value is checked for its grammar only, however large a number it spells.
  auto skipped = read_command_args<RecentLogsArgs>("get_recent_logs", R"({"li":66666666e6666})");
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE(skipped->limit);
  EXPECT_EQ(error_of<RecentLogsArgs>("get_recent_logs", R"({"limit":66666666e6666})"),
            "invalid args `args` for command `get_recent_logs`: number out of range");
}

TEST(CommandArgs, UnknownKeysAreIgnoredAndRepeatedKeysRefused) {
  auto lockdown = read_command_args<SetLockdownArgs>("set_lockdown", R"({"enabled":true,"reason":{"x":[1]}})");
  ASSERT_TRUE(lockdown.has_value());
  EXPECT_TRUE(lockdown->enabled);
  EXPECT_EQ(error_of<SetLockdownArgs>("set_lockdown", R"({"enabled":true,"enabled":true})"),
            "invalid args `args` for command `set_lockdown`: duplicate field `enabled`");
  EXPECT_EQ(error_of<SetLockdownArgs>("set_lockdown", "{}"),
            "invalid args `args` for command `set_lockdown`: missing field `enabled`");
  EXPECT_EQ(error_of<SetLockdownArgs>("set_lockdown", R"({"enabled":"yes"})"),
            "invalid args `args` for command `set_lockdown`: invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(error_of<SetLockdownArgs>("set_lockdown", "7"),
            "invalid args `args` for command `set_lockdown`: invalid type: integer `7`, expected struct SetLockdownArgs");
  // Key order does not matter.
  auto flow = read_command_args<SetRuleActiveArgs>("set_rule_active", R"({"active":false,"rule_id":"r9"})");
  ASSERT_TRUE(flow.has_value());
  EXPECT_EQ(*flow, (SetRuleActiveArgs{"r9", false}));
}

TEST(CommandArgs, NumbersMustFitTheirWidth) {
  EXPECT_TRUE(error_of<SetRetentionCapsArgs>("set_retention_caps", R"({"days":4294967296,"bytes":1})")
                  .starts_with("invalid args `args` for command `set_retention_caps`: invalid value: integer "
                               "`4294967296`"));
  auto caps = read_command_args<SetRetentionCapsArgs>("set_retention_caps",
                                                      R"({"days":4294967295,"bytes":18446744073709551615})");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->bytes, UINT64_MAX);
  EXPECT_FALSE((read_command_args<ResolveHeldFlowArgs>(
                    "resolve_held_flow",
                    R"({"src_ip":"10.0.0.1","src_port":65536,"dst_ip":"1.1.1.1","dst_port":53,"protocol":"udp"})"))
                   .has_value());
  EXPECT_FALSE((read_command_args<PurgeLogsArgs>("purge_logs_older_than", R"({"older_than_days":-1})")).has_value());
  auto flow = read_command_args<ResolveHeldFlowArgs>(
      "resolve_held_flow", R"({"src_ip":"10.0.0.1","src_port":65535,"dst_ip":"1.1.1.1","dst_port":53,"protocol":"udp"})");
  ASSERT_TRUE(flow.has_value());
  EXPECT_EQ(*flow, (ResolveHeldFlowArgs{"10.0.0.1", 65535, "1.1.1.1", 53, "udp", "allow"}));
  // "Block this once" sends action "block": the held flow stays dropped.
  auto blocked = read_command_args<ResolveHeldFlowArgs>(
      "resolve_held_flow",
      R"({"src_ip":"10.0.0.1","src_port":1,"dst_ip":"1.1.1.1","dst_port":53,"protocol":"udp","action":"block"})");
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->action, "block");
  EXPECT_FALSE((read_command_args<ResolveHeldFlowArgs>(
                    "resolve_held_flow",
                    R"({"src_ip":"10.0.0.1","src_port":1,"dst_ip":"1.1.1.1","dst_port":53,"protocol":"udp","action":1})"))
                   .has_value());
}

TEST(CommandArgs, DefaultsAndOptionalFields) {
  auto all = read_command_args<CloseAllConnectionsArgs>("close_all_connections", "{}");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (CloseAllConnectionsArgs{false, false, false}));
  auto canaries = read_command_args<ArmCanariesArgs>("arm_canaries", "{}");
  ASSERT_TRUE(canaries.has_value());
  EXPECT_TRUE(canaries->ports.empty());
  EXPECT_EQ(read_command_args<ArmCanariesArgs>("arm_canaries", R"({"ports":[22,3389]})")->ports,
            (std::vector<std::uint16_t>{22, 3389}));

  auto app = read_command_args<CloseAppConnectionsArgs>("close_app_connections", R"({"pid":42,"dry_run":true})");
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(*app, (CloseAppConnectionsArgs{42, false, false, true}));
  EXPECT_EQ(error_of<CloseAppConnectionsArgs>("close_app_connections", R"({"dry_run":true})"),
            "invalid args `args` for command `close_app_connections`: missing field `pid`");

  for (std::string_view text : {R"({"limit":null})", "{}"}) {
    auto tail = read_command_args<EngineLogTailArgs>("get_engine_log_tail", text);
    ASSERT_TRUE(tail.has_value()) << text;
    EXPECT_EQ(tail->limit, std::nullopt) << "null reads as no limit, like a missing key";
    EXPECT_EQ(tail->level_filter, std::nullopt);
  }

  auto feed = read_command_args<RegisterFeedArgs>("register_feed",
                                                  R"({"name":"f","url":"https://x.example/f","format":"plain_ip"})");
  ASSERT_TRUE(feed.has_value());
  EXPECT_FALSE(feed->tls_skip_verify);
  EXPECT_FALSE(feed->misp_push_sightings);
  EXPECT_EQ(feed->auth_token, std::nullopt);
  EXPECT_EQ(feed->misp_tlp_gte, std::nullopt);
  EXPECT_EQ(feed->ttl_secs, std::nullopt);

  auto enforcement = read_command_args<SetAutoResponseEnforcementArgs>("set_auto_response_enforcement",
                                                                       R"({"enabled":true,"kill_switch":false})");
  ASSERT_TRUE(enforcement.has_value());
  EXPECT_EQ(enforcement->kill_switch, false);
}

TEST(CommandArgs, ArrayFormRefusesMissingValuesUnlessDefaulted) {
  auto caps = read_command_args<SetRetentionCapsArgs>("set_retention_caps", "[30, 1000]");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(*caps, (SetRetentionCapsArgs{30, 1000}));
  EXPECT_EQ(error_of<SetRetentionCapsArgs>("set_retention_caps", "[30]"),
            "invalid args `args` for command `set_retention_caps`: invalid length 1, expected struct "
            "SetRetentionCapsArgs with 2 elements");
  EXPECT_EQ(error_of<DeleteRuleArgs>("delete_rule", "[]"),
            "invalid args `args` for command `delete_rule`: invalid length 0, expected struct DeleteRuleArgs with 1 "
            "element");
  // Optional fields have no default: the array must reach them.
  EXPECT_EQ(error_of<EngineLogTailArgs>("get_engine_log_tail", "[5]"),
            "invalid args `args` for command `get_engine_log_tail`: invalid length 1, expected struct "
            "EngineLogTailArgs with 2 elements");
  auto all = read_command_args<CloseAllConnectionsArgs>("close_all_connections", "[true]");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (CloseAllConnectionsArgs{true, false, false}));
  EXPECT_FALSE(read_command_args<SetLockdownArgs>("set_lockdown", "[true, false]").has_value()) << "too long";
}

TEST(CommandArgs, ExpectationTextsAndFieldMatcher) {
  EXPECT_EQ(args_expectation<SetLockdownArgs>(), "struct SetLockdownArgs");
  EXPECT_EQ(args_array_expectation<SetLockdownArgs>(), "struct SetLockdownArgs with 1 element");
  EXPECT_EQ(args_array_expectation<ReadLogRangeArgs>(), "struct ReadLogRangeArgs with 3 elements");
  EXPECT_EQ(args_array_expectation<CloseAllConnectionsArgs>(), std::nullopt);
  EXPECT_EQ(args_array_expectation<ArmCanariesArgs>(), std::nullopt);
  EXPECT_EQ(args_field_index<ReadLogRangeArgs>("from_date"), 0u);
  EXPECT_EQ(args_field_index<ReadLogRangeArgs>("max_events"), 2u);
  EXPECT_EQ(args_field_index<ReadLogRangeArgs>("Max_events"), 3u) << "keys are case-sensitive";
}

TEST(CommandArgs, NestedRecords) {
  auto siem = read_command_args<SiemSetArgs>(
      "siem_set_config",
      R"({"id":"cef","config":{"enabled":true,"endpoint":"tcp://10.0.0.5:514","auth_token":"","channel":"local0","batch_size":100}})");
  ASSERT_TRUE(siem.has_value());
  EXPECT_EQ(siem->config, (SiemConfig{true, "tcp://10.0.0.5:514", "", "local0", 100}));
  EXPECT_EQ(error_of<SiemSetArgs>(
                "siem_set_config",
                R"({"id":"cef","config":{"enabled":true,"endpoint":"tcp://10.0.0.5:514","channel":"c","batch_size":1}})"),
            "invalid args `args` for command `siem_set_config`: missing field `auth_token`");

  auto save = read_command_args<SaveDetectionOverrideArgs>(
      "save_detection_override", R"({"override_":{"rule_id":"beacon","disabled":true,"severity":null,"updated_at":5}})");
  ASSERT_TRUE(save.has_value());
  EXPECT_EQ(save->override_, (DetectionOverride{"beacon", true, std::nullopt, std::nullopt, std::nullopt, 5}));
  EXPECT_EQ(error_of<SaveDetectionOverrideArgs>("save_detection_override",
                                                R"({"override":{"rule_id":"beacon","disabled":true,"updated_at":5}})"),
            "invalid args `args` for command `save_detection_override`: missing field `override_`");

  auto webhook = read_command_args<WebhookSetArgs>(
      "webhooks_set_config",
      R"({"id":"webhook-1","config":{"enabled":true,"url":"https://h.example","auth_header":"Bearer t","event_filter":"blocks","batch_size":50}})");
  ASSERT_TRUE(webhook.has_value());
  EXPECT_EQ(webhook->config, (WebhookConfig{true, "https://h.example", "Bearer t", "blocks", 50}));

  auto explain = read_command_args<ExplainArgs>(
      "engine_explain",
      R"({"snap":{"process":"curl.exe","src_ip":"10.0.0.2","dst_ip":"203.0.113.9","dst_port":443,"protocol":"tcp",)"
      R"("tls_sni":"x.example","verdict":"Block","direction":"outbound","dst_is_bogon":false},"model":null})");
  ASSERT_TRUE(explain.has_value()) << explain.error().message;
  EXPECT_EQ(explain->snap.tls_sni, "x.example");
  EXPECT_EQ(explain->snap.l7, std::nullopt);
  EXPECT_EQ(explain->model, std::nullopt);
  EXPECT_EQ(explain->api_key, std::nullopt);

  auto add = read_command_args<AddRuleArgs>(
      "add_rule", R"({"rule":{"id":"r1","name":"n","rule_type":"block","domain":"","active":true,"priority":3}})");
  ASSERT_TRUE(add.has_value()) << add.error().message;
  EXPECT_EQ(add->rule.id, "r1");
  EXPECT_EQ(add->rule.priority, 3u);
  EXPECT_FALSE((read_command_args<AddRuleArgs>("add_rule", R"({"rule":{"id":"r1"}})")).has_value());

  auto profiles = read_command_args<SetAppProfilesArgs>("set_app_profiles", R"({"profiles":[]})");
  ASSERT_TRUE(profiles.has_value());
  EXPECT_TRUE(profiles->profiles.empty());
}

TEST(CommandArgs, ReadFromAParsedValueToo) {
  auto v = nlohmann::json::parse(R"({"channel":"stable","extra":1})");
  auto channel = read_command_args_value<UpdateChannelArgs>("check_update", v);
  ASSERT_TRUE(channel.has_value());
  EXPECT_EQ(channel->channel, "stable");
  auto bad = read_command_args_value<UpdateChannelArgs>("check_update", nlohmann::json::object());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid args `args` for command `check_update`: missing field `channel`");
}

}  // namespace
}  // namespace quarnel::state
