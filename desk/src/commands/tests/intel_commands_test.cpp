#include "commands/intel_commands.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/intelligence/intel_restore.h"
#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "common/testing/test_ca.h"
#include "fake_host.h"
#include "intelligence/ioc_registry.h"
#include "state/data_dir.h"

extern char** environ;

namespace quarnel::commands::intel_commands_test {
namespace {

using testing::FakeHost;
using testing::RecordedEvent;
using Json = nlohmann::ordered_json;

std::string register_args(std::string_view fields) { return std::string(R"({"args":{)") + std::string(fields) + "}}"; }

// A data directory and a per-user secret key of the test's own.
class IntelStores : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_scratch_stores(env_, scratch_.path());
    feeds_ = *state::ensure_data_dir() / "custom_feeds.json";
    indicators_ = *state::ensure_data_dir() / "custom_indicators.json";
  }
  std::vector<intelligence::FeedConfig> live_feeds() { return *host_.ioc->feeds(); }
  std::string read(const std::filesystem::path& p) { return common::testing::read_text_file(p); }

  common::testing::ScratchDir scratch_;
  common::testing::ScopedEnv env_;
  std::filesystem::path feeds_;
  std::filesystem::path indicators_;
  FakeHost host_;
};

TEST_F(IntelStores, RegisterFeedRefusals) {
  struct Case {
    std::string fields;
    std::string error;
  };
  const std::string format_error =
      " \u2014 expected feodo_csv, threatfox_json, ip_list, domain_list, or misp_json";
  const std::vector<Case> cases = {
      {R"("name":"  ","url":"ftp://x","format":"ip_list")", "feed name is empty"},
      {R"("name":"n","url":"ftp://x.example/l","format":"ip_list")", "feed URL must start with https:// or http://"},
      {R"("name":"n","url":"HTTPS://x.example/l","format":"ip_list")", "feed URL must start with https:// or http://"},
      {R"("name":"n","url":" file:///etc/shadow","format":"ip_list")",
       "file:// feeds are not accepted: the engine runs with administrator rights and would read local files on the "
       "page's behalf"},
      {R"("name":"n","url":"https://feeds.example/l","format":"ip_list","tls_skip_verify":true)",
       "tls_skip_verify is only accepted for a feed on a local address (localhost or a loopback or private address "
       "literal)"},
      {R"("name":"n","url":"https://x.example","format":"misp_json","auth_token":"   ")",
       "MISP feeds require an API key \u2014 the engine refuses to fetch a MISP feed with no auth_token"},
      {R"("name":"n","url":"https://reader:s3cret@feeds.example/l","format":"ip_list")",
       "feed URL carries user information; put the credential in the feed's auth_token instead"},
      {R"("name":"n","url":"http://token@10.0.0.5/l","format":"ip_list")",
       "feed URL carries user information; put the credential in the feed's auth_token instead"},
      {R"("name":"n","url":"https://x.example","format":"IP_LIST")", "unsupported feed format 'IP_LIST'" + format_error},
      {R"("name":"n","url":"https://x.example","format":" ip_list")", "unsupported feed format ' ip_list'" + format_error},
      {R"("name":"ABUSE.CH Feodo Tracker","url":"https://x.example","format":"ip_list")",
       "that name is reserved for a built-in feed and cannot be overwritten"},
  };
  for (bool live : {false, true}) {
    if (live) host_.ioc = intelligence::new_ioc_registry({intelligence::feodo_tracker_feed()});
    for (const auto& c : cases) {
      EXPECT_EQ(host_.call("register_feed", register_args(c.fields)), CommandAnswer(std::unexpected(c.error)))
          << c.fields;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(feeds_));
  EXPECT_EQ(live_feeds().size(), 1u);
}

// URLs the parser refuses, with and without a password in them: each is
// refused, nothing is stored, and the password is neither answered nor logged.
TEST_F(IntelStores, RegisterFeedRefusesMalformedUrlsAndAnyUserInformation) {
  const std::string user_info = "feed URL carries user information; put the credential in the feed's auth_token instead";
  const std::vector<std::string> malformed = {
      "https://f.example:99999/x", "https://f.ex ample/x", "https://f.example%00/x",
      "https://f.example:1:2/x",   "https://[fe80::1/x",   "https://[fe80::zz]/x",
      "https://",
  };
  const std::vector<std::string> with_credentials = {
      "https://u:hunter2pw@f.example:99999/x", "https://u:hunter2pw@f.ex ample/x",
      "https://u:hunter2pw@f.example%00/x",    "https://u:hunter2pw@f.example\\x",
      "https://u:hunter2pw@f.example:1:2/x",   "https://u:hunter2pw@[fe80::1/x",
      "https://f.example\\@u:hunter2pw@x/l",   "http://u:hunter2pw@f.example",
      "https://:hunter2pw@f.example/x",        "https://hunter2pw@f.example?q=1",
  };
  common::testing::LogCapture logs;
  for (bool live : {false, true}) {
    if (live) host_.ioc = intelligence::new_ioc_registry({intelligence::feodo_tracker_feed()});
    for (const auto& url : with_credentials) {
      const Json args = {{"args", {{"name", "n"}, {"url", url}, {"format", "ip_list"}}}};
      EXPECT_EQ(host_.call("register_feed", args.dump()), CommandAnswer(std::unexpected(user_info))) << url;
    }
    for (const auto& url : malformed) {
      const Json args = {{"args", {{"name", "n"}, {"url", url}, {"format", "ip_list"}}}};
      const auto answer = host_.call("register_feed", args.dump());
      ASSERT_FALSE(answer.has_value()) << url;
      EXPECT_TRUE(answer.error().starts_with("feed URL is not a valid URL (") ||
                  answer.error() == "feed URL has no host")
          << url << ": " << answer.error();
      EXPECT_EQ(answer.error().find("f.ex"), std::string::npos) << answer.error();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(feeds_));
  EXPECT_EQ(live_feeds().size(), 1u);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("hunter2pw"), std::string::npos) << line;
}

TEST_F(IntelStores, RegisterStoresTrimmedReplacesByNameAndProtectsTokens) {
  host_.ioc = intelligence::new_ioc_registry({intelligence::feodo_tracker_feed()});
  ASSERT_EQ(host_.call("register_feed", register_args(R"("name":"  Mine ","url":" https://a.example/l ","format":"feodo_csv","ttl_secs":60)")),
            CommandAnswer("null"));
  ASSERT_EQ(host_.call("register_feed", register_args(R"("name":"Other","url":"http://10.0.0.5/l","format":"domain_list","tls_skip_verify":true)")),
            CommandAnswer("null"));
  ASSERT_EQ(host_.call("register_feed", register_args(R"("name":"MINE","url":"https://b.example","format":"misp_json","auth_token":" s3cret ","misp_tlp_gte":" amber ")")),
            CommandAnswer("null"));

  // The live list: the replacement is the last entry.
  const auto live = live_feeds();
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[1].name, "Other");
  EXPECT_EQ(live[2].name, "MINE");
  EXPECT_EQ(live[2].auth_token, std::optional<std::string>("s3cret"));

  // The store: trimmed texts, stored format names, confidence 80, the token
  // only in its protected form.
  const std::string text = read(feeds_);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_FALSE(text.ends_with('\n'));
  const Json stored = Json::parse(text);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].dump(),
            R"({"name":"Other","url":"http://10.0.0.5/l","format":"plain_domain_list","auth_token":null,"default_confidence":80,"tls_skip_verify":true,"misp_tlp_gte":null,"ttl_secs":null,"misp_push_sightings":false})");
  EXPECT_EQ(stored[1]["name"], "MINE");
  EXPECT_EQ(stored[1]["format"], "misp_json");
  EXPECT_EQ(stored[1]["misp_tlp_gte"], "amber");
  const std::string token = stored[1]["auth_token"];
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  // What the engine bridge reads back at start.
  const auto loaded = bridge::load_custom_feeds(feeds_);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1].auth_token, std::optional<std::string>("s3cret"));
  EXPECT_EQ(loaded[1].default_confidence, 80);

  // The same registration before the registry exists is stored, with a warning.
  host_.ioc.reset();
  common::testing::LogCapture logs;
  ASSERT_EQ(host_.call("register_feed", register_args(R"("name":"late","url":"https://c.example/l","format":"ip_list")")),
            CommandAnswer("null"));
  EXPECT_EQ(logs.matching("[intel] warn: register_feed('late') called before the IOC registry bootstrapped").size(), 1u);
  EXPECT_EQ(Json::parse(read(feeds_)).size(), 3u);
}

TEST_F(IntelStores, UnprotectableTokenAndUnreadableStoreChangeNothing) {
  host_.ioc = intelligence::new_ioc_registry({});
  // No place for the user's key: the token cannot be protected.
  std::ofstream(scratch_ / "not-a-dir") << "x";
  env_.set("LOCALAPPDATA", (scratch_ / "not-a-dir").string());
  common::testing::LogCapture logs;
  auto refused = host_.call("register_feed", register_args(R"("name":"t","url":"https://a.example","format":"ip_list","auth_token":"tok-123")"));
  EXPECT_EQ(refused, CommandAnswer(std::unexpected(
                         "the feed's token could not be protected for storage; the feed was not registered")));
  EXPECT_FALSE(std::filesystem::exists(feeds_));
  EXPECT_TRUE(live_feeds().empty());
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("tok-123"), std::string::npos) << line;
  env_.set("LOCALAPPDATA", (scratch_ / "la").string());

  // A store that is there but cannot be parsed is kept as it is.
  std::ofstream(feeds_) << "[{\"name\": broken";
  std::ofstream(indicators_) << "{\"not\":\"a list\"}";
  for (auto [command, payload] : std::vector<std::pair<std::string, std::string>>{
           {"register_feed", register_args(R"("name":"n","url":"https://a.example","format":"ip_list")")},
           {"remove_feed", R"({"args":{"name":"n"}})"},
           {"add_custom_indicator", R"({"args":{"indicator":"1.2.3.4"}})"}}) {
    auto answer = host_.call(command, payload);
    ASSERT_FALSE(answer.has_value()) << command;
    EXPECT_NE(answer.error().find("it was left as it is and nothing was changed"), std::string::npos) << answer.error();
  }
  EXPECT_EQ(read(feeds_), "[{\"name\": broken");
  EXPECT_EQ(read(indicators_), "{\"not\":\"a list\"}");
  EXPECT_TRUE(live_feeds().empty());
  EXPECT_TRUE(host_.ioc->custom_entries().empty());
}

TEST_F(IntelStores, RemoveFeed) {
  // Without the registry: no built-in test, the store rewritten even when
  // nothing matches (an empty list when there was none).
  EXPECT_EQ(host_.call("remove_feed", R"({"args":{"name":"abuse.ch ThreatFox"}})"), CommandAnswer("null"));
  EXPECT_EQ(read(feeds_), "[]");

  host_.ioc = intelligence::new_ioc_registry({intelligence::threatfox_feed()});
  for (const char* name : {"a", "B"}) {
    ASSERT_EQ(host_.call("register_feed", register_args(std::string(R"("name":")") + name +
                                                         R"(","url":"https://x.example","format":"ip_list")")),
              CommandAnswer("null"));
  }
  EXPECT_EQ(host_.call("remove_feed", R"({"args":{"name":"ABUSE.ch threatfox"}})"),
            CommandAnswer(std::unexpected("that name is a built-in feed and cannot be removed")));
  const std::string before = read(feeds_);
  EXPECT_EQ(host_.call("remove_feed", R"({"args":{"name":"nothing"}})"), CommandAnswer("null"));
  EXPECT_EQ(read(feeds_), before);
  EXPECT_EQ(host_.call("remove_feed", R"({"args":{"name":"b"}})"), CommandAnswer("null"));
  const auto live = live_feeds();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[1].name, "a");
  const Json stored = Json::parse(read(feeds_));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["name"], "a");
}

TEST_F(IntelStores, CustomIndicators) {
  EXPECT_EQ(host_.call("add_custom_indicator", R"({"args":{"indicator":"\t"}})"),
            CommandAnswer(std::unexpected("indicator is empty")));
  EXPECT_FALSE(std::filesystem::exists(indicators_));
  // Before the registry exists the indicator is stored only.
  ASSERT_EQ(host_.call("add_custom_indicator", R"({"args":{"indicator":" 203.0.113.9 "}})"), CommandAnswer("null"));
  host_.ioc = intelligence::new_ioc_registry({});
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(host_.call("add_custom_indicator", R"({"args":{"indicator":"Evil.Example"}})"), CommandAnswer("null"));
  ASSERT_EQ(host_.call("add_custom_indicator", R"({"args":{"indicator":"203.0.113.9"}})"), CommandAnswer("null"));
  EXPECT_EQ(read(indicators_), "[\n  \"203.0.113.9\",\n  \"Evil.Example\"\n]");
  const auto live = host_.ioc->custom_entries();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].domain, std::optional<std::string>("evil.example"));
  EXPECT_TRUE(host_.ioc->lookup_ip(config::parse_ip_address("203.0.113.9").value()).has_value());
}

TEST_F(IntelStores, StatsAndFeedRowsFromTheSharedState) {
  host_.shell.intel = {1'700'000'000'000, 12};
  host_.shell.threat_feeds = {{"feodo", "Feodo Tracker", "feodo_csv", "https://f.example", 10, 5},
                              {"threatfox", "ThreatFox", "threatfox_json", "https://t.example", 2, 6}};
  EXPECT_EQ(*host_.call("get_intel_stats"), R"({"entry_count":12,"last_updated":1700000000000})");
  EXPECT_EQ(*host_.call("get_ioc_feeds"),
            R"([{"id":"feodo","name":"Feodo Tracker","format":"feodo_csv","url":"https://f.example","entry_count":10,"last_refresh":5},)"
            R"({"id":"threatfox","name":"ThreatFox","format":"threatfox_json","url":"https://t.example","entry_count":2,"last_refresh":6}])");
  // Before the engine: the stats as they are, announced at once, nothing fetched.
  EXPECT_EQ(*host_.call("refresh_intel_feeds"), R"({"entry_count":12,"last_updated":1700000000000})");
  EXPECT_EQ(host_.sink.events(),
            (std::vector<RecordedEvent>{{"intel-feed-refreshed", R"({"entry_count":12,"last_updated":1700000000000})"}}));
  EXPECT_EQ(host_.spawned, 0);
}

// Python's http.server over TLS with the test CA's certificate, serving one
// folder on 127.0.0.1 at a port of the system's choice.
class PythonHttpsServer {
 public:
  PythonHttpsServer(const std::filesystem::path& dir, const common::testing::TestCert& cert) {
    std::ofstream(dir / "cert.pem") << cert.cert_pem;
    std::ofstream(dir / "key.pem") << cert.key_pem;
    std::ofstream(dir / "serve.py") << R"(import http.server, os, ssl, sys
root, port_file = sys.argv[1], sys.argv[2]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=os.path.join(root, "www"), **k)
    def log_message(self, *a):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(root, "cert.pem"), os.path.join(root, "key.pem"))
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
)";
    const std::string script = (dir / "serve.py").string(), root = dir.string(), port_file = (dir / "port").string();
    std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                            const_cast<char*>(root.c_str()), const_cast<char*>(port_file.c_str()), nullptr};
    if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Python and its TLS module can take many seconds to start on a loaded
    // machine: wait up to a minute, but stop at once if the child died.
    for (int i = 0; i < 6000 && pid_ > 0; ++i) {
      std::ifstream in(dir / "port");
      if (in >> port_) break;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PythonHttpsServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  PythonHttpsServer(const PythonHttpsServer&) = delete;
  PythonHttpsServer& operator=(const PythonHttpsServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(IntelStores, RefreshRunsAsATaskAgainstAnHttpsFeed) {
  common::testing::TestCa ca;
  std::filesystem::create_directories(scratch_ / "srv" / "www");
  std::ofstream(scratch_ / "srv" / "www" / "ips.csv")
      << "# first_seen,dst_ip,dst_port,last_online,malware\n"
         "2024-01-01 00:00:00,198.51.100.7,443,2024-06-01,Emotet\n"
         "2024-01-02 00:00:00,203.0.113.44,8080,2024-06-02,QakBot\n";
  PythonHttpsServer server(scratch_ / "srv", ca.issue({"feeds.test"}));
  ASSERT_NE(server.port(), 0) << "python3 did not start its HTTPS server";

  auto clock = std::make_shared<common::ManualClock>(1'700'000'123'000'000'000);
  intelligence::IocRegistryOptions options;
  options.clock = clock;
  options.fetch.clock = clock;
  options.fetch.ca_pem = ca.cert_pem();
  options.fetch.resolve = [](const std::string& host, std::uint16_t) -> common::Result<std::vector<config::IpAddress>> {
    if (host != "feeds.test") return common::fail("unknown host");
    return std::vector<config::IpAddress>{config::IpAddress::v4(127, 0, 0, 1)};
  };
  options.fetch.is_internal = [](const config::IpAddress&) { return false; };
  intelligence::FeedConfig feed;
  feed.name = "Loopback CSV";
  feed.url = "https://feeds.test:" + std::to_string(server.port()) + "/ips.csv";
  feed.format = intelligence::FeedFormat::FeodoCsv;
  feed.default_confidence = 80;
  host_.ioc = intelligence::new_ioc_registry({feed}, options);
  host_.shell.intel = {5, 1};

  // The answer is what the last completed refresh left; the task fills in
  // the new figures and announces them.
  EXPECT_EQ(*host_.call("refresh_intel_feeds"), R"({"entry_count":1,"last_updated":5})");
  EXPECT_EQ(host_.spawned, 1);
  const auto deadline = std::chrono::steady_clock::now() + common::testing::kHangGuard;
  while (host_.sink.events().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(host_.sink.events(),
            (std::vector<RecordedEvent>{{"intel-feed-refreshed", R"({"entry_count":2,"last_updated":1700000123000})"}}));
  // The feed rows follow once the refresh is recorded.
  for (int i = 0; i < 100 && host_.call("get_ioc_feeds") == CommandAnswer("[]"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(*host_.call("get_intel_stats"), R"({"entry_count":2,"last_updated":1700000123000})");
  EXPECT_EQ(*host_.call("get_ioc_feeds"),
            R"([{"id":"loopback_csv","name":"Loopback CSV","format":"custom","url":"","entry_count":2,"last_refresh":1700000123000}])");
  EXPECT_TRUE(host_.ioc->lookup_ip(config::IpAddress::v4(198, 51, 100, 7)).has_value());
}

}  // namespace
}  // namespace quarnel::commands::intel_commands_test
