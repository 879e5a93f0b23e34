// mcp.json, the token and the operations behind the three commands, over a
// scratch folder and real loopback listeners.
#include "monitors/local_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "monitors/tests/mcp_test_support.h"
#include "monitors/tests/monitor_test_support.h"

namespace quarnel::monitors {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

bool is_token(const std::string& t) {
  return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(McpConfigFile, ReadingAndWritingTheStore) {
  const McpConfig config{true, 58117, std::string(64, 'f')};
  const std::string text = format_mcp_config(config);
  EXPECT_EQ(text, "{\n  \"enabled\": true,\n  \"port\": 58117,\n  \"token\": \"" + std::string(64, 'f') + "\"\n}");
  EXPECT_EQ(parse_mcp_config(text), config);

  struct Case {
    std::string text;
    std::optional<McpConfig> read;
  };
  const std::vector<Case> cases = {
      {R"({"enabled":false,"port":80,"token":"t"})", McpConfig{false, 58117, "t"}},
      {R"({"enabled":false,"port":0,"token":""})", McpConfig{false, 58117, ""}},
      {R"({"enabled":true,"port":1024,"token":"t","extra":[1]})", McpConfig{true, 1024, "t"}},
      {R"({"enabled":true,"port":65535,"token":"t"})", McpConfig{true, 65535, "t"}},
      {R"({"enabled":true,"port":65536,"token":"t"})", std::nullopt},
      {R"({"enabled":true,"port":-1,"token":"t"})", std::nullopt},
      {R"({"enabled":true,"port":58117})", std::nullopt},
      {R"({"enabled":true,"token":"t"})", std::nullopt},
      {R"({"enabled":true,"enabled":false,"port":58117,"token":"t"})", std::nullopt},
      {R"({"enabled":"yes","port":58117,"token":"t"})", std::nullopt},
      {R"({"enabled":true,"port":"58117","token":"t"})", std::nullopt},
      {R"({"enabled":true,"port":58117,"token":null})", std::nullopt},
      {R"({"enabled":true,"port":58117,"token":"t"} x)", std::nullopt},
      {R"({"enabled":true,"port":58117,"token":"t")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mcp_config(c.text), c.read) << c.text;
}

TEST(McpConfigFile, TheDefaultPlaceIsAPrivateFolderUnderLocalAppData) {
  common::testing::ScratchDir scratch;
  common::testing::ScopedEnv env;
  env.set("LOCALAPPDATA", scratch.path().string());
  const auto path = mcp_config_path();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(*path, scratch.path() / "Quarnel" / "mcp.json");
  EXPECT_EQ(common::testing::file_mode(scratch.path() / "Quarnel") & 07777, 0700u);
  // A folder someone linked elsewhere is refused, so nothing is saved there.
  fs::remove_all(scratch.path() / "Quarnel");
  fs::create_directories(scratch.path() / "elsewhere");
  fs::create_directory_symlink(scratch.path() / "elsewhere", scratch.path() / "Quarnel");
  EXPECT_FALSE(mcp_config_path().has_value());
  LocalApi api(std::make_shared<state::SharedShellState>(), {"1.0.3"});
  const auto enabled = api.set_enabled(true);
  ASSERT_FALSE(enabled.has_value());
  EXPECT_TRUE(enabled.error().starts_with("config dir unavailable: ")) << enabled.error();
  EXPECT_TRUE(fs::is_empty(scratch.path() / "elsewhere"));
  EXPECT_FALSE(api.server().running());
}

TEST(McpToken, SixtyFourFreshLowerCaseHexDigits) {
  const auto a = generate_mcp_token();
  const auto b = generate_mcp_token();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_token(*a)) << *a;
  EXPECT_NE(*a, *b);
}

class LocalApiTest : public ::testing::Test {
 protected:
  fs::path file() const { return scratch.path() / "mcp.json"; }
  std::unique_ptr<LocalApi> make(LocalApi::TokenFn tokens = {}) {
    return std::make_unique<LocalApi>(
        shell, McpServerOptions{"1.0.3"},
        [this]() -> common::Result<fs::path> {
          if (!dir_ok) return common::fail("Permission denied", EACCES);
          return file();
        },
        std::move(tokens));
  }
  void write(const std::string& text) { common::testing::write_text_file(file(), text); }
  std::string read() const { return common::testing::read_text_file(file()); }

  common::testing::ScratchDir scratch;
  bool dir_ok = true;
  std::shared_ptr<state::SharedShellState> shell = std::make_shared<state::SharedShellState>();
};

TEST_F(LocalApiTest, StatusWithoutAFileIsTheDefaultsAndWritesNothing) {
  auto api = make();
  EXPECT_EQ(serialize_mcp_server_status(api->status()),
            R"({"enabled":false,"running":false,"port":58117,"endpoint":"http://127.0.0.1:58117/mcp","token":"",)"
            R"("requests_total":0,"unauthorized_total":0})");
  EXPECT_FALSE(fs::exists(file()));
  write("{ not json");
  EXPECT_EQ(api->status().enabled, false);
  EXPECT_EQ(api->status().token, "");
}

TEST_F(LocalApiTest, EnableDisableRegenerateOverTheRealEndpoint) {
  const std::uint16_t port = free_port();
  ASSERT_GE(port, 1024);
  write(R"({"enabled":false,"port":)" + std::to_string(port) + R"(,"token":""})");
  auto api = make();

  // Enabling makes a token, writes the file owner-only and starts the server.
  const auto on = api->set_enabled(true);
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_TRUE(on->enabled);
  EXPECT_TRUE(on->running);
  EXPECT_EQ(on->port, port);
  EXPECT_EQ(on->endpoint, "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  ASSERT_TRUE(is_token(on->token)) << on->token;
  EXPECT_EQ(read(), format_mcp_config({true, port, on->token}));
  EXPECT_EQ(common::testing::file_mode(file()) & 07777, 0600u);
  EXPECT_EQ(http_exchange(port, request_text("GET", "/v1/status", on->token)).status, 200);

  // Twice: the same token and server; only the counters moved.
  const auto again = api->set_enabled(true);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->token, on->token);
  EXPECT_EQ(again->requests_total, 1u);

  // Regenerating while running: the old token is refused at once.
  const auto regen = api->regenerate_token();
  ASSERT_TRUE(regen.has_value());
  ASSERT_TRUE(is_token(regen->token));
  EXPECT_NE(regen->token, on->token);
  EXPECT_TRUE(regen->running);
  EXPECT_EQ(http_exchange(port, request_text("GET", "/v1/status", on->token)).status, 401);
  EXPECT_EQ(http_exchange(port, request_text("GET", "/v1/status", regen->token)).status, 200);
  EXPECT_EQ(api->status().unauthorized_total, 1u);

  // Disabling keeps the token, stops the thread and frees the port.
  common::testing::LogCapture logs;
  const auto off = api->set_enabled(false);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(off->running);
  EXPECT_EQ(off->token, regen->token);
  EXPECT_EQ(off->requests_total, 3u);
  EXPECT_EQ(off->unauthorized_total, 1u);
  EXPECT_EQ(logs.count("[mcp] info: local read-only API stopped"), 1u);
  EXPECT_FALSE(connect_loopback(port).valid());
  EXPECT_EQ(read(), format_mcp_config({false, port, regen->token}));
  // Disabling again only saves; nothing is logged.
  logs.clear();
  EXPECT_TRUE(api->set_enabled(false).has_value());
  EXPECT_TRUE(logs.lines().empty());

  // Regenerating while stopped only changes the file.
  const auto stopped = api->regenerate_token();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->running);
  EXPECT_EQ(read(), format_mcp_config({false, port, stopped->token}));
  // The next enable serves the file's token.
  const auto back = api->set_enabled(true);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(http_exchange(port, request_text("GET", "/v1/status", stopped->token)).status, 200);
  EXPECT_EQ(http_exchange(port, request_text("GET", "/v1/status", regen->token)).status, 401);
}

TEST_F(LocalApiTest, FirstEnableAndRegenerateCreateTheFile) {
  auto api = make();
  const auto regen = api->regenerate_token();
  ASSERT_TRUE(regen.has_value());
  EXPECT_EQ(read(), format_mcp_config({false, 58117, regen->token}));
  EXPECT_FALSE(regen->running);
  EXPECT_EQ(regen->port, 58117);
  EXPECT_EQ(regen->endpoint, "http://127.0.0.1:58117/mcp");
  // (Enabling with no file is not run here: it would bind the default port
  // 58117, which a product running on this machine may hold.)
}

TEST_F(LocalApiTest, FailuresChangeNothing) {
  LoopbackListener squatter;
  ASSERT_NE(squatter.port, 0);
  write(R"({"enabled":false,"port":)" + std::to_string(squatter.port) + R"(,"token":")" + std::string(64, '1') + "\"}");

  // A taken port: the file says enabled, the server does not run.
  auto api = make();
  const auto taken = api->set_enabled(true);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "could not bind 127.0.0.1:" + std::to_string(squatter.port) + ": Address already in use");
  EXPECT_TRUE(api->status().enabled);
  EXPECT_FALSE(api->status().running);
  EXPECT_EQ(api->status().token, std::string(64, '1'));

  // No randomness: nothing is written.
  const std::string before = read();
  auto no_random = make([] { return std::expected<std::string, std::string>(std::unexpected("OS randomness unavailable: EIO")); });
  EXPECT_EQ(no_random->regenerate_token().error(), "OS randomness unavailable: EIO");
  fs::remove(file());
  EXPECT_EQ(no_random->set_enabled(true).error(), "OS randomness unavailable: EIO");
  EXPECT_FALSE(fs::exists(file()));

  // No folder.
  dir_ok = false;
  EXPECT_EQ(api->set_enabled(true).error(), "config dir unavailable: Permission denied");
  EXPECT_EQ(api->regenerate_token().error(), "config dir unavailable: Permission denied");
  EXPECT_EQ(api->status().enabled, false);
  (void)before;
}

TEST_F(LocalApiTest, APlantedLinkIsNeitherFollowedNorWrittenThrough) {
  const fs::path target = scratch.path() / "victim";
  common::testing::write_text_file(target, R"({"enabled":true,"port":40000,"token":"planted"})");
  fs::create_symlink(target, file());
  auto api = make();
  EXPECT_FALSE(api->load_config().has_value()) << "the link is not read";
  const auto saved = api->regenerate_token();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "write " + file().string() + ": Too many levels of symbolic links");
  EXPECT_EQ(common::testing::read_text_file(target), R"({"enabled":true,"port":40000,"token":"planted"})");
  // A wider file of ours is narrowed on the next save; a file too large to
  // be the store is not read.
  fs::remove(file());
  write(format_mcp_config({false, 58117, "x"}));
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_TRUE(api->save_config({false, 58117, "y"}).has_value());
  EXPECT_EQ(common::testing::file_mode(file()) & 07777, 0600u);
  write(R"({"enabled":true,"port":58117,"token":"t","pad":")" + std::string(kMcpConfigMaxBytes, 'p') + "\"}");
  EXPECT_FALSE(api->load_config().has_value());
}

TEST_F(LocalApiTest, SetupStartsOnlyAnEnabledFileAndLogsItsFailure) {
  const std::uint16_t port = free_port();
  common::testing::LogCapture logs;
  auto api = make();
  api->start_at_setup();  // no file
  write(R"({"enabled":false,"port":)" + std::to_string(port) + R"(,"token":"abc"})");
  api->start_at_setup();
  EXPECT_FALSE(api->server().running());
  write(R"({"enabled":true,"port":)" + std::to_string(port) + R"(,"token":""})");
  api->start_at_setup();
  EXPECT_FALSE(api->server().running());
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"[mcp] error: local API listener failed to start: no token in mcp.json — re-enable "
                                     "the local API to generate one"});
  EXPECT_EQ(read(), R"({"enabled":true,"port":)" + std::to_string(port) + R"(,"token":""})") << "the file is untouched";
  // Enabling through the command then makes a token and starts.
  const auto on = api->set_enabled(true);
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_TRUE(on->running);
  api->stop_if_running();
  EXPECT_FALSE(api->server().running());

  logs.clear();
  const std::string token(64, '9');
  write(R"({"enabled":true,"port":)" + std::to_string(port) + R"(,"token":")" + token + "\"}");
  auto fresh = make();
  fresh->start_at_setup();
  ASSERT_TRUE(fresh->server().running());
  EXPECT_EQ(http_exchange(port, request_text("GET", "/v1/rules", token)).body, "[]");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[mcp] info: local read-only API listening on 127.0.0.1:" +
                                                           std::to_string(port) + " (token-authenticated)"});
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(token), std::string::npos) << "never logged";
}

}  // namespace
}  // namespace quarnel::monitors
