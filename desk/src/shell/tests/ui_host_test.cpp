#include "shell/ui_host.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "assetgen/asset_gen.h"
#include "common/testing/eventually.h"
#include "common/testing/scratch.h"
#include "monitors/tests/mcp_test_support.h"
#include "shell/tests/http_probe.h"

namespace quarnel::shell::ui_host_test {
namespace {

using namespace std::chrono_literals;
using testing::connect_from;
using testing::ProbeSocket;
using testing::send_all;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A blocking client socket whose reads give up after ten seconds.
ProbeSocket connect_to(std::uint16_t port, int receive_buffer = 0) { return ProbeSocket(port, 10s, receive_buffer); }

Reply reply_of(const testing::HttpProbeReply& answer) {
  Reply out;
  out.status = answer.status;
  for (const auto& [field, value] : answer.fields) {
    std::string name = field;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = value;
  }
  out.body = answer.body;
  return out;
}

Reply request(std::uint16_t port, std::string_view method, std::string target,
              const std::map<std::string, std::string>& headers, std::string body = {}) {
  auto s = connect_to(port);
  const auto answer = s.exchange(method, target, testing::HttpFields(headers.begin(), headers.end()), std::move(body),
                                 200u << 20);
  if (!answer) return {};
  return reply_of(*answer);
}

const std::string kIndex = "<!doctype html><html><head><script>var t=1</script></head><body></body></html>";

// An asset of 8 MiB that does not compress: its answer outlasts the socket
// buffers (4 MiB at most on each side here), so a slow reader takes it over
// many writes.
const std::string& big_asset() {
  static const std::string bytes = [] {
    std::string out(8u << 20, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& c : out) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return out;
  }();
  return bytes;
}

class UiHostTest : public ::testing::Test {
 protected:
  void SetUp() override { build(false); }
  // A command still held would keep the host's workers, and its stop, waiting.
  void TearDown() override { release_slow_commands(); }
  // The table, with the big asset in it only for the tests that need it.
  void build(bool with_big) {
    std::vector<assetgen::SourceFile> files{
        {"/index.html", kIndex},
        {"/assets/app-12345678.js", "console.log(1)"},
        {"/assets/x.wasm", std::string("\0asm\1\0\0\0", 8)}};
    if (with_big) files.push_back({"/assets/big.bin", big_asset()});
    auto generated = assetgen::generate_assets(files, 1);
    ASSERT_TRUE(generated.has_value());
    assets_ = std::move(*generated);
    view_ = assetgen::view_of(assets_);
    auto ctx = build_app_context(view_->table);
    ASSERT_TRUE(ctx.has_value());
    context_ = std::move(*ctx);
  }
  void start(UiHostOptions options = {}) {
    options.secret_file = scratch_ / "roaming" / "ui-host.url";
    options.start_links = {"quarnel://flow/1"};
    auto host = UiHost::start(
        context_, hub_,
        [this](std::string_view command, std::string_view payload, commands::CommandReply reply) {
          if (command == "unknown_command") return false;
          if (command == "slow_command") {
            // A synchronous command that waits on something outside, as a
            // look-up against a silent name server does, here until the
            // test lets it go: it answers before it returns, on the thread
            // that called it.
            slow_started_.fetch_add(1);
            slow_gate_.wait_for(common::testing::kHangGuard);
            reply(std::string("\"slow\""));
            return true;
          }
          calls_.push_back(std::string(command) + " " + std::string(payload));
          if (command == "get_rules") {
            // Answered later, from another thread, as an async command is.
            std::thread([reply = std::move(reply)] { reply(std::string(R"([{"id":"r1"}])")); }).detach();
          } else {
            reply(std::unexpected(std::string("command ") + std::string(command) + " failed"));
          }
          return true;
        },
        std::move(options));
    ASSERT_TRUE(host.has_value()) << host.error().full_text();
    host_ = std::move(*host);
  }
  std::map<std::string, std::string> own(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> h{{"Host", "127.0.0.1:" + std::to_string(host_->port())},
                                         {"Origin", host_->origin()},
                                         {"Quarnel-Secret", host_->secret()}};
    for (auto& [k, v] : extra) h[k] = v;
    return h;
  }
  // An event stream of the host's own page, once the host counts it open.
  ProbeSocket open_events(int receive_buffer = 0) {
    auto s = connect_to(host_->port(), receive_buffer);
    const std::size_t before = host_->open_streams();
    const auto headers = own();
    s.send_head("GET", "/__events", testing::HttpFields(headers.begin(), headers.end()));
    EXPECT_TRUE(common::testing::eventually([&] { return host_->open_streams() != before; }));
    EXPECT_EQ(host_->open_streams(), before + 1);
    return s;
  }
  Reply ipc(const std::string& command, std::map<std::string, std::string> headers, std::string body = "{}") {
    headers["Quarnel-Command"] = command;
    return request(host_->port(), "POST", "/__ipc", headers, std::move(body));
  }

  void release_slow_commands() {
    std::call_once(slow_released_, [this] { release_slow_.set_value(); });
  }

  common::testing::ScratchDir scratch_;
  std::promise<void> release_slow_;
  std::shared_future<void> slow_gate_ = release_slow_.get_future().share();
  std::once_flag slow_released_;
  std::atomic<int> slow_started_{0};
  assetgen::GeneratedAssets assets_;
  std::unique_ptr<assetgen::TableView> view_;
  AppContext context_;
  EventHub hub_{64};
  std::vector<std::string> calls_;
  std::unique_ptr<UiHost> host_;
};

// Whether the host closed the connection (not merely kept it silent until
// the client's own ten-second limit).
bool closed_by_host(ProbeSocket& s) { return s.closed_by_peer(); }

// Idle sockets cannot lock the page out: with every place taken by
// connections that have not finished a request head, a real request still
// gets its answer; the oldest of them gives way first, also one that
// stalled half-way through its head (sending a byte is no claim on a place).
TEST_F(UiHostTest, IdleConnectionsGiveWayToARealRequest) {
  UiHostOptions options;
  options.max_connections = 4;
  start(options);
  auto stalled = connect_to(host_->port());
  stalled.send("GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);  // its first bytes read before the others come
  std::vector<ProbeSocket> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(connect_to(host_->port()));
  for (int round = 0; round < 3; ++round) {
    const Reply r = request(host_->port(), "GET", "/", {{"Host", "127.0.0.1:" + std::to_string(host_->port())}});
    EXPECT_EQ(r.status, 200) << round;
  }
  EXPECT_TRUE(closed_by_host(stalled)) << "the oldest connection without a whole head gave way";
}

// Many clients from one address cannot take every place either: past its
// share, a peer's own oldest idle connection gives way to its new one.
TEST_F(UiHostTest, OnePeerHoldsAtMostItsShare) {
  UiHostOptions options;
  options.max_connections = 8;
  options.max_connections_per_peer = 3;
  start(options);
  std::vector<ProbeSocket> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(connect_to(host_->port()));
  EXPECT_TRUE(closed_by_host(idle[0]));
  EXPECT_TRUE(closed_by_host(idle[1]));
  const Reply r = request(host_->port(), "GET", "/", {{"Host", "127.0.0.1:" + std::to_string(host_->port())}});
  EXPECT_EQ(r.status, 200);
}

// Twenty clients dripping a byte a second and seventy that send one byte
// and hold, all reconnecting as soon as they are closed, leave the page
// answering, request after request, long before any of them reaches its
// head deadline (which is what would free a place if none gave way).
TEST_F(UiHostTest, SlowAndOneByteCrowdsDoNotLockThePageOut) {
  UiHostOptions options;
  options.head_deadline = 30s;
  start(options);
  monitors::testing::IdleCrowd crowd(host_->port(), 20, 70);
  common::testing::eventually([&] { return crowd.closed_by_server() > 0; });
  ASSERT_GT(crowd.closed_by_server(), 0u) << "ninety clients overfill 64 places: some must have given way";
  std::this_thread::sleep_for(1500ms);
  for (int i = 0; i < 8; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    const Reply r = request(host_->port(), "GET", "/", {{"Host", "127.0.0.1:" + std::to_string(host_->port())}});
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, options.head_deadline / 2) << i;
    const Reply call = ipc("get_rules", own());
    EXPECT_EQ(call.status, 200) << i;
    EXPECT_EQ(call.body, R"([{"id":"r1"}])") << i;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GE(crowd.open_now(), 60u) << "the crowd still holds the host nearly full";
}

// A connection must send its request head in time: one that sends nothing,
// and one that stops half-way, are closed at the deadline.
TEST_F(UiHostTest, ARequestHeadMustArriveInTime) {
  UiHostOptions options;
  options.head_deadline = 300ms;
  start(options);
  auto silent = connect_to(host_->port());
  auto halfway = connect_to(host_->port());
  halfway.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_TRUE(closed_by_host(silent));
  EXPECT_TRUE(closed_by_host(halfway));
  EXPECT_EQ(request(host_->port(), "GET", "/", {{"Host", "127.0.0.1:" + std::to_string(host_->port())}}).status,
            200);
}

TEST_F(UiHostTest, ServesTheTableWithThePolicyAndTheBridge) {
  start();
  const auto index = request(host_->port(), "GET", "/settings?x=1", own({{"Origin", ""}}));
  // (an empty Origin header is still a foreign origin)
  EXPECT_EQ(index.status, 403);
  std::map<std::string, std::string> plain{{"Host", "127.0.0.1:" + std::to_string(host_->port())}};
  const auto page = request(host_->port(), "GET", "/settings?x=1", plain);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.at("content-type"), "text/html");
  EXPECT_EQ(page.headers.at("content-security-policy"), content_security_policy(view_->table.script_hashes_for("/index.html")));
  EXPECT_EQ(page.body.find("<head><script src=\"/__quarnel_shell.js\"></script><script>var t=1</script>"), 21u) << page.body;

  const auto script = request(host_->port(), "GET", "/assets/app-12345678.js", plain);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.headers.at("content-type"), "text/javascript");
  EXPECT_EQ(script.body, "console.log(1)");
  EXPECT_FALSE(script.headers.contains("content-security-policy"));
  EXPECT_EQ(request(host_->port(), "GET", "/assets/x.wasm", plain).headers.at("content-type"), "application/wasm");
  const auto bridge = request(host_->port(), "GET", "/__quarnel_shell.js", plain);
  EXPECT_EQ(bridge.status, 200);
  EXPECT_NE(bridge.body.find("__QUARNEL_SHELL__"), std::string::npos);
  EXPECT_EQ(bridge.body.find(host_->secret()), std::string::npos) << "the script never carries the secret";

  // The address file: the address with the secret, for its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat((scratch_ / "roaming" / "ui-host.url").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(scratch_ / "roaming" / "ui-host.url");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, host_->address());
  EXPECT_EQ(host_->address(), host_->origin() + "/#quarnel-secret=" + host_->secret());
  EXPECT_EQ(host_->secret().size(), 64u);
  host_->stop();
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "roaming" / "ui-host.url"));
}

TEST_F(UiHostTest, RefusesRequestsWithoutTheSecretOrFromElsewhere) {
  start();
  const std::string port = std::to_string(host_->port());
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    int status;
  };
  std::string wrong = host_->secret();
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const std::vector<Case> cases{
      {"no secret", own({{"Quarnel-Secret", ""}}), 401},
      {"wrong secret", own({{"Quarnel-Secret", wrong}}), 401},
      {"secret with a tail", own({{"Quarnel-Secret", host_->secret() + "0"}}), 401},
      {"foreign host", own({{"Host", "evil.example:" + port}}), 403},
      {"rebound name", own({{"Host", "localhost:" + port}}), 403},
      {"foreign origin", own({{"Origin", "https://evil.example"}}), 403},
      {"other loopback port", own({{"Origin", "http://127.0.0.1:1"}}), 403},
      {"no origin", own({{"Origin", ""}}), 403},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    std::erase_if(headers, [](const auto& kv) { return kv.second.empty() && kv.first != "Origin"; });
    if (c.name == "no origin") headers.erase("Origin");
    EXPECT_EQ(ipc("get_rules", headers).status, c.status) << c.name;
    if (c.status == 403 || c.name == "no secret") {
      auto events = headers;
      if (c.name == "no origin") continue;  // a same-origin read carries no Origin
      EXPECT_EQ(request(host_->port(), "GET", "/__events", events).status, c.status) << c.name;
    }
  }
  EXPECT_TRUE(calls_.empty()) << "no refused call reached the dispatcher";
  // A body over 8 MiB never reaches the dispatcher either.
  EXPECT_EQ(ipc("get_rules", own(), std::string(kUiMaxBodyBytes + 1, ' ')).status, 413);
  EXPECT_EQ(request(host_->port(), "GET", "/__ipc", own()).status, 405);
  EXPECT_TRUE(calls_.empty());
  // A cross-site page's read of the events is refused even without Origin.
  auto cross_site = own({{"Sec-Fetch-Site", "cross-site"}});
  cross_site.erase("Origin");
  EXPECT_EQ(request(host_->port(), "GET", "/__events", cross_site).status, 403);
}

TEST_F(UiHostTest, CommandsAndFrameworkKeysPassTheAuthority) {
  start();
  const auto rules = ipc("get_rules", own(), R"({"args":{}})");
  EXPECT_EQ(rules.status, 200);
  EXPECT_EQ(rules.body, R"([{"id":"r1"}])");
  EXPECT_EQ(rules.headers.at("content-type"), "application/json");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], R"(get_rules {"args":{}})");

  EXPECT_EQ(rules.headers.at("quarnel-outcome"), "ok");
  const auto failed = ipc("set_lockdown", own(), "");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.headers.at("quarnel-outcome"), "error");
  EXPECT_EQ(failed.body, "command set_lockdown failed");
  EXPECT_EQ(calls_.back(), "set_lockdown {}") << "no body is an empty payload object";
  EXPECT_EQ(ipc("unknown_command", own()).body, "Command unknown_command not found");

  EXPECT_EQ(ipc("plugin:app|version", own()).body, "\"1.0.3\"");
  EXPECT_EQ(ipc("plugin:deep-link|get_current", own()).body, R"(["quarnel://flow/1"])");
  const auto window = ipc("plugin:window|set_size", own());
  EXPECT_EQ(window.headers.at("quarnel-outcome"), "error");
  EXPECT_NE(window.body.find("not allowed"), std::string::npos);
  EXPECT_EQ(calls_.size(), 2u) << "a refused operation reaches nothing";
  const auto absent = ipc("plugin:updater|check", own());
  EXPECT_EQ(absent.headers.at("quarnel-outcome"), "error");
  EXPECT_EQ(absent.body, "plugin:updater|check is not available in the headless host");
}

TEST_F(UiHostTest, TheUpdatersOperationsGoToThePluginWithTheirPayload) {
  std::vector<std::string> plugin_calls;
  UiHostOptions options;
  options.plugin_call = [&plugin_calls](std::string_view key, std::string_view payload, commands::CommandReply reply) {
    if (key == "plugin:updater|nope") return false;
    plugin_calls.push_back(std::string(key) + " " + std::string(payload));
    // Answered from another thread, as the updater does.
    std::thread([reply = std::move(reply), answer = std::string(key == "plugin:updater|check" ? "null" : "")] {
      if (answer.empty()) {
        reply(std::unexpected(std::string("no update has been downloaded")));
      } else {
        reply(answer);
      }
    }).detach();
    return true;
  };
  start(std::move(options));
  const auto check = ipc("plugin:updater|check", own(), R"({"channel":"beta"})");
  EXPECT_EQ(check.headers.at("quarnel-outcome"), "ok");
  EXPECT_EQ(check.body, "null");
  const auto install = ipc("plugin:updater|install", own());
  EXPECT_EQ(install.headers.at("quarnel-outcome"), "error");
  EXPECT_EQ(install.body, "no update has been downloaded");
  EXPECT_EQ(plugin_calls, (std::vector<std::string>{R"(plugin:updater|check {"channel":"beta"})", "plugin:updater|install {}"}));
  // The host's own operations and the commands do not reach the plugin.
  EXPECT_EQ(ipc("plugin:app|version", own()).body, "\"1.0.3\"");
  EXPECT_EQ(ipc("get_rules", own()).body, R"([{"id":"r1"}])");
  EXPECT_EQ(plugin_calls.size(), 2u);
  // An operation outside the grant is refused before the plugin sees it.
  EXPECT_EQ(ipc("plugin:updater|nope", own()).headers.at("quarnel-outcome"), "error");
  EXPECT_EQ(plugin_calls.size(), 2u);
}

// Whole request heads with no body behind them, as a local process without
// the secret sends them to lock the page out: a call that lacks the secret
// is refused on its head alone (nothing of its body is awaited), and heads
// that carry it but never finish their body give way like unfinished heads,
// from one address and from many. The page's GET answers all along, long
// before a held body's deadline could have freed a place.
TEST_F(UiHostTest, BodilessHeadsNeitherHoldThePageNorWaitForTheirBodies) {
  UiHostOptions options;
  options.head_deadline = 30s;
  start(options);
  const std::string port = std::to_string(host_->port());
  const auto head = [&](bool with_secret) {
    std::string h = "POST /__ipc HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: " + host_->origin() +
                    "\r\nQuarnel-Command: get_rules\r\nContent-Length: 1000\r\n";
    if (with_secret) h += "Quarnel-Secret: " + host_->secret() + "\r\n";
    return h + "\r\n";
  };
  struct Case {
    const char* name;
    int clients;
    bool many_addresses;
    bool with_secret;
  };
  for (const Case& c : {Case{"one address, no secret", 48, false, false}, Case{"many addresses, no secret", 64, true, false},
                        Case{"one address, with the secret", 48, false, true},
                        Case{"many addresses, with the secret", 70, true, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<common::UniqueFd> held;
    for (int i = 0; i < c.clients; ++i) {
      const std::string from = c.many_addresses ? "127.0.0." + std::to_string(1 + i % 64) : "127.0.0.1";
      auto fd = connect_from(from, host_->port());
      ASSERT_TRUE(fd.valid()) << from;
      ASSERT_TRUE(send_all(fd.get(), head(c.with_secret)));
      held.push_back(std::move(fd));
    }
    if (!c.with_secret) {
      // Refused before the body: the answer comes though no body byte was sent.
      char reply[64] = {};
      pollfd pfd{held.front().get(), POLLIN, 0};
      ASSERT_EQ(::poll(&pfd, 1, 2'000), 1);
      ASSERT_GT(::recv(held.front().get(), reply, sizeof reply - 1, 0), 0);
      EXPECT_TRUE(std::string_view(reply).starts_with("HTTP/1.1 401 ")) << reply;
    }
    for (int round = 0; round < 3; ++round) {
      const auto begin = std::chrono::steady_clock::now();
      const Reply page = request(host_->port(), "GET", "/", {{"Host", "127.0.0.1:" + port}});
      EXPECT_EQ(page.status, 200) << round;
      EXPECT_LT(std::chrono::steady_clock::now() - begin, options.head_deadline / 2) << round;
    }
  }
  EXPECT_TRUE(calls_.empty()) << "no head without its body reached the dispatcher";
}

// A body has the same short limit as a head, and what a request may bring
// is bounded before its secret is known: a page request may not bring more
// than a few KiB, and a call without the secret is answered before its body.
TEST_F(UiHostTest, BodiesAreBoundedInTimeAndSizeBeforeTheSecret) {
  UiHostOptions options;
  options.head_deadline = 300ms;
  start(options);
  const std::string port = std::to_string(host_->port());
  auto stalled = connect_to(host_->port());
  stalled.send("POST /__ipc HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: " + host_->origin() +
               "\r\nQuarnel-Secret: " + host_->secret() + "\r\nQuarnel-Command: get_rules\r\nContent-Length: 100\r\n\r\n{\"a");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_by_host(stalled));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s) << "cut at the deadline, not the idle time-out";

  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const std::vector<Case> cases{
      {"a page request with a body of 100 KiB",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 102400\r\n\r\n", 413},
      {"a call without the secret declaring 8 MiB",
       "POST /__ipc HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: " + host_->origin() +
           "\r\nQuarnel-Command: get_rules\r\nContent-Length: " + std::to_string(kUiMaxBodyBytes) + "\r\n\r\n",
       401},
      {"a call with a wrong secret",
       "POST /__ipc HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: " + host_->origin() +
           "\r\nQuarnel-Secret: nope\r\nQuarnel-Command: get_rules\r\nContent-Length: 10\r\n\r\n",
       401},
      // (Beast's chunk parser asserts on a last chunk whose trailer comes a
      // byte at a time: no chunked body is parsed at all.)
      {"a chunked call, even with the secret",
       "POST /__ipc HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: " + host_->origin() +
           "\r\nQuarnel-Secret: " + host_->secret() + "\r\nQuarnel-Command: get_rules\r\nTransfer-Encoding: chunked\r\n\r\n",
       411},
  };
  for (const auto& c : cases) {
    auto s = connect_to(host_->port());
    s.send(c.head);  // and not a byte of the body
    const auto answer = s.read_reply();
    ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
    EXPECT_EQ(answer->status, c.status) << c.name;
  }
  EXPECT_TRUE(calls_.empty());
}

// An answer larger than the socket buffers reaches a reader that takes it
// slowly, for far longer than the head deadline; an event stream whose
// reader takes nothing for the stream's stall is cut. (The answer keeps the
// long send stall: a reader starved of the processor for a second on a busy
// machine is still a reader.)
TEST_F(UiHostTest, ALargeAnswerReachesASlowReaderWhole) {
  UiHostOptions options;
  options.head_deadline = 300ms;
  options.stream_stall = 1s;
  build(true);
  start(options);
  const std::string head = "GET /assets/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(host_->port()) + "\r\n\r\n";
  const auto read_answer = [&](ProbeSocket& s, std::chrono::milliseconds pause) {
    std::string got;
    std::vector<char> chunk(128 * 1024);
    for (;;) {
      pollfd pfd{s.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 5'000) != 1) break;
      const ssize_t n = ::recv(s.fd(), chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      got.append(chunk.data(), static_cast<std::size_t>(n));
      const auto body_at = got.find("\r\n\r\n");
      if (body_at != std::string::npos && got.size() - body_at - 4 >= big_asset().size()) break;
      std::this_thread::sleep_for(pause);
    }
    const auto body_at = got.find("\r\n\r\n");
    return body_at == std::string::npos ? std::string() : got.substr(body_at + 4);
  };

  auto slow = connect_to(host_->port(), 64 * 1024);
  slow.send(head);
  const auto begin = std::chrono::steady_clock::now();
  const std::string body = read_answer(slow, 20ms);  // about 6 MiB/s
  EXPECT_GT(std::chrono::steady_clock::now() - begin, 2 * options.head_deadline);
  EXPECT_EQ(body.size(), big_asset().size());
  EXPECT_TRUE(body == big_asset()) << "the answer arrives whole and unchanged";

  // An event stream whose reader takes nothing: once the socket's buffers
  // are full the host's write makes no progress, and the stream is cut
  // after the stall, not left open for ever.
  auto asleep = open_events(4096);
  ASSERT_EQ(host_->open_streams(), 1u);
  const auto until = std::chrono::steady_clock::now() + 60s;  // only against a hang
  const std::string pad(256 * 1024, 'x');
  for (int i = 0; i < 64 && host_->open_streams() == 1; ++i) {
    ASSERT_TRUE(hub_.emit("detection", "\"" + pad + "\"").has_value());
    std::this_thread::sleep_for(10ms);
  }
  while (host_->open_streams() == 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(host_->open_streams(), 0u) << "a reader that takes nothing is cut";
}

// Readers that ask for the largest file and then take nothing hold every
// place of a full host: once their answers stall they give way to a new
// connection like idle ones, so the page still loads.
TEST_F(UiHostTest, ReadersThatTakeNothingGiveWayWhenTheHostIsFull) {
  UiHostOptions options;
  options.max_connections = 4;
  // Far beyond the wait below: a page that gets in can only have got in
  // because a stalled reader gave way, never because its answer timed out.
  options.send_stall = std::chrono::minutes(10);
  build(true);
  start(options);
  const std::string host = "127.0.0.1:" + std::to_string(host_->port());
  const std::string head = "GET /assets/big.bin HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  std::vector<ProbeSocket> asleep;
  for (int i = 0; i < 4; ++i) {
    asleep.push_back(connect_to(host_->port(), 4096));
    asleep.back().send(head);
  }
  // Until a reader's answer has stopped moving for a moment the host is full
  // of busy connections and a page is refused. The readers stall one by one
  // (a busy machine writes to them seconds apart), so each page may need a
  // few tries; the two minutes only guard against a hang.
  const auto page_gets_in = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    int status = request(host_->port(), "GET", "/", {{"Host", host}}).status;
    while (status != 200 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      status = request(host_->port(), "GET", "/", {{"Host", host}}).status;
    }
    return status == 200;
  };
  // As many pages as readers, one after another: no stalled reader keeps its place from them.
  for (int round = 0; round < 4; ++round) ASSERT_TRUE(page_gets_in()) << "no stalled reader gave way, round " << round;
}

// A file is decompressed once and every answer sends that one copy; a HEAD
// is answered from the table's length and the content's first bytes, with
// nothing decompressed; a page is decompressed before its answer is built
// (its length depends on the bridge tag); a stream that does not
// decompress counts as missing, and the next candidate is served.
TEST_F(UiHostTest, FilesComeFromOneSharedCopyAndAHeadDecompressesNothing) {
  namespace http = boost::beast::http;
  build(true);
  auto& app = *std::ranges::find(assets_.rows, std::string("/assets/app-12345678.js"), &assetgen::GeneratedRow::path);
  app.stream.resize(app.stream.size() / 2);
  view_ = assetgen::view_of(assets_);
  AssetCache cache(view_->table);
  const UiOwnOrigin own{"127.0.0.1:9", "http://127.0.0.1:9", std::string(64, 'a')};
  const auto ask = [&](http::verb method, const char* target) {
    UiRequest req{method, target, 11};
    req.set(http::field::host, own.host_header);
    return serve_ui_page(cache, own, req);
  };
  const AssetEntry* big = view_->table.find("/assets/big.bin");
  const AssetEntry* wasm = view_->table.find("/assets/x.wasm");
  const AssetEntry* index = view_->table.find("/index.html");
  ASSERT_TRUE(big && wasm && index);

  struct Head {
    const char* target;
    std::size_t length;
    const char* type;
  };
  for (const Head& h : {Head{"/assets/big.bin", big_asset().size(), "application/octet-stream"},
                        Head{"/assets/x.wasm", 8, "application/wasm"}}) {
    SCOPED_TRACE(h.target);
    const UiPageAnswer first = ask(http::verb::head, h.target);
    ASSERT_NE(first.load, nullptr);
    EXPECT_TRUE(first.first_bytes_only);
    cache.sniff(*first.load);
    const UiPageAnswer a = ask(http::verb::head, h.target);
    ASSERT_EQ(a.load, nullptr);
    EXPECT_EQ(a.res.result(), http::status::ok);
    EXPECT_EQ(a.res[http::field::content_length], std::to_string(h.length));
    EXPECT_EQ(a.res[http::field::content_type], h.type);
    EXPECT_EQ(a.file, nullptr);
  }
  EXPECT_FALSE(cache.peek(*big).has_value()) << "a HEAD decompresses nothing";
  EXPECT_FALSE(cache.peek(*wasm).has_value());

  EXPECT_EQ(cache.first_bytes(*big), big_asset().substr(0, kAssetSniffBytes));
  EXPECT_EQ(ask(http::verb::get, "/assets/big.bin").load, big);
  EXPECT_FALSE(ask(http::verb::get, "/assets/big.bin").first_bytes_only);
  ASSERT_NE(cache.load(*big), nullptr);
  const UiPageAnswer first = ask(http::verb::get, "/assets/big.bin");
  const UiPageAnswer second = ask(http::verb::get, "/assets/big.bin");
  ASSERT_NE(first.file, nullptr);
  EXPECT_EQ(first.file.get(), second.file.get()) << "one copy for every answer";
  EXPECT_TRUE(*first.file == big_asset());
  EXPECT_TRUE(first.res.body().empty()) << "the head alone; the bytes follow it";
  EXPECT_EQ(first.res[http::field::content_length], std::to_string(big_asset().size()));
  EXPECT_EQ(cache.load(*big).get(), first.file.get()) << "decompressed once";

  EXPECT_EQ(ask(http::verb::head, "/").load, index) << "a page's length needs its bytes";
  // The corrupt script: decompressed, found corrupt, and then the index
  // page stands in for it as for any path that is no file.
  const AssetEntry* broken = view_->table.find("/assets/app-12345678.js");
  EXPECT_EQ(ask(http::verb::get, "/assets/app-12345678.js").load, broken);
  EXPECT_EQ(cache.load(*broken), nullptr);
  EXPECT_EQ(ask(http::verb::get, "/assets/app-12345678.js").load, index);
  ASSERT_NE(cache.load(*index), nullptr);
  for (const auto method : {http::verb::get, http::verb::head}) {
    const UiPageAnswer page = ask(method, "/assets/app-12345678.js");
    ASSERT_EQ(page.load, nullptr);
    EXPECT_EQ(page.res[http::field::content_type], "text/html");
    EXPECT_NE(page.res.body().find("/__quarnel_shell.js"), std::string::npos);
    EXPECT_EQ(page.res[kCspHeader], content_security_policy(view_->table.script_hashes_for("/index.html")));
  }
}

// Many readers of the largest file at once: some ask and leave at once,
// some ask with HEAD, some read it all; each reader that stays gets it
// whole, and the page answers all along.
TEST_F(UiHostTest, ReadersOfALargeFileThatLeaveOrStayLeaveThePageServed) {
  build(true);
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(host_->port()) + "\r\n";
  std::vector<common::UniqueFd> gone;
  for (int i = 0; i < 32; ++i) {
    gone.push_back(connect_from("127.0.0.1", host_->port()));
    ASSERT_TRUE(send_all(gone.back().get(), "GET /assets/big.bin HTTP/1.1\r\n" + host + "\r\n"));
  }
  gone.clear();  // closed before a byte of the answer came
  std::vector<std::thread> readers;
  std::vector<Reply> got(6);
  for (std::size_t i = 0; i < got.size(); ++i)
    readers.emplace_back([&, i] {
      got[i] = request(host_->port(), i % 2 == 0 ? "GET" : "HEAD", "/assets/big.bin",
                       {{"Host", "127.0.0.1:" + std::to_string(host_->port())}});
    });
  for (int round = 0; round < 3; ++round)
    EXPECT_EQ(request(host_->port(), "GET", "/", {{"Host", "127.0.0.1:" + std::to_string(host_->port())}}).status, 200);
  for (auto& t : readers) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status, 200);
    EXPECT_EQ(got[i].headers["content-length"], std::to_string(big_asset().size()));
    if (i % 2 == 0) {
      EXPECT_TRUE(got[i].body == big_asset()) << "arrives whole: " << got[i].body.size();
    } else {
      EXPECT_TRUE(got[i].body.empty());
    }
  }
}

// A crowd of 112 connections that send a byte and hold, each reconnecting
// as soon as it is closed, keeps the host full and churning: the page's
// requests, each sent at once on a new connection, are answered all the
// same (a connection that has not had a moment to send its head never
// gives way to the churn), the page loads and event streams alike.
TEST_F(UiHostTest, ANewConnectionHasItsMomentUnderAChurnOfReconnectingClients) {
  start();
  monitors::testing::IdleCrowd crowd(host_->port(), 0, 112);
  const auto until = std::chrono::steady_clock::now() + 60s;  // only against a hang
  while (crowd.closed_by_server() < 200 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_GE(crowd.closed_by_server(), 200u) << "112 clients overfill 64 places: they churn";
  const auto headers = own();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const Reply page = request(host_->port(), "GET", "/", {{"Host", "127.0.0.1:" + std::to_string(host_->port())}});
    EXPECT_EQ(page.status, 200);
    if (i % 3 != 0) continue;  // four streams, as many as the host keeps open
    auto events = connect_to(host_->port());
    events.send_head("GET", "/__events", testing::HttpFields(headers.begin(), headers.end()));
    char head[32] = {};
    pollfd pfd{events.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 60'000), 1);
    ASSERT_GT(::recv(events.fd(), head, sizeof head - 1, 0), 0) << "closed with no answer";
    EXPECT_TRUE(std::string_view(head).starts_with("HTTP/1.1 200 ")) << head;
  }
}

// Clients that send a request and go at once leave the host full of
// requests being served, which never give way: once gone, their places are
// freed for the page's next request instead of it being turned away.
TEST_F(UiHostTest, RequestsWhoseClientsHaveGoneHoldNoPlace) {
  UiHostOptions options;
  options.max_connections = 4;
  start(options);
  const auto headers = own({{"Quarnel-Command", "slow_command"}, {"Content-Length", "2"}});
  std::string call = "POST /__ipc HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) call += k + ": " + v + "\r\n";
  call += "\r\n{}";
  {
    std::vector<common::UniqueFd> gone;
    for (int i = 0; i < 4; ++i) {
      gone.push_back(connect_from("127.0.0.1", host_->port()));
      ASSERT_TRUE(send_all(gone.back().get(), call));
    }
  }
  for (int round = 0; round < 3; ++round)
    EXPECT_EQ(request(host_->port(), "GET", "/", {{"Host", "127.0.0.1:" + std::to_string(host_->port())}}).status, 200)
        << round;
}

// A synchronous command that takes seconds runs off the thread that serves:
// the page's files, its event stream and other calls answer while it runs.
TEST_F(UiHostTest, ASlowCommandHoldsNeitherThePageNorTheEvents) {
  start();
  std::atomic<bool> slow_answered{false};
  std::jthread slow([&] {
    EXPECT_EQ(ipc("slow_command", own()).body, "\"slow\"");
    slow_answered = true;
  });
  // On an early return too, the command is let go before its caller is joined.
  const auto release = [this] { release_slow_commands(); };
  struct LetGo {
    const decltype(release)& act;
    ~LetGo() { act(); }
  } let_go{release};
  ASSERT_TRUE(common::testing::eventually([&] { return slow_started_.load() == 1; })) << "the command is under way";
  EXPECT_EQ(request(host_->port(), "GET", "/", {{"Host", "127.0.0.1:" + std::to_string(host_->port())}}).status, 200);
  auto events = open_events();
  ASSERT_TRUE(hub_.emit("engine-mode", "\"during\"").has_value());
  std::string text;
  char chunk[4096];
  while (text.find("data: \"during\"") == std::string::npos) {
    pollfd pfd{events.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 60'000), 1) << text;  // the command is held: only a hang guard
    const ssize_t n = ::recv(events.fd(), chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0);
    text.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(ipc("get_rules", own()).body, R"([{"id":"r1"}])");
  EXPECT_FALSE(slow_answered) << "all of it came while the command was held";
  release_slow_commands();
  slow.join();
  EXPECT_TRUE(slow_answered);
}

// The address file is never written through a linked application folder:
// the host serves all the same, and the folder the link points to stays
// empty.
TEST_F(UiHostTest, TheAddressFileIsNotWrittenThroughALinkedFolder) {
  std::filesystem::create_directories(scratch_ / "roaming" / "elsewhere");
  std::filesystem::create_directory_symlink(scratch_ / "roaming" / "elsewhere", scratch_ / "roaming" / "app");
  auto host = UiHost::start(
      context_, hub_, [](std::string_view, std::string_view, commands::CommandReply) { return false; },
      UiHostOptions{.secret_file = scratch_ / "roaming" / "app" / "ui-host.url"});
  ASSERT_TRUE(host.has_value()) << host.error().full_text();
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "roaming" / "elsewhere" / "ui-host.url"));
  EXPECT_EQ(request((*host)->port(), "GET", "/", {{"Host", "127.0.0.1:" + std::to_string((*host)->port())}}).status, 200);
}

TEST(EventStreamQueue, DropsTheOldestPacketEventFirstAndKeepsOrder) {
  EventStreamQueue q(4);
  for (const auto& [name, payload] : std::vector<std::pair<std::string, std::string>>{
           {"engine-mode", "1"}, {"packet-event", "2"}, {"detection", "3"}, {"packet-event", "4"},
           {"packet-event", "5"},  // drops 2
           {"rules-changed", "6"},  // drops 4
           {"packet-event", "7"},   // drops 5
           {"anomaly", "8"},        // drops 7
           {"intel-match", "9"},    // no packet event left: drops the oldest (1)
       })
    q.push(UiEvent{name, payload});
  std::string order;
  for (const auto& e : q.take_all()) order += e.payload;
  EXPECT_EQ(order, "3689");
  EXPECT_EQ(q.dropped(), 5u);

  // The window's bounded batches: the oldest first, the rest left in order.
  for (const char* p : {"a", "b", "c"}) q.push(UiEvent{"packet-event", p});
  const auto batches = [&](std::size_t max) {
    std::string out;
    for (const auto& e : q.take_front(max)) out += e.payload;
    return out;
  };
  EXPECT_EQ(batches(2), "ab");
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(batches(2), "c");
  EXPECT_EQ(batches(2), "");
  EXPECT_EQ(q.dropped(), 5u);
}

TEST_F(UiHostTest, ASlowReaderLosesOldPacketEventsNeverOrder) {
  UiHostOptions options;
  options.stream_queue = 16;
  start(options);
  // A small receive buffer: the host's writes stall soon when nobody reads.
  auto s = open_events(4096);
  ASSERT_EQ(host_->open_streams(), 1u);
  const auto until = std::chrono::steady_clock::now() + 20s;

  const std::string big(32 * 1024, 'x');
  int seq = 0;
  int detections = 0;
  while (host_->dropped_events() == 0 && std::chrono::steady_clock::now() < until) {
    if (seq % 25 == 0) {
      ++detections;
      ASSERT_TRUE(hub_.emit("detection", "{\"seq\":" + std::to_string(seq++) + "}").has_value());
    }
    ASSERT_TRUE(hub_.emit("packet-event", "{\"seq\":" + std::to_string(seq++) + ",\"pad\":\"" + big + "\"}").has_value());
    // The hub itself holds 64: give the host's thread room to move them.
    while (hub_.size() > 32 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(host_->dropped_events(), 0u);
  ASSERT_TRUE(hub_.emit("engine-mode", "\"end\"").has_value());

  // Now read it all: every detection and the end arrive, in order.
  std::string text;
  std::vector<int> seen;
  int seen_detections = 0;
  bool ended = false;
  bool past_head = false;
  std::uint64_t lost_reported = 0;
  const std::string lost_head = "event: " + std::string(kUiStreamDroppedEvent) + "\ndata: {\"dropped\":";
  char chunk[65536];
  while ((!ended || lost_reported != host_->dropped_events()) && std::chrono::steady_clock::now() < until + 20s) {
    pollfd pfd{s.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 10'000), 1) << "the stream stalled";
    const ssize_t n = ::recv(s.fd(), chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0);
    text.append(chunk, static_cast<std::size_t>(n));
    if (!past_head) {
      const auto head_end = text.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text.substr(0, head_end);
      EXPECT_NE(text.find("Content-Type: text/event-stream\r\n"), std::string::npos);
      text.erase(0, head_end + 4);
      past_head = true;
    }
    for (auto end = text.find("\n\n"); end != std::string::npos; end = text.find("\n\n")) {
      const std::string block = text.substr(0, end);
      text.erase(0, end + 2);
      if (block.find("event: engine-mode\ndata: \"end\"") != std::string::npos) ended = true;
      if (block.starts_with("event: detection")) ++seen_detections;
      if (block.starts_with(lost_head)) {
        lost_reported = std::stoull(block.substr(lost_head.size()));
        continue;
      }
      const auto at = block.find("{\"seq\":");
      if (at != std::string::npos) seen.push_back(std::stoi(block.substr(at + 7)));
    }
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(seen_detections, detections);
  EXPECT_TRUE(std::ranges::is_sorted(seen)) << "events keep their order";
  EXPECT_LT(static_cast<int>(seen.size()), seq) << "some packet events were dropped";
  // Every event is either seen or counted to the stream as lost.
  EXPECT_EQ(lost_reported, host_->dropped_events());
  EXPECT_EQ(seen.size() + lost_reported, static_cast<std::size_t>(seq));
}

}  // namespace
}  // namespace quarnel::shell::ui_host_test
