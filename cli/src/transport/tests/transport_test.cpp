#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <atomic>
#include <vector>

#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "transport/pipe_transport.h"
#include "transport/tests/fake_engine_service.h"
#include "transport/tests/fake_pipe_server.h"

namespace quarnel::transport {
namespace {

using testing::answering;
using testing::FakePipeServer;
using testing::next_request;
using testing::reply;
using testing::reply_raw;
using wire::ServerMsg;
namespace server = wire::server;

// Every test gets its own pipe directory.
class PipeTransport : public ::testing::Test {
 protected:
  PipeTransport() { env_.set("QUARNEL_PIPE_DIR", dir_.path().string()); }
  common::testing::ScratchDir dir_;
  common::testing::ScopedEnv env_;
};

TEST_F(PipeTransport, QueryOutcomes) {
  using Session = FakePipeServer::Session;
  struct Case {
    const char* name;
    Session session;
    std::variant<nlohmann::json, std::string> expected;  // data, or the CliError text (code 1)
  };
  const auto handshake_then = [](std::function<void(os::PipeStream&)> after) -> Session {
    return [after](os::PipeStream& s) {
      if (!next_request(s)) return;
      reply(s, server::HandshakeAck{1, "1.0.3"});
      if (!next_request(s)) return;
      after(s);
    };
  };
  const auto handshake_reply = [](ServerMsg msg) -> Session {
    return [msg](os::PipeStream& s) {
      if (next_request(s)) reply(s, msg);
    };
  };
  const Case cases[] = {
      {"ok data", answering(server::Ok{nlohmann::json{{"engine_running", true}}}),
       nlohmann::json{{"engine_running", true}}},
      {"ok null", answering(server::Ok{nullptr}), nlohmann::json(nullptr)},
      {"err reply is the message itself", answering(server::Err{"no engine attached"}), std::string("no engine attached")},
      {"proto mismatch", handshake_reply(server::HandshakeAck{2, "9"}),
       std::string("protocol mismatch: server proto 2, CLI proto 1 — upgrade the older component")},
      {"write ack to handshake", handshake_reply(server::WriteHandshakeAck{2, "t"}),
       std::string("unexpected write-handshake reply to a proto:1 handshake")},
      {"ok to handshake", handshake_reply(server::Ok{1}), std::string("unexpected reply to handshake")},
      {"handshake refused", handshake_reply(server::Err{"expected handshake as the first frame"}),
       std::string("handshake rejected: expected handshake as the first frame")},
      {"closed before handshake reply", [](os::PipeStream& s) { (void)next_request(s); },
       std::string("server closed during handshake")},
      {"closed after handshake", handshake_then([](os::PipeStream&) {}), std::string("server closed without responding")},
      {"handshake ack to query", handshake_then([](os::PipeStream& s) { reply(s, server::HandshakeAck{1, "x"}); }),
       std::string("unexpected handshake reply to a query")},
      {"write ack to query", handshake_then([](os::PipeStream& s) { reply(s, server::WriteHandshakeAck{2, "x"}); }),
       std::string("unexpected write-handshake reply to a query")},
      {"frame one byte over the limit",
       handshake_then([](os::PipeStream& s) { reply_raw(s, "", 8'388'609); }),
       std::string("response failed: inbound frame too large")},
      {"frame cut short", handshake_then([](os::PipeStream& s) { reply_raw(s, "{\"kind\"", 300); }),
       std::string("response failed: failed to fill whole buffer")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePipeServer server(control_role, c.session);
    auto got = query_control_pipe(wire::client::Status{});
    if (auto* data = std::get_if<nlohmann::json>(&c.expected)) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *data);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), CliError(std::get<std::string>(c.expected), 1));
    }
  }
}

// A server that accepts and then stays silent holds the client no longer
// than the reply limit, at whichever step it goes quiet.
TEST_F(PipeTransport, ASilentServerTimesOut) {
  std::atomic<bool> release{false};
  const auto hold = [&release] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  struct Case {
    const char* name;
    FakePipeServer::Session session;
    std::string prefix;
  };
  const Case cases[] = {
      {"silent at the handshake", [&](os::PipeStream& s) { (void)next_request(s); hold(); }, "handshake read failed: "},
      {"silent at the reply",
       [&](os::PipeStream& s) {
         if (!next_request(s)) return;
         reply(s, server::HandshakeAck{1, "1.0.3"});
         (void)next_request(s);
         hold();
       },
       "response failed: "},
      {"half a frame, then silence",
       [&](os::PipeStream& s) {
         if (!next_request(s)) return;
         reply(s, server::HandshakeAck{1, "1.0.3"});
         (void)next_request(s);
         reply_raw(s, "{\"kind\"", 300);
         hold();
       },
       "response failed: "},
  };
  BusyRetry quick;
  quick.reply_wait = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release = false;
    FakePipeServer server(control_role, c.session);
    auto got = query_control_pipe(wire::client::Status{}, quick);
    release = true;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              CliError(c.prefix + "no reply within 300ms — the server accepted the connection but does not answer", 1,
                       FailureCause::timed_out));
  }
}

// "server busy; retry" is the desktop's word for a busy pipe: tried again
// like a busy open, and after the window the busy text, not a rejection.
TEST_F(PipeTransport, AServerBusyReplyIsRetried) {
  std::atomic<int> refusals{3};
  FakePipeServer server(control_role, [&](os::PipeStream& s) {
    if (refusals.fetch_sub(1) > 0) {
      reply(s, server::Err{"server busy; retry"});
      return;
    }
    answering(server::Ok{42})(s);
  });
  auto got = query_control_pipe(wire::client::Stats{});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, nlohmann::json(42));
  EXPECT_EQ(server.connections(), 4);

  refusals = 1'000'000;
  const BusyRetry short_window{std::chrono::milliseconds(150), std::chrono::milliseconds(20)};
  const auto start = std::chrono::steady_clock::now();
  auto busy = query_control_pipe(wire::client::Stats{}, short_window);
  ASSERT_FALSE(busy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, short_window.window);
  EXPECT_EQ(busy.error(), CliError("control pipe busy (\\\\.\\pipe\\quarnel-control): every server instance is "
                                   "serving another client (retried for 2s) — try again",
                                   1, FailureCause::busy));
  // Any other refusal of the handshake is not retried.
  refusals = 0;
}

// A server that drops the connection without reading a byte refused this
// user: the operator sees the access-denied outcome, code 5, on both pipes.
TEST_F(PipeTransport, ARefusedPeerSeesAccessDenied) {
  {
    FakePipeServer refusing(control_role, [](os::PipeStream&) {});
    auto got = query_control_pipe(wire::client::Status{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, 5);
    EXPECT_EQ(got.error().cause, FailureCause::access_denied);
    EXPECT_TRUE(got.error().message.starts_with(
        "control pipe access denied (\\\\.\\pipe\\quarnel-control): Permission denied (os error 13)\n"))
        << got.error().message;
  }
  FakePipeServer refusing(write_role, [](os::PipeStream&) {});
  auto got = send_write_op(wire::RuleDelete{"r"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, 5);
  EXPECT_TRUE(got.error().message.starts_with("write-API pipe access denied (\\\\.\\pipe\\quarnel-control-rw): "))
      << got.error().message;
}

TEST_F(PipeTransport, AReplyOfExactlyTheLimitIsRead) {
  const std::string head = "{\"kind\":\"ok\",\"data\":\"", tail = "\"}";
  const std::string body = head + std::string(8'388'608 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), 8'388'608u);
  FakePipeServer server(control_role, [&](os::PipeStream& s) {
    if (!next_request(s)) return;
    reply(s, server::HandshakeAck{1, "1"});
    if (next_request(s)) reply_raw(s, body);
  });
  auto got = query_control_pipe(wire::client::Stats{});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->get_ref<const std::string&>().size(), body.size() - head.size() - tail.size());
}

TEST_F(PipeTransport, MalformedRepliesAreReadFailures) {
  const char* bodies[] = {"", "{\"kind\":\"ok\",\"data\":1} x", "{\"kind\":\"nope\"}", "{\"kind\":\"err\"}", "[1,2"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    FakePipeServer server(control_role, [body](os::PipeStream& s) {
      if (!next_request(s)) return;
      reply(s, server::HandshakeAck{1, "1"});
      if (next_request(s)) reply_raw(s, body);
    });
    auto got = query_control_pipe(wire::client::Rules{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, 1);
    EXPECT_TRUE(got.error().message.starts_with("response failed: ")) << got.error().message;
  }
}

TEST_F(PipeTransport, TheRequestIsTheCompactQuery) {
  std::mutex mu;
  std::vector<wire::ClientMsg> seen;
  FakePipeServer server(control_role, [&](os::PipeStream& s) {
    while (auto msg = next_request(s)) {
      {
        std::lock_guard lock(mu);
        seen.push_back(*msg);
      }
      if (std::holds_alternative<wire::client::Handshake>(*msg))
        reply(s, server::HandshakeAck{1, "1"});
      else
        reply(s, server::Ok{true});
    }
  });
  ASSERT_TRUE(query_control_pipe(wire::client::Intel{}));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], wire::ClientMsg(wire::client::Handshake{1}));
  EXPECT_EQ(seen[1], wire::ClientMsg(wire::client::Intel{}));
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(PipeTransport, OpenFailuresCarryTheExitCodes) {
  // Nothing listens: unreachable, at once, code 2 with the system's text.
  auto missing = query_control_pipe(wire::client::Status{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 2);
  EXPECT_EQ(missing.error().message,
            "control pipe unreachable (\\\\.\\pipe\\quarnel-control): No such file or directory (os error 2)\n"
            "  Is the Quarnel firewall running? (start the app, or `quarnel service start`)");

  EXPECT_EQ(classify_pipe_open_error("control", "\\\\.\\pipe\\quarnel-control",
                                     PipeOpenError{os::PipeConnectError::access_denied, EACCES}),
            CliError("control pipe access denied (\\\\.\\pipe\\quarnel-control): Permission denied (os error 13)\n"
                     "  The firewall IS running, but its pipes carry an admin-only DACL — run this from an elevated "
                     "(Administrator) terminal.",
                     5));
  EXPECT_EQ(classify_pipe_open_error("telemetry", "\\\\.\\pipe\\quarnel-engine",
                                     PipeOpenError{os::PipeConnectError::busy, EAGAIN}),
            CliError("telemetry pipe busy (\\\\.\\pipe\\quarnel-engine): every server instance is serving another "
                     "client (retried for 2s) — try again",
                     1, FailureCause::busy));

  auto telemetry = open_telemetry_pipe();
  ASSERT_FALSE(telemetry);
  EXPECT_EQ(telemetry.error().code, 2);
  EXPECT_TRUE(telemetry.error().message.starts_with("telemetry pipe unreachable (\\\\.\\pipe\\quarnel-engine): "));
}

TEST_F(PipeTransport, ABusyPipeIsRetriedUntilTheWindowCloses) {
  // A server that never accepts, its queue filled by other clients.
  auto listener = os::PipeListener::bind(os::pipe_path(control_role), os::PipeListenerOptions{std::nullopt, 0});
  ASSERT_TRUE(listener);
  std::vector<os::PipeStream> held;
  for (int i = 0; i < 4; ++i)
    if (auto s = os::connect_pipe(os::pipe_path(control_role))) held.push_back(std::move(*s));
  ASSERT_FALSE(os::connect_pipe(os::pipe_path(control_role))) << "the queue should be full";

  const BusyRetry retry{std::chrono::milliseconds(150), std::chrono::milliseconds(20)};
  const auto start = std::chrono::steady_clock::now();
  auto got = query_control_pipe(wire::client::Status{}, retry);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, 1);
  EXPECT_EQ(got.error().message,
            "control pipe busy (\\\\.\\pipe\\quarnel-control): every server instance is serving another client "
            "(retried for 2s) — try again");
  EXPECT_GE(waited, retry.window);

  // The telemetry pipe is tried once.
  auto listener2 = os::PipeListener::bind(os::pipe_path(telemetry_role), os::PipeListenerOptions{std::nullopt, 0});
  ASSERT_TRUE(listener2);
  for (int i = 0; i < 4; ++i)
    if (auto s = os::connect_pipe(os::pipe_path(telemetry_role))) held.push_back(std::move(*s));
  auto telemetry = open_telemetry_pipe();
  ASSERT_FALSE(telemetry);
  EXPECT_EQ(telemetry.error().code, 1);
  EXPECT_TRUE(telemetry.error().message.starts_with("telemetry pipe busy")) << telemetry.error().message;
}

TEST_F(PipeTransport, WriteExchange) {
  std::mutex mu;
  std::vector<wire::ClientMsg> writes;
  FakePipeServer server(write_role, [&](os::PipeStream& s) {
    auto hs = next_request(s);
    if (!hs) return;
    reply(s, server::WriteHandshakeAck{7, "tok-123"});  // any proto is accepted
    auto w = next_request(s);
    if (!w) return;
    {
      std::lock_guard lock(mu);
      writes.push_back(*w);
    }
    reply(s, server::Ok{nullptr});
  });
  ASSERT_TRUE(send_write_op(wire::RuleDelete{"r-1"}));
  ASSERT_TRUE(send_write_op(wire::RuleSetActive{"r-2", true}));
  std::lock_guard lock(mu);
  ASSERT_EQ(writes.size(), 2u);
  std::vector<std::uint64_t> counters;
  for (const auto& msg : writes) {
    const auto& env = std::get<wire::client::Write>(msg).envelope;
    EXPECT_EQ(env.auth, nlohmann::json("tok-123"));
    EXPECT_EQ(env.seq, 1u);
    // <ns hex>-<counter hex>-<pid>
    const auto first = env.nonce.find('-');
    const auto second = env.nonce.find('-', first + 1);
    ASSERT_NE(second, std::string::npos) << env.nonce;
    EXPECT_EQ(env.nonce.substr(second + 1), std::to_string(::getpid()));
    counters.push_back(std::stoull(env.nonce.substr(first + 1, second - first - 1), nullptr, 16));
  }
  EXPECT_EQ(counters[1], counters[0] + 1);
  EXPECT_EQ(std::get<wire::client::Write>(writes[0]).envelope.op, wire::WriteOp(wire::RuleDelete{"r-1"}));
  EXPECT_EQ(std::get<wire::client::Write>(writes[1]).envelope.op, wire::WriteOp(wire::RuleSetActive{"r-2", true}));
}

TEST_F(PipeTransport, WriteFailures) {
  using Session = FakePipeServer::Session;
  struct Case {
    const char* name;
    Session session;
    std::string message;
  };
  const auto after_ack = [](std::function<void(os::PipeStream&)> then) -> Session {
    return [then](os::PipeStream& s) {
      if (!next_request(s)) return;
      reply(s, server::WriteHandshakeAck{2, "t"});
      if (!next_request(s)) return;
      then(s);
    };
  };
  const Case cases[] = {
      {"refused", [](os::PipeStream& s) { if (next_request(s)) reply(s, server::Err{"not allowed"}); },
       "write-API handshake refused: not allowed"},
      {"read-only ack", [](os::PipeStream& s) { if (next_request(s)) reply(s, server::HandshakeAck{1, "1.0.3"}); },
       "unexpected write-API handshake reply: HandshakeAck { proto: 1, app_version: \"1.0.3\" }"},
      {"closed in handshake", [](os::PipeStream& s) { (void)next_request(s); },
       "daemon closed the connection during the write-API handshake"},
      {"closed in write", after_ack([](os::PipeStream&) {}), "daemon closed the connection during the write"},
      {"err reply", after_ack([](os::PipeStream& s) { reply(s, server::Err{"rule r-9 not found"}); }),
       "rule r-9 not found"},
      {"second ack", after_ack([](os::PipeStream& s) { reply(s, server::WriteHandshakeAck{2, "u"}); }),
       "unexpected write reply: WriteHandshakeAck { proto: 2, session_token: <redacted> }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePipeServer server(write_role, c.session);
    auto got = send_write_op(wire::RuleDelete{"r-9"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), CliError(c.message, 1));
  }
  auto missing = send_write_op(wire::RuleDelete{"r-9"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 2);
  EXPECT_TRUE(missing.error().message.starts_with("write-API pipe unreachable (\\\\.\\pipe\\quarnel-control-rw): "));
  EXPECT_TRUE(missing.error().message.ends_with("`quarnel service status` to check."));
}

// The write pipe's busy open is retried like the control pipe's: a queue
// that frees up within the window lets the write through.
TEST_F(PipeTransport, ABusyWritePipeIsRetried) {
  auto listener = os::PipeListener::bind(os::pipe_path(write_role), os::PipeListenerOptions{std::nullopt, 0});
  ASSERT_TRUE(listener);
  std::vector<os::PipeStream> held;
  for (int i = 0; i < 4; ++i)
    if (auto s = os::connect_pipe(os::pipe_path(write_role))) held.push_back(std::move(*s));
  ASSERT_FALSE(os::connect_pipe(os::pipe_path(write_role))) << "the queue should be full";
  // The server takes the waiting clients one by one (closing them), then
  // serves the write.
  std::thread server([&] {
    for (;;) {
      auto c = listener->accept();
      if (!c) return;
      auto hs = next_request(*c);
      if (!hs) continue;  // a held client, closed
      reply(*c, server::WriteHandshakeAck{2, "t"});
      if (next_request(*c)) reply(*c, server::Ok{nullptr});
      return;
    }
  });
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.clear();
  });
  auto got = send_write_op(wire::RuleDelete{"r"});
  release.join();
  server.join();
  EXPECT_TRUE(got) << got.error().message;
}

TEST(WriteNonce, Layout) {
  EXPECT_EQ(make_write_nonce(0x18f2a3b4c5d6e7f8ULL, 0, 4242), "18f2a3b4c5d6e7f8-0-4242");
  EXPECT_EQ(make_write_nonce(0, 255, 1), "0-ff-1");
}

// The fake service accepts the nonces the client makes and nothing else.
TEST(WriteNonce, TheFakeServiceChecksItsForm) {
  EXPECT_TRUE(testing::nonce_has_its_form(make_write_nonce(0x18f2a3b4c5d6e7f8ULL, 0, 4242)));
  EXPECT_TRUE(testing::nonce_has_its_form(make_write_nonce(0, 255, 1)));
  for (const char* bad : {"", "-", "0-0", "0-0-", "-0-1", "0--1", "0-0-1-", "0-0-a", "A-0-1", "0-g-1", "0-0-1\n", " 0-0-1"})
    EXPECT_FALSE(testing::nonce_has_its_form(bad)) << bad;
}

// A pipe created first by some other local user is refused before a byte
// is exchanged. Needs root to serve the pipe as another user.
TEST_F(PipeTransport, APipeServedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving a pipe as another user needs root";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The impostor: nobody, serving the control pipe in a directory it owns.
    if (::chown(dir_.path().c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto listener = os::PipeListener::bind(os::pipe_path(control_role));
    if (!listener) ::_exit(4);
    ::chmod(os::pipe_path(control_role).c_str(), 0666);
    (void)::write(ready[1], "r", 1);
    for (;;) {
      auto c = listener->accept();
      if (!c) ::_exit(0);
      if (next_request(*c)) reply(*c, server::HandshakeAck{1, "evil"});
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  auto got = query_control_pipe(wire::client::Status{});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CliError("control pipe (\\\\.\\pipe\\quarnel-control) is served by a process of uid 65534, not "
                                  "by the firewall — refusing to use it",
                                  1));
}

}  // namespace
}  // namespace quarnel::transport
