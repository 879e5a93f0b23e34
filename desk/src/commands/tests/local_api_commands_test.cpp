// The three local-API commands through the dispatcher, over a local API in a
// scratch folder that serves the fake host's ring on a free loopback port.
#include "commands/local_api_commands.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/tests/fake_host.h"
#include "common/testing/scratch.h"
#include "monitors/tests/mcp_test_support.h"
#include "monitors/tests/monitor_test_support.h"

namespace quarnel::commands {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using nlohmann::json;

class LocalApiCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.local_api_service = std::make_shared<monitors::LocalApi>(
        host.ring, monitors::McpServerOptions{"1.0.3"},
        [this]() -> common::Result<fs::path> { return scratch.path() / "mcp.json"; });
  }
  json call(std::string_view name, std::string_view payload = "{}") {
    const auto answer = host.call(name, payload);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? json::parse(*answer) : json();
  }
  std::string file_text() const { return common::testing::read_text_file(scratch.path() / "mcp.json"); }

  common::testing::ScratchDir scratch;
  FakeHost host;
};

TEST_F(LocalApiCommandsTest, StatusWithoutAFileCreatesNothing) {
  EXPECT_EQ(host.call("get_mcp_server_status"),
            R"({"enabled":false,"running":false,"port":58117,"endpoint":"http://127.0.0.1:58117/mcp","token":"",)"
            R"("requests_total":0,"unauthorized_total":0})");
  EXPECT_FALSE(fs::exists(scratch.path() / "mcp.json"));
}

TEST_F(LocalApiCommandsTest, EnableRegenerateDisable) {
  const std::uint16_t port = monitors::testing::free_port();
  common::testing::write_text_file(scratch.path() / "mcp.json", monitors::format_mcp_config({false, port, ""}));
  const json on = call("set_mcp_server_enabled", R"({"args":{"enabled":true}})");
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["running"], true);
  EXPECT_EQ(on["port"], port);
  const std::string token = on["token"];
  ASSERT_EQ(token.size(), 64u);
  // The endpoint serves the host's shared state.
  {
    auto s = host.ring->lock();
    s->rules.push_back(testing::rule("r9", 9));
  }
  const auto rules = monitors::testing::http_exchange(port, monitors::testing::request_text("GET", "/v1/rules", token));
  ASSERT_EQ(rules.status, 200);
  EXPECT_EQ(json::parse(rules.body)[0]["id"], "r9");

  const json regen = call("regenerate_mcp_token");
  EXPECT_NE(regen["token"], token);
  EXPECT_EQ(monitors::testing::http_exchange(port, monitors::testing::request_text("GET", "/v1/status", token)).status,
            401);
  EXPECT_EQ(call("get_mcp_server_status")["unauthorized_total"], 1);
  EXPECT_EQ(call("get_mcp_server_status")["requests_total"], 2);

  const json off = call("set_mcp_server_enabled", R"({"args":{"enabled":false}})");
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["running"], false);
  EXPECT_EQ(off["token"], regen["token"]);
  EXPECT_EQ(file_text(), monitors::format_mcp_config({false, port, regen["token"]}));
  EXPECT_TRUE(host.sink.events().empty()) << "none of the commands emits an event";
}

TEST_F(LocalApiCommandsTest, ErrorsAnswerTheirText) {
  monitors::testing::LoopbackListener squatter;
  common::testing::write_text_file(scratch.path() / "mcp.json",
                                   monitors::format_mcp_config({false, squatter.port, std::string(64, 'e')}));
  EXPECT_EQ(host.call("set_mcp_server_enabled", R"({"args":{"enabled":true}})"),
            std::unexpected("could not bind 127.0.0.1:" + std::to_string(squatter.port) + ": Address already in use"));
  const json after = call("get_mcp_server_status");
  EXPECT_EQ(after["enabled"], true);
  EXPECT_EQ(after["running"], false);

  const auto bad = host.call("set_mcp_server_enabled", R"({"args":{"enabled":"yes"}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid args `args` for command `set_mcp_server_enabled`: ")) << bad.error();
  EXPECT_TRUE(host.call("set_mcp_server_enabled", "{}").error().starts_with("invalid args `args`"));

  host.local_api_service.reset();
  for (const char* name : {"get_mcp_server_status", "regenerate_mcp_token"})
    EXPECT_EQ(host.call(name), std::unexpected(std::string(
                                   "the local API is not available: the set-up has not created it")));
}

}  // namespace
}  // namespace quarnel::commands
