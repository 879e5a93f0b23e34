#include "control/control_pipe_server.h"
#include "control/control_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "control/tests/fake_control_state.h"
#include "core/enforcer_state.h"
#include "interception/capture_metrics.h"
#include "os/paths.h"
#include "state/app_rule_json.h"
#include "state/sorted_json.h"
#include "state/status_records.h"
#include "wire/control_frame.h"

namespace quarnel::control {
namespace {

using namespace std::chrono_literals;
using common::testing::LogCapture;
using common::testing::ScratchDir;
using testing::FakeState;

// A client of the pipe that speaks raw frames, so tests see the exact bytes.
class Client {
 public:
  explicit Client(os::PipeStream stream) : stream_(std::move(stream)) {}

  void send(std::string_view payload) { ASSERT_TRUE(wire::write_frame(stream_, payload, 1 << 20).has_value()); }
  // For a frame the server may refuse before it has all been sent: the rest
  // of the write can then fail.
  void send_unchecked(std::string_view payload) { (void)wire::write_frame(stream_, payload, 1 << 20); }
  // The next frame's payload; none when the server closed the pipe.
  std::optional<std::string> receive() {
    auto frame = wire::read_frame(stream_, wire::max_reply_payload);
    if (!frame) return std::nullopt;
    return *frame;
  }
  std::string exchange(std::string_view payload) {
    send(payload);
    return receive().value_or("<closed>");
  }
  void handshake() { ASSERT_EQ(exchange(R"({"cmd":"handshake","proto":1})"), kAck); }
  os::PipeStream& stream() { return stream_; }

  static constexpr std::string_view kAck = R"({"kind":"handshake_ack","proto":1,"app_version":"1.0.3"})";

 private:
  os::PipeStream stream_;
};

using common::testing::eventually;

class ControlPipeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    open_gate();
    if (server) server->stop();
  }

  enum class Time {
    // The server's waits block until the test ends: the watchdog never runs
    // a pass on its own and tests run passes themselves.
    gated,
    // Each wait advances the manual clock by the time asked for and takes a
    // hundredth of it in real time.
    scaled,
  };

  // Starts a server in the scratch pipe directory.
  void start(os::PeerPolicy policy = [](const os::PeerCredentials&) { return true; }, Time time = Time::gated) {
    ControlPipeOptions options;
    options.socket_path = socket_path;
    options.peer_policy = std::move(policy);
    options.socket_group_set = true;
    options.clock = clock;
    if (time == Time::scaled) {
      options.sleep = [c = clock](std::chrono::nanoseconds d) {
        c->advance(d);
        std::this_thread::sleep_for(d / 100);
      };
    } else {
      options.sleep = [this](std::chrono::nanoseconds) {
        std::unique_lock lock(gate_mu);
        gate_cv.wait(lock, [&] { return gate_open; });
      };
    }
    server = std::make_unique<ControlPipeServer>(fake, std::move(options));
    server->start();
  }
  void start_scaled() {
    start([](const os::PeerCredentials&) { return true; }, Time::scaled);
  }
  void open_gate() {
    std::lock_guard lock(gate_mu);
    gate_open = true;
    gate_cv.notify_all();
  }

  Client connect() {
    for (int i = 0; i < 2000; ++i) {
      auto stream = os::connect_pipe(socket_path);
      if (stream) return Client(std::move(*stream));
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "server never listened";
    return Client(os::PipeStream(common::UniqueFd()));
  }

  ScratchDir dir;
  std::filesystem::path socket_path = dir / "quarnel-control";
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::shared_ptr<FakeState> fake = std::make_shared<FakeState>();
  std::unique_ptr<ControlPipeServer> server;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
};

TEST_F(ControlPipeTest, HandshakeThenStatusRulesStatsAndIntel) {
  LogCapture logs;
  {
    std::lock_guard lock(fake->mu);
    fake->status.rules_count = 1;
    fake->status.pipe_frames = 12;
    state::AppUserRule rule;
    rule.id = "r1";
    rule.name = "Block telemetry";
    rule.rule_type = "block";
    rule.domain = "telemetry.example";
    rule.active = true;
    rule.priority = 10;
    fake->rules = {rule};
    fake->stats.packets_total = 99;
    fake->stats.capture_mode = "monitor-only";
    fake->intel = {1'700'000'000'000, 321};
    // The running engine's counters, each its own value so a field read
    // from the wrong counter shows.
    fake->metrics = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  }
  const auto base = fake->metrics;
  start();
  Client c = connect();
  c.handshake();

  const std::string status = c.exchange(R"({"cmd":"status"})");
  const std::string expected_metrics = fmt::format(
      R"({{"accepted":{},"dropped":{},"ext_header_dropped":{},"fragments_forwarded":{},"latency_us_ewma":{},)"
      R"("oversized_skipped":{},"passed_unevaluated":{},"received":{},"reinject_failed":{},"rst_injected":{}}})",
      base.accepted, base.dropped, base.ext_header_dropped, base.fragments_forwarded, base.latency_us_ewma,
      base.oversized_skipped, base.passed_unevaluated, base.received, base.reinject_failed, base.rst_injected);
  EXPECT_EQ(status, R"({"kind":"ok","data":{"conservation":null,"data_source":"pipe","engine_running":true,)"
                    R"("last_heartbeat_ms":0,"metrics":)" +
                        expected_metrics +
                        R"(,"narration":"absent","pipe_connected":false,"pipe_dropped":0,"pipe_frames":12,)"
                        R"("rules_count":1}})");

  const std::string rules_text = state::sorted_json_text(fake->rules);
  EXPECT_EQ(c.exchange(R"({"cmd":"rules"})"), R"({"kind":"ok","data":)" + rules_text + "}");
  EXPECT_TRUE(rules_text.starts_with("[{\"")) << rules_text;
  EXPECT_EQ(c.exchange(R"({"cmd":"stats"})"),
            R"({"kind":"ok","data":{"allowed_total":0,"blocked_total":0,"blocklist_entries":0,)"
            R"("capture_mode":"monitor-only","dns_proxy_ok":false,"flows_active":0,"log_buffer_cap":50000,)"
            R"("log_buffer_len":0,"packets_total":99}})");
  EXPECT_EQ(c.exchange(R"({"cmd":"intel"})"),
            R"({"kind":"ok","data":{"entry_count":321,"last_updated":1700000000000}})");
  EXPECT_EQ(logs.count("[control-pipe] info: server starting on the quarnel-control pipe (read-only, proto 1)"), 1u);
}

TEST_F(ControlPipeTest, StatusCarriesConservationNarrationAndTheFirstConnectionIsNumberOne) {
  start();
  Client c = connect();
  c.handshake();
  {
    std::lock_guard lock(fake->mu);
    fake->conservation = core::ConservationSnapshot{40, 37, 3, 1'700'000'000'555};
  }
  fake->narration.store(2);
  auto reply = nlohmann::json::parse(c.exchange(R"({"cmd":"status"})"));
  EXPECT_EQ(reply["data"]["conservation"].dump(),
            R"({"os_flows":40,"sampled_at_ms":1700000000555,"seen":37,"unseen_flows":3})");
  EXPECT_EQ(reply["data"]["narration"], "recovering");
  fake->narration.store(1);
  EXPECT_EQ(nlohmann::json::parse(c.exchange(R"({"cmd":"status"})"))["data"]["narration"], "live");
  fake->pipe_client = true;
  EXPECT_TRUE(nlohmann::json::parse(c.exchange(R"({"cmd":"status"})"))["data"]["narration"].is_null());
  fake->narration.store(0);

  // Connection 1 is this client's: touching it keeps it alive past the limit.
  clock->advance(29s);
  server->touch_session(1);
  clock->advance(29s);
  LogCapture logs;
  server->stall_watchdog_pass();
  EXPECT_TRUE(logs.matching("[control-pipe] info: canceled").empty());
}

TEST_F(ControlPipeTest, SerializeFailureIsAnErrAndTheSessionGoesOn) {
  fake->fail_stats = true;
  fake->fail_status = true;
  start();
  Client c = connect();
  c.handshake();
  EXPECT_EQ(c.exchange(R"({"cmd":"stats"})"), R"({"kind":"err","message":"serialize: invalid UTF-8 in capture_mode"})");
  EXPECT_EQ(c.exchange(R"({"cmd":"status"})"), R"({"kind":"err","message":"serialize: status record unavailable"})");
  EXPECT_EQ(c.exchange(R"({"cmd":"intel"})"), R"({"kind":"ok","data":{"entry_count":0,"last_updated":0}})");
}

TEST_F(ControlPipeTest, AReplyOverTheFrameCapIsAnErrWithALogLineAndTheSessionGoesOn) {
  {
    // Rules the validator would refuse, as a hand-edited store could hold:
    // together past the 8 MiB a reply frame may carry.
    std::lock_guard lock(fake->mu);
    for (int i = 0; i < 3; ++i) {
      state::AppUserRule rule;
      rule.id = "big-" + std::to_string(i);
      rule.name.assign(3 << 20, 'n');
      rule.rule_type = "Allow";
      fake->rules.push_back(std::move(rule));
    }
  }
  LogCapture logs;
  start();
  Client c = connect();
  c.handshake();
  // Asked again (a watch), the answer repeats but the log line does not.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(c.exchange(R"({"cmd":"rules"})"),
              R"({"kind":"err","message":"reply exceeds the 8388608-byte frame limit"})");
  EXPECT_EQ(logs.count("[control-pipe] warn: reply to \"rules\" exceeds the 8388608-byte frame limit; answered with "
                       "an error"),
            1u);
  EXPECT_EQ(c.exchange(R"({"cmd":"intel"})"), R"({"kind":"ok","data":{"entry_count":0,"last_updated":0}})");
  // Just under the cap still goes out whole.
  {
    std::lock_guard lock(fake->mu);
    fake->rules.resize(2);
  }
  const std::string reply = c.exchange(R"({"cmd":"rules"})");
  EXPECT_TRUE(reply.starts_with(R"({"kind":"ok","data":[)")) << reply.substr(0, 80);
}

TEST_F(ControlPipeTest, SixteenTricklingClientsAreEndedAtTheSessionBoundAndAGoodClientIsServed) {
  start();
  LogCapture logs;
  std::vector<Client> slow;
  for (std::size_t i = 0; i < kMaxWorkers; ++i) {
    slow.push_back(connect());
    slow.back().handshake();
  }
  // Each slow client completes an exchange every 15 s of the server's time,
  // a byte at a time: the stall limit never fires (the server touches a
  // session just after its reply, so a touch may land after the next step:
  // two steps are still within 30 s).
  const std::string request = R"({"cmd":"intel"})";
  std::string frame(4, '\0');
  frame[0] = static_cast<char>(request.size());
  frame += request;
  const auto trickle = [&](Client& c, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) ASSERT_EQ(c.stream().write_some(frame.data() + i, 1).value_or(0), 1u);
  };
  for (int round = 0; round < 4; ++round) {
    for (auto& c : slow) trickle(c, 0, 3);
    clock->advance(15s);
    server->stall_watchdog_pass();
    for (auto& c : slow) {
      trickle(c, 3, frame.size());
      ASSERT_EQ(c.receive(), R"({"kind":"ok","data":{"entry_count":0,"last_updated":0}})") << "round " << round;
    }
  }
  EXPECT_TRUE(logs.matching("[control-pipe] info: ended").empty()) << "60 s exactly is within the bound";
  EXPECT_TRUE(logs.matching("[control-pipe] info: canceled").empty());
  Client turned_away = connect();
  EXPECT_EQ(turned_away.receive(), R"({"kind":"err","message":"server busy; retry"})");

  // Half-way through their next requests, past the bound: every slow client
  // is ended and its slot freed.
  for (auto& c : slow) trickle(c, 0, 3);
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] {
    server->stall_watchdog_pass();
    return logs.matching("[control-pipe] info: ended connection ").size() == kMaxWorkers;
  }));
  for (auto& c : slow) EXPECT_EQ(c.receive(), std::nullopt);
  EXPECT_EQ(logs.count("[control-pipe] info: ended connection 1 (session longer than 60s)"), 1u);
  ASSERT_TRUE(eventually([&] { return server->active_workers() == 0; }));
  Client good = connect();
  good.handshake();
  EXPECT_EQ(good.exchange(R"({"cmd":"intel"})"), R"({"kind":"ok","data":{"entry_count":0,"last_updated":0}})");
}

TEST_F(ControlPipeTest, FirstFrameMustBeAHandshake) {
  start();
  const std::string kExpected = R"({"kind":"err","message":"expected handshake as the first frame"})";
  const std::vector<std::string> first_frames = {
      R"({"cmd":"status"})",
      R"({"cmd":"write","auth":null,"seq":1,"nonce":"n","op":{"op":"rule_delete","id":"x"}})",
      "{not json",
      "",
  };
  for (const auto& frame : first_frames) {
    Client c = connect();
    EXPECT_EQ(c.exchange(frame), kExpected) << frame;
    EXPECT_EQ(c.receive(), std::nullopt) << "the pipe closes after the refusal";
  }
  // A first frame above 65,536 bytes is refused unread.
  Client big = connect();
  big.send_unchecked(std::string(65'537, ' '));
  EXPECT_EQ(big.receive(), kExpected);
  EXPECT_EQ(big.receive(), std::nullopt);
}

TEST_F(ControlPipeTest, UnsupportedProtoIsRefused) {
  start();
  for (std::uint32_t proto : {0u, 2u, 4294967295u}) {
    Client c = connect();
    EXPECT_EQ(c.exchange(fmt::format(R"({{"cmd":"handshake","proto":{}}})", proto)),
              fmt::format(R"({{"kind":"err","message":"unsupported proto {}; server speaks 1"}})", proto));
    EXPECT_EQ(c.receive(), std::nullopt);
  }
}

TEST_F(ControlPipeTest, WriteVerbsAndASecondHandshakeAreRefusedAndTheSessionGoesOn) {
  start();
  Client c = connect();
  c.handshake();
  EXPECT_EQ(c.exchange(R"({"cmd":"write","auth":{"k":1},"seq":7,"nonce":"abc",)"
                       R"("op":{"op":"rule_set_active","id":"r1","active":false}})"),
            R"({"kind":"err","message":"write verbs require the proto:2 authenticated write API (v1.1); )"
            R"x(this server is read-only (proto:1)"})x");
  EXPECT_EQ(c.exchange(R"({"cmd":"handshake","proto":1})"), R"({"kind":"err","message":"already handshaked"})");
  EXPECT_EQ(c.exchange(R"({"cmd":"intel"})"), R"({"kind":"ok","data":{"entry_count":0,"last_updated":0}})");
}

TEST_F(ControlPipeTest, MalformedRequestAfterTheHandshakeClosesSilently) {
  start();
  for (std::string_view bad : {R"({"cmd":"reboot"})", "[", R"({"cmd":"status","cmd":"rules"})"}) {
    Client c = connect();
    c.handshake();
    c.send(bad);
    EXPECT_EQ(c.receive(), std::nullopt) << bad;
  }
}

TEST_F(ControlPipeTest, RequestBudgetEndsTheSessionAfterTheTenThousandthReply) {
  start();
  Client c = connect();
  c.handshake();
  for (std::uint64_t i = 1; i < kRequestBudget; ++i) {
    // Err replies count as well.
    const std::string_view request = i % 1000 == 0 ? R"({"cmd":"handshake","proto":1})" : R"({"cmd":"intel"})";
    c.send(request);
    auto reply = c.receive();
    ASSERT_TRUE(reply.has_value()) << "closed after " << i;
  }
  EXPECT_EQ(c.exchange(R"({"cmd":"intel"})"), R"({"kind":"ok","data":{"entry_count":0,"last_updated":0}})");
  EXPECT_EQ(c.receive(), R"({"kind":"err","message":"request budget reached; reconnect"})");
  EXPECT_EQ(c.receive(), std::nullopt);
}

TEST_F(ControlPipeTest, SeventeenthClientIsTurnedAway) {
  start();
  std::vector<Client> clients;
  for (std::size_t i = 0; i < kMaxWorkers; ++i) {
    clients.push_back(connect());
    clients.back().handshake();
  }
  EXPECT_EQ(server->active_workers(), kMaxWorkers);
  Client extra = connect();
  EXPECT_EQ(extra.receive(), R"({"kind":"err","message":"server busy; retry"})");
  EXPECT_EQ(extra.receive(), std::nullopt) << "exactly one frame, then the close";

  // A freed slot serves the next client.
  clients.front().stream().shutdown();
  ASSERT_TRUE(eventually([&] { return server->active_workers() < kMaxWorkers; }));
  Client next = connect();
  next.handshake();
  EXPECT_EQ(clients.back().exchange(R"({"cmd":"intel"})"), R"({"kind":"ok","data":{"entry_count":0,"last_updated":0}})");
}

TEST_F(ControlPipeTest, IdleClientIsCancelledOnTheScaledClock) {
  LogCapture logs;
  start_scaled();
  Client idle = connect();
  // Nothing is sent: after 30 s of the server's time the watchdog cancels the
  // read, and the refusal of a missing handshake follows.
  EXPECT_EQ(idle.receive(), R"({"kind":"err","message":"expected handshake as the first frame"})");
  EXPECT_EQ(idle.receive(), std::nullopt);
  EXPECT_EQ(logs.count("[control-pipe] info: canceled stalled connection 1 (no completed exchange in 30s)"), 1u);

  // A client idle after a reply sees the pipe close without a further frame.
  Client later = connect();
  later.handshake();
  EXPECT_EQ(later.receive(), std::nullopt);
  EXPECT_EQ(logs.count("[control-pipe] info: canceled stalled connection 2 (no completed exchange in 30s)"), 1u);
}

TEST_F(ControlPipeTest, WatchdogCancelsOnlyPastTheLimit) {
  start();
  Client c = connect();
  c.handshake();
  LogCapture logs;
  clock->advance(30s);  // exactly the limit: not yet
  server->stall_watchdog_pass();
  EXPECT_TRUE(logs.matching("[control-pipe] info: canceled").empty());
  EXPECT_EQ(c.exchange(R"({"cmd":"intel"})"), R"({"kind":"ok","data":{"entry_count":0,"last_updated":0}})");
  clock->advance(30s + 1ns);
  // The worker may be between its reply and its next read: passes repeat, as
  // the watchdog's do, until the read is cancelled.
  ASSERT_TRUE(eventually([&] {
    server->stall_watchdog_pass();
    return !logs.matching("[control-pipe] info: canceled stalled connection 1 ").empty();
  }));
  EXPECT_EQ(c.receive(), std::nullopt);
  // A clock that went back counts as no time elapsed.
  Client d = connect();
  d.handshake();
  clock->advance(-1h);
  server->stall_watchdog_pass();
  EXPECT_EQ(d.exchange(R"({"cmd":"intel"})"), R"({"kind":"ok","data":{"entry_count":0,"last_updated":0}})");
}

TEST_F(ControlPipeTest, PeerThatIsNotAnAdministratorIsRefused) {
  LogCapture logs;
  const uid_t me = ::getuid();
  start([me](const os::PeerCredentials& peer) { return peer.uid != me; });
  Client c = connect();
  c.send_unchecked(R"({"cmd":"handshake","proto":1})");  // the server may have closed already
  EXPECT_EQ(c.receive(), std::nullopt) << "no frame at all";
  EXPECT_EQ(logs.count(fmt::format("[control-pipe] warn: refused a client of the quarnel-control pipe: uid {} gid {} "
                                   "is not an administrator",
                                   me, ::getgid())),
            1u);
  EXPECT_EQ(server->active_workers(), 0u);
}

TEST_F(ControlPipeTest, NameOwnedByAnotherProcessIsRetriedWithoutServing) {
  LogCapture logs;
  auto owner = os::PipeListener::bind(socket_path);
  ASSERT_TRUE(owner.has_value());
  start_scaled();
  const std::string warning =
      "[control-pipe] warn: CreateNamedPipeW(FIRST_PIPE_INSTANCE) failed — the quarnel-control name may be owned by "
      "another process (retrying; not downgrading FIRST_PIPE_INSTANCE)";
  ASSERT_TRUE(eventually([&] { return logs.count(warning) >= 2; })) << "the warning repeats every retry";
  owner = std::unexpected(os::PipeBindFailure{});  // the other owner goes away
  Client c = connect();
  c.handshake();
}

TEST(ControlPipeStart, StartsTheWayTheDesktopDoesAndProbesTheEngineService) {
  ScratchDir dir;
  common::testing::ScopedEnv env;
  env.set("QUARNEL_PIPE_DIR", dir.path().string());
  // Root passes the default policy; another user needs its group configured.
  env.set("QUARNEL_ADMIN_GROUP", ::geteuid() == 0 ? std::nullopt : std::optional(std::to_string(::getgid())));
  EXPECT_EQ(probe_engine_service(), EngineServiceProbe::absent);

  auto server = spawn_control_pipe_server(std::make_shared<FakeState>());
  std::optional<os::PipeStream> stream;
  for (int i = 0; i < 2000 && !stream; ++i) {
    auto s = os::connect_pipe(os::pipe_path("control"));
    if (s) stream.emplace(std::move(*s));
    else std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(stream.has_value());
  Client c(std::move(*stream));
  c.handshake();
  EXPECT_EQ(c.exchange(R"({"cmd":"rules"})"), R"({"kind":"ok","data":[]})");

  // An engine service that owns its pipe is reachable (the service is root;
  // run unprivileged, this test's own user stands in for it).
  auto engine = os::PipeListener::bind(os::pipe_path("engine"));
  ASSERT_TRUE(engine.has_value());
  const os::PeerPolicy service = [](const os::PeerCredentials& p) { return p.uid == ::geteuid(); };
  EXPECT_EQ(probe_engine_service(::geteuid() == 0 ? os::PeerPolicy(is_engine_service_peer) : service),
            EngineServiceProbe::reachable);
  server->stop();
}

TEST(ControlPipeStart, ServicePresenceTexts) {
  EXPECT_EQ(format_service_presence(ServicePresence::reachable), "live (pipe opened)");
  EXPECT_EQ(format_service_presence(ServicePresence::present_unreachable),
            "PRESENT but not reachable from this process (admin-only DACL — not elevated)");
  EXPECT_EQ(format_service_presence(ServicePresence::absent), "absent (no pipe by that name)");
}

TEST(ControlPipeStart, AnEnginePipeServedByAnotherUserIsNotTheService) {
  EXPECT_TRUE(is_engine_service_peer(os::PeerCredentials{.pid = 1, .uid = 0, .gid = 0, .groups = {}}));
  EXPECT_FALSE(is_engine_service_peer(os::PeerCredentials{.pid = 1, .uid = 1000, .gid = 0, .groups = {}}));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a squatter as another user";
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  common::testing::ScopedEnv env;
  env.set("QUARNEL_PIPE_DIR", dir.path().string());
  // An unprivileged process takes the engine pipe's name first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    os::PipeListenerOptions open_to_all;
    auto listener = os::PipeListener::bind(os::pipe_path("engine"), open_to_all);
    if (!listener) ::_exit(91);
    (void)::chmod(os::pipe_path("engine").c_str(), 0666);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(92);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool bound = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);

  LogCapture logs;
  const auto presence = probe_engine_service();
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
  ASSERT_TRUE(bound);
  EXPECT_EQ(presence, EngineServiceProbe::absent);
  const auto warned = logs.matching("[setup] warn: \\\\.\\pipe\\quarnel-engine is served by uid 65534 (pid ");
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(warned[0].ends_with(std::to_string(squatter) + "), not by the engine service — ignoring it"));
}

}  // namespace
}  // namespace quarnel::control
