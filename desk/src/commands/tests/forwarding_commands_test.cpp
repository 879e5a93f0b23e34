#include "commands/forwarding_commands.h"

#include <gtest/gtest.h>

#include "commands/command_json.h"
#include "commands/tests/fake_host.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "monitors/tests/forward_peers.h"
#include "monitors/tests/monitor_test_support.h"
#include "state/data_dir.h"
#include "state/desktop_stores.h"

namespace quarnel::commands {
namespace {

using testing::FakeHost;
using testing::RecordedEvent;

std::string siem_set(std::string_view id, bool enabled, std::string_view endpoint, std::string_view token,
                     std::uint32_t batch, std::string_view channel = "") {
  nlohmann::json args = {{"args",
                          {{"id", id},
                           {"config",
                            {{"enabled", enabled},
                             {"endpoint", endpoint},
                             {"auth_token", token},
                             {"channel", channel},
                             {"batch_size", batch}}}}}};
  return args.dump();
}

std::string hook_set(std::string_view id, bool enabled, std::string_view url, std::string_view header,
                     std::uint32_t batch, std::string_view filter = "all") {
  nlohmann::json args = {{"args",
                          {{"id", id},
                           {"config",
                            {{"url", url},
                             {"enabled", enabled},
                             {"auth_header", header},
                             {"event_filter", filter},
                             {"batch_size", batch}}}}}};
  return args.dump();
}

std::string id_args(std::string_view id) { return nlohmann::json{{"args", {{"id", id}}}}.dump(); }

TEST(SiemCommands, UnknownIdsAnswerDefaultsAndCreateNothing) {
  FakeHost host;
  EXPECT_EQ(host.call("siem_get_config", id_args("cef")),
            CommandAnswer(R"({"enabled":false,"endpoint":"","auth_token":"","channel":"","batch_size":0})"));
  EXPECT_EQ(host.call("siem_get_stats", id_args("cef")),
            CommandAnswer(R"({"forwarded":0,"dropped":0,"last_ok":null,"last_err":null,"attempts":0,"retries":0,)"
                          R"("consecutive_failures":0,"queue_depth":0,"truncated":0,"channel_full":0})"));
  EXPECT_TRUE(host.shell.siem_configs.empty());
  EXPECT_TRUE(host.shell.siem_stats.empty());
  EXPECT_EQ(host.call("siem_get_config", R"({"args":{}})"),
            std::unexpected(std::string("invalid args `args` for command `siem_get_config`: missing field `id`")));
}

TEST(SiemCommands, SetConfigRecomputesTheSwitches) {
  FakeHost host;
  auto& sw = host.switches;
  struct Step {
    std::string payload;
    std::string answer;
    bool forwarding;
    std::uint64_t threshold;
  };
  const std::vector<Step> steps = {
      {siem_set("a", true, "tcp://siem.example", "", 50), "true", true, 50},
      {siem_set("b", true, "udp://siem.example", "", 200), "true", true, 50},
      {siem_set("a", false, "tcp://siem.example", "", 50), "true", true, 200},
      {siem_set("b", true, "udp://siem.example", "", 0), "false", true, 200},  // refused: nothing changes
      {siem_set("c", true, "", "", 5), "true", true, 200},                   // no endpoint: does not count
      {siem_set("b", false, "udp://siem.example", "", 200), "true", false, 256},
      // A batch beyond what a flush gathers is taken and stored as the cap.
      {siem_set("d", true, "tcp://siem.example", "", 4'000'000'000u), "true", true, 4096},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(host.call("siem_set_config", step.payload), CommandAnswer(step.answer)) << step.payload;
    EXPECT_EQ(sw.siem_forwarding_enabled.load(), step.forwarding) << step.payload;
    EXPECT_EQ(sw.siem_flush_threshold.load(), step.threshold) << step.payload;
  }
  EXPECT_EQ(host.shell.siem_configs.at("b").batch_size, 200u);
  EXPECT_EQ(host.call("siem_get_config", id_args("d")),
            CommandAnswer(R"({"enabled":true,"endpoint":"tcp://siem.example","auth_token":"","channel":"","batch_size":4096})"));
  std::vector<RecordedEvent> want;
  for (std::string id : {"a", "b", "a", "c", "b", "d"}) want.push_back({"siem-config-changed", "\"" + id + "\""});
  EXPECT_EQ(host.sink.events(), want);
}

TEST(SiemCommands, SecretsAreMaskedAndTheMaskRoundTrips) {
  FakeHost host;
  const std::string token = "hec-0123456789-abcd";
  const std::string endpoint = "https://siem.example:8088/x?key=s3cret";
  ASSERT_EQ(host.call("siem_set_config", siem_set("splunk_hec", true, endpoint, token, 10, "main")),
            CommandAnswer("true"));
  const auto shown = host.call("siem_get_config", id_args("splunk_hec"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, R"({"enabled":true,"endpoint":"https://siem.example:8088/x?***","auth_token":"********abcd",)"
                    R"("channel":"main","batch_size":10})");
  // The page sends the whole record back with a new batch size.
  auto record = nlohmann::json::parse(*shown);
  record["batch_size"] = 20;
  ASSERT_EQ(host.call("siem_set_config", nlohmann::json{{"args", {{"id", "splunk_hec"}, {"config", record}}}}.dump()),
            CommandAnswer("true"));
  EXPECT_EQ(host.shell.siem_configs.at("splunk_hec"), (state::SiemConfig{true, endpoint, token, "main", 20}));
  // A new secret replaces the old one; an emptied one clears it.
  ASSERT_TRUE(host.call("siem_set_config", siem_set("splunk_hec", true, endpoint, "other", 20)));
  EXPECT_EQ(host.shell.siem_configs.at("splunk_hec").auth_token, "other");
  ASSERT_TRUE(host.call("siem_set_config", siem_set("splunk_hec", true, endpoint, "", 20)));
  EXPECT_EQ(host.shell.siem_configs.at("splunk_hec").auth_token, "");
}

TEST(SecretMask, FixedMaskPlusTheLastFourCharacters) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"", ""},
      {"abc", "********"},
      {"abcdefghijk", "********"},
      {"abcdefghijkl", "********ijkl"},
      {"Bearer 0123456789", "********6789"},
      {"secret-ends-in-ünï€", "********ünï€"},
  };
  for (const auto& [secret, want] : cases) EXPECT_EQ(mask_secret(secret), want) << secret;
}

TEST(SiemCommands, TestConnectionTextsAndTheirRecord) {
  FakeHost host;
  const std::string long_host(250, 'h');
  host.net = monitors::testing::loopback_net({"siem.test", "two.test", long_host});
  monitors::testing::LoopbackListener listener;
  const auto closed = monitors::testing::free_port(SOCK_STREAM);
  struct Case {
    std::string id, endpoint;
    CommandAnswer answer;
  };
  const std::vector<Case> cases = {
      {"unknown", "", std::unexpected(std::string("endpoint is empty"))},
      {"udp", "udp://siem.test:1514",
       json_string("UDP endpoint shape OK (siem.test:1514); reachability cannot be verified without an "
                   "application-layer probe")},
      {"udp-default", "udp://siem.test", json_string("UDP endpoint shape OK (siem.test:514); reachability cannot be "
                                                     "verified without an application-layer probe")},
      {"tcp", "tcp://siem.test:" + std::to_string(listener.port),
       json_string("connected to tcp://siem.test:" + std::to_string(listener.port) + " (127.0.0.1:" +
                   std::to_string(listener.port) + ") — endpoint reachable")},
      {"refused", "tcp://siem.test:" + std::to_string(closed),
       std::unexpected("could not connect to tcp://siem.test:" + std::to_string(closed) +
                       ": Connection refused (tried 1 address)")},
      {"private", "https://10.0.0.1",
       std::unexpected(std::string("endpoint host '10.0.0.1' is an internal/reserved address and is not allowed "
                                   "(loopback, link-local, private, or cloud-metadata destinations are blocked)"))},
      // A failure text longer than the record keeps is cut there.
      {"long", "tcp://" + long_host + ":" + std::to_string(closed),
       std::unexpected("could not connect to tcp://" + long_host + ":" + std::to_string(closed) +
                       ": Connection refused (tried 1 address)")},
      // A name that does not resolve is quoted at 128 bytes, however long.
      {"unresolved", "tcp://" + std::string(4000, 'u') + ":514",
       std::unexpected("resolve " + std::string(128, 'u') + "…:514: Name or service not known")},
  };
  for (const auto& c : cases) {
    if (!c.endpoint.empty()) host.shell.siem_configs[c.id] = {false, c.endpoint, "", "", 1};
    EXPECT_EQ(host.call("siem_test_connection", id_args(c.id)), c.answer) << c.id;
    const auto& stats = host.shell.siem_stats.at(c.id);
    if (c.answer) {
      EXPECT_EQ(stats.last_ok, static_cast<std::uint64_t>(host.manual_clock().wall_ms())) << c.id;
      EXPECT_EQ(stats.last_err, std::nullopt) << c.id;
    } else if (c.id == "long") {
      ASSERT_GT(c.answer.error().size(), 256u);
      EXPECT_EQ(stats.last_err, c.answer.error().substr(0, 256) + "…");
    } else {
      EXPECT_EQ(stats.last_err, c.answer.error()) << c.id;
      EXPECT_EQ(stats.last_ok, std::nullopt) << c.id;
    }
  }
}

TEST(SiemCommands, TwoUnreachableAddressesAreCountedWithTheirSuffix) {
  FakeHost host;
  host.net = monitors::testing::loopback_net({});
  host.net.resolve = [](const std::string&, std::uint16_t) -> common::Result<std::vector<config::IpAddress>> {
    return std::vector<config::IpAddress>{config::IpAddress::v4(127, 0, 0, 1), config::IpAddress::v4(127, 0, 0, 2)};
  };
  const auto closed = monitors::testing::free_port(SOCK_STREAM);
  host.shell.siem_configs["cef"] = {true, "tcp://two.test:" + std::to_string(closed), "", "", 1};
  EXPECT_EQ(host.call("siem_test_connection", id_args("cef")),
            std::unexpected("could not connect to tcp://two.test:" + std::to_string(closed) +
                            ": Connection refused (tried 2 addresses)"));
}

struct WebhookCommandsTest : ::testing::Test {
  void SetUp() override {
    std::filesystem::create_directory(scratch_.path() / "pd");
    env_.set("ProgramData", (scratch_.path() / "pd").string());
    auto dir = state::ensure_data_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    file_ = *dir / "webhooks.json";
    host.net = monitors::testing::loopback_net({"hooks.test"});
  }
  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
  std::filesystem::path file_;
  FakeHost host;
};

TEST_F(WebhookCommandsTest, SetConfigSavesTheWholeTableWithProtectedHeaders) {
  EXPECT_EQ(host.call("webhooks_get_config", id_args("webhook-1")),
            CommandAnswer(R"({"enabled":false,"url":"","auth_header":"","event_filter":"","batch_size":0})"));
  EXPECT_EQ(host.call("webhooks_set_config", hook_set("webhook-1", true, "https://hooks.example/a", "", 0)),
            CommandAnswer("false"));
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_TRUE(host.sink.events().empty());
  EXPECT_FALSE(host.switches.webhooks_forwarding_enabled);

  const std::string header = "Bearer 0123456789abcdef";
  ASSERT_EQ(host.call("webhooks_set_config", hook_set("webhook-1", true, "https://hooks.example/a", header, 50)),
            CommandAnswer("true"));
  ASSERT_EQ(host.call("webhooks_set_config", hook_set("webhook-2", false, "https://hooks.example/b", "", 10, "blocks")),
            CommandAnswer("true"));
  EXPECT_TRUE(host.switches.webhooks_forwarding_enabled);
  EXPECT_EQ(host.sink.events(), (std::vector<RecordedEvent>{{"webhooks-config-changed", "\"webhook-1\""},
                                                            {"webhooks-config-changed", "\"webhook-2\""}}));
  const auto text = monitors::testing::read_text(file_);
  EXPECT_EQ(text.find(header), std::string::npos) << "the header is stored protected";
  const auto file = nlohmann::json::parse(text);
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["webhooks"].size(), 2u);
  const std::string stored = file["webhooks"]["webhook-1"]["auth_header"];
  EXPECT_EQ(stored.size() % 2, 0u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(file["webhooks"]["webhook-2"]["auth_header"], "");
  auto loaded = state::load_webhooks_from(file_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((**loaded).at("webhook-1").auth_header, header);

  // The answer masks the header; sent back masked, the stored one stays.
  const auto shown = host.call("webhooks_get_config", id_args("webhook-1"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, R"({"enabled":true,"url":"https://hooks.example/a","auth_header":"********cdef",)"
                    R"("event_filter":"all","batch_size":50})");
  auto record = nlohmann::json::parse(*shown);
  record["enabled"] = false;
  ASSERT_TRUE(host.call("webhooks_set_config",
                        nlohmann::json{{"args", {{"id", "webhook-1"}, {"config", record}}}}.dump()));
  EXPECT_EQ(host.shell.webhooks.at("webhook-1").auth_header, header);
  EXPECT_FALSE(host.switches.webhooks_forwarding_enabled);
}

TEST_F(WebhookCommandsTest, AnUnwritableDataDirectoryIsLoggedAndAnsweredAndTheChangeRuns) {
  common::testing::LogCapture logs;
  // A file where the data directory's parent should be: no directory can
  // be made below it, even by root.
  std::ofstream(scratch_.path() / "not-a-dir") << "x";
  env_.set("ProgramData", (scratch_.path() / "not-a-dir").string());
  EXPECT_EQ(host.call("webhooks_set_config", hook_set("w", true, "https://hooks.example/a", "", 5)),
            CommandAnswer(std::unexpected(
                "the change is live in the engine but was not saved, and will be lost at restart: webhooks.json "
                "could not be written: could not resolve app-data dir: cannot open " +
                (scratch_.path() / "not-a-dir").string() + ": Not a directory")));
  EXPECT_EQ(host.sink.events(), (std::vector<RecordedEvent>{{"webhooks-config-changed", "\"w\""}}));
  EXPECT_TRUE(host.switches.webhooks_forwarding_enabled);
  std::size_t logged = 0;
  for (const auto& line : logs.lines()) logged += line.starts_with("[webhooks] error: save_webhooks failed: ");
  EXPECT_EQ(logged, 1u);
}

TEST_F(WebhookCommandsTest, TestConnectionPostsOneTestEventAndRecordsTheOutcome) {
  monitors::testing::HttpReceiver receiver;
  ASSERT_GT(receiver.port(), 0) << "python3 receiver did not start";
  const std::string url = "http://hooks.test:" + std::to_string(receiver.port()) + "/in";
  host.shell.webhooks["w"] = {false, url, "Token abc", "blocks", 1};
  EXPECT_EQ(host.call("webhooks_test_connection", id_args("w")),
            CommandAnswer(json_string("delivered a test event to " + url + " (HTTP 2xx)")));
  ASSERT_TRUE(receiver.wait_requests(1));
  const auto request = receiver.requests()[0];
  EXPECT_EQ(request["headers"]["authorization"], "Token abc");
  EXPECT_EQ(request["body"], "[{\"test\":true,\"source\":\"quarnel\",\"timestamp_ms\":" +
                                 std::to_string(host.manual_clock().wall_ms()) + "}]");
  EXPECT_EQ(host.shell.webhook_stats.at("w"),
            (state::WebhookStats{0, 0, static_cast<std::uint64_t>(host.manual_clock().wall_ms()), std::nullopt}));

  // Failures: the whole text answered, 256 characters kept.
  receiver.set_status(500);
  const std::string long_url = url + "/" + std::string(300, 'p');
  host.shell.webhooks["w"].url = long_url;
  const std::string text = long_url + " returned HTTP 500";
  EXPECT_EQ(host.call("webhooks_test_connection", id_args("w")), CommandAnswer(std::unexpected(text)));
  EXPECT_EQ(host.shell.webhook_stats.at("w").last_err, text.substr(0, 256));
  host.shell.webhooks["w"].url = "tcp://hooks.test:9";
  EXPECT_EQ(host.call("webhooks_test_connection", id_args("w")),
            CommandAnswer(std::unexpected(std::string("webhook URL must be http(s):// (got 'tcp://')"))));
  EXPECT_EQ(host.shell.webhook_stats.at("w").last_err, "webhook URL must be http(s):// (got 'tcp://')");
  // An unknown id or an empty URL: refused, and no statistics appear.
  for (std::string id : {"nobody", "empty"}) {
    if (id == "empty") host.shell.webhooks["empty"] = {true, "", "", "all", 1};
    EXPECT_EQ(host.call("webhooks_test_connection", id_args(id)),
              CommandAnswer(std::unexpected(std::string("webhook URL is empty"))));
    EXPECT_FALSE(host.shell.webhook_stats.contains(id));
  }
  EXPECT_EQ(host.call("webhooks_get_stats", id_args("w")),
            CommandAnswer(R"({"sent":0,"dropped":0,"last_ok":)" + std::to_string(host.manual_clock().wall_ms()) +
                          R"x(,"last_err":"webhook URL must be http(s):// (got 'tcp://')","channel_full":0})x"));
}

// An endpoint the test commands (and the forwarders) refuse as too long is
// refused when it is set, at the same bound and in the same words, and
// nothing changes: no entry, no event, no file. One at the bound is taken.
TEST_F(WebhookCommandsTest, AnEndpointOverTheBoundIsRefusedWhenSetAsTheTestRefusesIt) {
  const std::string refusal = "endpoint is longer than 4096 bytes";
  const auto padded = [](std::size_t bytes) {
    std::string url = "https://hooks.test/";
    url += std::string(bytes - url.size(), 'p');
    return url;
  };
  struct Case {
    std::string set_command, test_command;
    std::function<std::string(const std::string& url)> payload;
    std::function<bool()> stored;
  };
  const Case cases[] = {
      {"siem_set_config", "siem_test_connection",
       [](const std::string& url) { return siem_set("long", true, url, "", 10); },
       [&] { return host.shell.siem_configs.contains("long"); }},
      {"webhooks_set_config", "webhooks_test_connection",
       [](const std::string& url) { return hook_set("long", true, url, "", 10); },
       [&] { return host.shell.webhooks.contains("long"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set_command);
    host.shell.siem_configs.clear();
    host.shell.webhooks.clear();
    const std::size_t events_before = host.sink.events().size();
    for (const std::size_t bytes : {std::size_t{4097}, std::size_t{1} << 20}) {
      EXPECT_EQ(host.call(c.set_command, c.payload(padded(bytes))), CommandAnswer(std::unexpected(refusal))) << bytes;
      EXPECT_FALSE(c.stored()) << bytes;
    }
    EXPECT_EQ(host.sink.events().size(), events_before);
    EXPECT_FALSE(std::filesystem::exists(file_));
    // The same text, one byte over, put straight into the table: the test
    // command refuses it with the words the setter used.
    host.shell.siem_configs["long"] = {true, padded(4097), "", "", 10};
    host.shell.webhooks["long"] = {true, padded(4097), "", "all", 10};
    EXPECT_EQ(host.call(c.test_command, id_args("long")), CommandAnswer(std::unexpected(refusal)));
    host.shell.siem_configs.clear();
    host.shell.webhooks.clear();
    EXPECT_EQ(host.call(c.set_command, c.payload(padded(4096))), CommandAnswer("true"));
    EXPECT_TRUE(c.stored());
  }
}

}  // namespace
}  // namespace quarnel::commands
