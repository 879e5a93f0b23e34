#include "commands/lockdown_commands.h"

#include <gtest/gtest.h>

#include "fake_host.h"

namespace quarnel::commands {
namespace {

using testing::FakeHost;
using testing::RecordedEvent;

TEST(LockdownCommands, SwitchingAnswersTheWantedStateAndRepeatsChangeNothing) {
  FakeHost host;
  EXPECT_EQ(host.call("set_lockdown", R"({"args":{"enabled":false}})"), CommandAnswer("false"));
  EXPECT_TRUE(host.sink.events().empty());
  EXPECT_EQ(host.call("set_lockdown", R"({"args":{"enabled":true}})"), CommandAnswer("true"));
  EXPECT_EQ(host.call("set_lockdown", R"({"args":{"enabled":true}})"), CommandAnswer("true"));
  host.manual_clock().advance(std::chrono::seconds(5));
  EXPECT_EQ(host.call("set_lockdown", R"({"args":{"enabled":false}})"), CommandAnswer("false"));
  EXPECT_EQ(host.sink.events(),
            (std::vector<RecordedEvent>{{"lockdown-changed", R"({"at_ms":1700000000123,"enabled":true,"rule_count":4})"},
                                        {"lockdown-changed", R"({"at_ms":1700000005123,"enabled":false,"rule_count":0})"}}));
  EXPECT_EQ(host.engine_rule_pushes, 2);
}

TEST(LockdownCommands, ARefusedRecordSwitchesNothing) {
  FakeHost host;
  for (const char* payload : {R"({"args":{}})", R"({"args":{"enabled":"yes"}})", "{}"}) {
    EXPECT_FALSE(host.call("set_lockdown", payload).has_value()) << payload;
  }
  EXPECT_EQ(host.call("set_lockdown", R"({"args":{}})"),
            CommandAnswer(std::unexpected(
                std::string("invalid args `args` for command `set_lockdown`: missing field `enabled`"))));
  EXPECT_EQ(host.engine_rule_pushes, 0);
  EXPECT_TRUE(host.sink.events().empty());
}

TEST(LockdownCommands, StatusReachesAnEngineOnlyWhenTheInProcessEngineRuns) {
  struct Case {
    bool running;
    std::string_view source;
    bool engine_active;
  };
  const Case cases[] = {
      {true, "engine", true}, {false, "engine", false}, {true, "pipe", false}, {true, "observe", false}};
  for (const Case& c : cases) {
    FakeHost host;
    host.shell.status.engine_running = c.running;
    host.shell.status.data_source = c.source;
    EXPECT_EQ(host.call("get_lockdown_status"),
              CommandAnswer(std::string(R"({"enabled":false,"engine_active":)") + (c.engine_active ? "true" : "false") +
                            R"(,"rule_count":0,"since_ms":0})"))
        << c.source;
    // Lockdown switches and is announced whether or not an engine receives it.
    EXPECT_EQ(host.call("set_lockdown", R"({"args":{"enabled":true}})"), CommandAnswer("true"));
    EXPECT_EQ(host.call("get_lockdown_status"),
              CommandAnswer(std::string(R"({"enabled":true,"engine_active":)") + (c.engine_active ? "true" : "false") +
                            R"(,"rule_count":4,"since_ms":1700000000123})"));
    EXPECT_EQ(host.sink.events().size(), 1u);
  }
}

}  // namespace
}  // namespace quarnel::commands
