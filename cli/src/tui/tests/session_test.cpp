#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/eventually.h"
#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"
#include "transport/tests/fake_engine_service.h"
#include "transport/tests/fake_pipe_server.h"
#include "tui/session.h"
#include "tui/tests/fake_desk.h"

namespace quarnel::tui::session_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace t = transport::telemetry;

constexpr TuiTiming fast{20ms, 10ms, 30ms, 30ms};

// Every test gets a private pipe directory.
class TuiSession : public ::testing::Test {
 protected:
  TuiSession() { env_.set("QUARNEL_PIPE_DIR", dir_.path().string()); }

  // The next message within a generous limit, or a failure.
  static TuiMsg next(TuiReceiver& rx) {
    common::RecvStatus status;
    auto m = rx.recv_for(10s, &status);
    EXPECT_TRUE(m) << "no message";
    return m ? std::move(*m) : TuiMsg{msg::Tick{}};
  }
  template <typename T>
  static T next_as(TuiReceiver& rx) {
    TuiMsg m = next(rx);
    EXPECT_TRUE(std::holds_alternative<T>(m)) << "message " << m.index();
    return std::holds_alternative<T>(m) ? std::get<T>(std::move(m)) : T{};
  }

  common::testing::ScratchDir dir_;
  common::testing::ScopedEnv env_;
};

// ---- the UI thread's loop ----------------------------------------------------------

class FailingBackend final : public Backend {
 public:
  common::Result<TermSize> size() override { return TermSize{40, 10}; }
  common::Result<void> draw(const Buffer&, std::span<const std::uint32_t>) override { return {}; }
  common::Result<void> clear() override { return {}; }
  common::Result<void> hide_cursor() override { return {}; }
  common::Result<void> show_cursor() override { return {}; }
  common::Result<void> flush() override {
    if (++flushes > 1) return common::fail("write: Input/output error", 5);
    return {};
  }
  int flushes = 0;
};

TEST_F(TuiSession, LoopDrawsOnKeysAndTicksAndQuitsWithoutDrawing) {
  auto [tx, rx] = common::make_channel<TuiMsg>(ui_channel_capacity);
  MemoryBackend backend(96, 22);
  Surface surface(backend);
  ASSERT_TRUE(surface.init());
  TuiState state;
  ASSERT_TRUE(tx.send(msg::Connected{}));
  ASSERT_TRUE(tx.send(msg::Telemetry{t::Stats{StatsView{true, true, 1, 2, 3, 4, 5}}}));
  ASSERT_TRUE(tx.send(msg::Tick{}));
  ASSERT_TRUE(tx.send(msg::Key{char_key(U'3')}));
  ASSERT_TRUE(tx.send(msg::Control{control::Unreachable{}}));  // shown at the next key or tick
  ASSERT_TRUE(tx.send(msg::Key{char_key(U'q')}));
  ASSERT_TRUE(tx.send(msg::Tick{}));
  EXPECT_TRUE(run_ui_loop(rx, surface, state));
  // The first draw, the tick and "3": "q" ends the loop before a draw.
  EXPECT_EQ(backend.flushes(), 3u);
  EXPECT_TRUE(state.quit);
  EXPECT_EQ(state.control_state, ControlState::Unreachable);
  std::string screen = backend.screen().to_text();
  EXPECT_NE(screen.find("engine ON"), std::string::npos);
  EXPECT_NE(screen.find("querying the control pipe…"), std::string::npos);  // not redrawn since
  EXPECT_EQ(rx.size(), 1u);  // the last tick stays unread

  // Every sender gone: the loop ends with success.
  TuiState other;
  tx = TuiSender();
  auto [tx2, rx2] = common::make_channel<TuiMsg>(4);
  ASSERT_TRUE(tx2.send(msg::Tick{}));
  tx2 = TuiSender();
  EXPECT_TRUE(run_ui_loop(rx2, surface, other));
  EXPECT_FALSE(other.quit);
}

TEST_F(TuiSession, DrawFailureEndsTheLoop) {
  auto [tx, rx] = common::make_channel<TuiMsg>(4);
  FailingBackend backend;
  Surface surface(backend);
  ASSERT_TRUE(surface.init());
  TuiState state;
  ASSERT_TRUE(tx.send(msg::Tick{}));
  const auto result = run_ui_loop(rx, surface, state);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "\rdraw failed: write: Input/output error");
  EXPECT_EQ(result.error().code, 1);
}

// ---- telemetry ---------------------------------------------------------------------

std::string line_of_size(std::size_t size) {
  const std::string head = R"({"kind":"filler","data":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(TuiSession, TelemetryLinesAtTheCapAndAfterIt) {
  transport::testing::FakeEngineService service;
  const std::string exact = line_of_size(max_telemetry_line);
  const std::string over = line_of_size(max_telemetry_line + 1);
  service.serve_telemetry(R"({"kind":"hello","data":{"proto":1,"engine_version":"9.9"}})" "\r\n" +  //
                          exact + "\n" +                                                             //
                          over + "\n" +                                                              //
                          "   \t \n" + "not json\n" + "\n" +                                         //
                          R"({"kind":"hb","data":{"ts_ms":5}})" "\n" +                               //
                          R"(  {"kind":"hb","data":{"ts_ms":6}})");  // no newline: the stream ends
  auto [tx, rx] = common::make_channel<TuiMsg>(ui_channel_capacity);
  std::thread worker(run_telemetry_worker, tx, fast);
  tx = TuiSender();

  next_as<msg::Connected>(rx);
  auto hello = next_as<msg::Telemetry>(rx);
  EXPECT_EQ(std::get<t::Hello>(hello.item).engine_version, "9.9");  // CRLF trimmed
  auto filler = next_as<msg::Telemetry>(rx);
  ASSERT_TRUE(std::holds_alternative<t::Other>(filler.item));
  EXPECT_EQ(std::get<t::Other>(filler.item).line.data.get_ref<const std::string&>().size(),
            max_telemetry_line - 27);
  // The oversized line is counted and reported after the next item taken.
  EXPECT_EQ(std::get<t::Heartbeat>(next_as<msg::Telemetry>(rx).item).ts_ms, 5u);
  EXPECT_EQ(next_as<msg::Dropped>(rx).count, 1u);
  EXPECT_EQ(std::get<t::Heartbeat>(next_as<msg::Telemetry>(rx).item).ts_ms, 6u);
  next_as<msg::Disconnected>(rx);
  // The worker opens the pipe again and gets the lines anew.
  next_as<msg::Connected>(rx);
  rx = TuiReceiver();
  service.stop_telemetry();
  worker.join();
}

TEST_F(TuiSession, TelemetryReconnectsWhenTheServiceComesBack) {
  auto [tx, rx] = common::make_channel<TuiMsg>(ui_channel_capacity);
  std::thread worker(run_telemetry_worker, tx, fast);
  tx = TuiSender();
  next_as<msg::Disconnected>(rx);
  next_as<msg::Disconnected>(rx);  // again after the pause
  {
    transport::testing::FakeEngineService service;
    service.serve_telemetry(R"({"kind":"hb","data":{"ts_ms":1}})" "\n",
                            transport::testing::FakeEngineService::AfterLines::stay_silent);
    TuiMsg m = next(rx);
    while (std::holds_alternative<msg::Disconnected>(m)) m = next(rx);
    EXPECT_TRUE(std::holds_alternative<msg::Connected>(m));
    EXPECT_EQ(std::get<t::Heartbeat>(next_as<msg::Telemetry>(rx).item).ts_ms, 1u);
  }
  // The service went away in the middle of its silence.
  next_as<msg::Disconnected>(rx);
  rx = TuiReceiver();
  worker.join();
}

TEST_F(TuiSession, FullChannelCountsTelemetryAndReportsItLater) {
  // The server writes what the test asks for, one step at a time, and the
  // test sees when the worker has read it (nothing is left in the socket).
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> to_write;
  bool done = false;
  std::atomic<int> server_fd{-1};
  const std::string stats = R"({"kind":"engine-stats","data":{"rules_count":1}})" "\n";
  transport::testing::FakePipeServer telemetry(transport::telemetry_role, [&](os::PipeStream& s) {
    server_fd = s.fd();
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return done || !to_write.empty(); });
      if (to_write.empty()) break;
      const std::string text = std::move(to_write.front());
      to_write.erase(to_write.begin());
      (void)s.write_some(text.data(), text.size());
    }
  });
  const auto write_and_wait_read = [&](std::string text) {
    {
      std::lock_guard lock(mu);
      to_write.push_back(std::move(text));
    }
    cv.notify_all();
    return common::testing::eventually([&] {
      std::lock_guard lock(mu);
      int unread = 0;
      return to_write.empty() && server_fd >= 0 && ::ioctl(server_fd, SIOCOUTQ, &unread) == 0 && unread == 0;
    });
  };
  // Room for the connection message and one item.
  auto [tx, rx] = common::make_channel<TuiMsg>(2);
  std::thread worker(run_telemetry_worker, tx, fast);
  tx = TuiSender();
  // The worker does not wait for room: with nobody reading it takes the five
  // lines at once, one into the channel and four counted. A line it cannot
  // decode, written once it has read the five, is read only after it has
  // dealt with all of them, and is itself neither sent nor counted.
  ASSERT_TRUE(common::testing::eventually([&] { return server_fd >= 0; })) << "the worker never connected";
  std::string five;
  for (int i = 0; i < 5; ++i) five += stats;
  ASSERT_TRUE(write_and_wait_read(five));
  ASSERT_TRUE(write_and_wait_read("not telemetry\n"));
  EXPECT_EQ(rx.size(), 2u);
  next_as<msg::Connected>(rx);
  next_as<msg::Telemetry>(rx);
  ASSERT_TRUE(write_and_wait_read(stats));
  next_as<msg::Telemetry>(rx);
  EXPECT_EQ(next_as<msg::Dropped>(rx).count, 4u);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  next_as<msg::Disconnected>(rx);
  rx = TuiReceiver();
  worker.join();
}

// ---- control polling ------------------------------------------------------------------

transport::testing::FakePipeServer::Session desk_answering() {
  return testing::desk_answering(json{{"mode", "service"}}, json::array({json{{"name", "r"}}}), json{{"available", false}});
}

TEST_F(TuiSession, ControlPollOutcomes) {
  const transport::BusyRetry quick{200ms, 20ms, 2000ms};
  struct Case {
    std::string_view name;
    transport::testing::FakePipeServer::Session session;  // none: no firewall
    std::size_t kind;                                      // the snapshot's variant index
  };
  const Case cases[] = {
      {"absent", nullptr, 1},
      {"refusing this user", [](os::PipeStream&) {}, 2},
      {"answering with errors",
       [](os::PipeStream& s) {
         if (!transport::testing::next_request(s)) return;
         transport::testing::reply(s, wire::server::HandshakeAck{1, "1.0.3"});
         if (transport::testing::next_request(s)) transport::testing::reply(s, wire::server::Err{"not ready"});
       },
       1},
      {"answering", desk_answering(), 0},
  };
  for (const auto& c : cases) {
    std::optional<transport::testing::FakePipeServer> desk;
    if (c.session) desk.emplace(transport::control_role, c.session);
    auto [tx, rx] = common::make_channel<TuiMsg>(8);
    std::thread poller(run_control_poller, tx, fast, quick);
    tx = TuiSender();
    auto control = next_as<msg::Control>(rx);
    EXPECT_EQ(control.snapshot.index(), c.kind) << c.name;
    if (auto* ok = std::get_if<control::Ok>(&control.snapshot)) {
      EXPECT_EQ(ok->status, (json{{"mode", "service"}}));
      EXPECT_EQ(ok->rules, json::array({json{{"name", "r"}}}));
      EXPECT_EQ(ok->intel, (json{{"available", false}}));
    }
    // And again after the pause.
    EXPECT_EQ(next_as<msg::Control>(rx).snapshot.index(), c.kind) << c.name;
    rx = TuiReceiver();
    poller.join();
  }
}

TEST_F(TuiSession, FullChannelDiscardsControlSnapshots) {
  transport::testing::FakePipeServer desk(transport::control_role, desk_answering());
  auto [tx, rx] = common::make_channel<TuiMsg>(1);
  ASSERT_TRUE(tx.send(msg::Tick{}));  // the channel is full
  std::thread poller(run_control_poller, tx, fast, transport::BusyRetry{});
  tx = TuiSender();
  // A poller that waited for room would stop after its first poll; this one
  // goes on polling and throws its snapshots away.
  const auto give_up = std::chrono::steady_clock::now() + common::testing::kHangGuard;
  while (desk.connections() < 9 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  EXPECT_GE(desk.connections(), 9);
  EXPECT_EQ(rx.size(), 1u);
  next_as<msg::Tick>(rx);
  next_as<msg::Control>(rx);  // the next poll after room was made
  rx = TuiReceiver();
  poller.join();
}

// ---- input and tick ----------------------------------------------------------------------

TEST_F(TuiSession, InputReadsOnlyWhileTheGateIsOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto gate = std::make_shared<InputGate>();
  auto [tx, rx] = common::make_channel<TuiMsg>(16);
  std::thread input(run_input_worker, tx, fds[0], gate, fast);
  tx = TuiSender();
  // Nothing is read before the terminal is taken over.
  ASSERT_EQ(::write(fds[1], "\x1b[A", 3), 3);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rx.size(), 0u);
  gate->open();
  EXPECT_EQ(next_as<msg::Key>(rx).press, key(KeyCode::Up));
  // A lone Esc becomes a key when the input goes quiet; a split character
  // waits for its end.
  ASSERT_EQ(::write(fds[1], "\x1b", 1), 1);
  EXPECT_EQ(next_as<msg::Key>(rx).press, key(KeyCode::Esc));
  ASSERT_EQ(::write(fds[1], "\xc3", 1), 1);
  std::this_thread::sleep_for(60ms);
  ASSERT_EQ(::write(fds[1], "\xa9q", 2), 2);
  EXPECT_EQ(next_as<msg::Key>(rx).press, char_key(U'é'));
  EXPECT_EQ(next_as<msg::Key>(rx).press, char_key(U'q'));
  // Given back: what is typed now stays for the shell.
  gate->close();
  ASSERT_EQ(::write(fds[1], "ls\n", 3), 3);
  input.join();  // the worker saw input, found the gate closed and ended
  char left[8];
  ASSERT_EQ(::read(fds[0], left, sizeof left), 3);
  EXPECT_EQ(std::string_view(left, 3), "ls\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(TuiSession, TicksUntilTheReceiverGoes) {
  auto [tx, rx] = common::make_channel<TuiMsg>(4);
  std::thread tick(run_tick_worker, tx, fast);
  tx = TuiSender();
  next_as<msg::Tick>(rx);
  next_as<msg::Tick>(rx);
  rx = TuiReceiver();
  tick.join();
}

// ---- the terminal itself, on a pseudo-terminal ------------------------------------------

struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  // What the program wrote, after a short wait for it.
  std::string output() const {
    std::string out;
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0) {
      char buf[256];
      const auto n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  termios attributes() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t;
  }
};

TEST_F(TuiSession, TakeoverAndGivingBack) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  const termios before = pty.attributes();
  ASSERT_TRUE(before.c_lflag & ICANON);
  struct sigaction term_before {};
  ::sigaction(SIGTERM, nullptr, &term_before);
  {
    TerminalTakeover terminal;
    ASSERT_TRUE(terminal.take_over(pty.slave, pty.slave));
    const termios raw = pty.attributes();
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(raw.c_iflag & (ICRNL | IXON));
    EXPECT_EQ(pty.output(), "\x1b[?1049h");
    TerminalTakeover second;
    EXPECT_FALSE(second.take_over(pty.slave, pty.slave));  // one at a time
    ASSERT_TRUE(terminal.give_back());
    EXPECT_EQ(pty.output(), "\x1b[0m\x1b[?1049l");
  }
  const termios after = pty.attributes();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  struct sigaction term_after {};
  ::sigaction(SIGTERM, nullptr, &term_after);
  EXPECT_EQ(term_after.sa_handler, term_before.sa_handler);
  // Not a terminal: it cannot be taken over, and nothing changes.
  TerminalTakeover none;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(none.take_over(fds[0], fds[1]));
  // A terminal for input but output into a pipe: refused before anything
  // changes or is written.
  EXPECT_FALSE(none.take_over(pty.slave, fds[1]));
  EXPECT_EQ(pty.attributes().c_lflag, before.c_lflag);
  EXPECT_EQ(pty.output(), "");
  ::close(fds[0]);
  ::close(fds[1]);
}

// The fault paths give the terminal back, then the fault goes on as before.
TEST_F(TuiSession, FaultsAndSignalsGiveTheTerminalBack) {
  struct Case {
    std::string_view name;
    void (*fault)();
    int signal;
  };
  const Case cases[] = {
      {"SIGTERM", [] { ::raise(SIGTERM); }, SIGTERM},
      {"SIGHUP", [] { ::raise(SIGHUP); }, SIGHUP},
      {"SIGINT from outside", [] { ::kill(::getpid(), SIGINT); }, SIGINT},
      {"uncaught exception", [] { std::thread([] { throw 1; }).join(); }, SIGABRT},
  };
  for (const auto& c : cases) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    const termios before = pty.attributes();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TerminalTakeover terminal;
      if (!terminal.take_over(pty.slave, pty.slave)) ::_exit(90);
      c.fault();
      ::_exit(91);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << c.name << " " << status;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), c.signal) << c.name;
    }
    EXPECT_EQ(pty.output(), std::string("\x1b[?1049h") + "\x1b[0m\x1b[?25h\x1b[?1049l") << c.name;
    EXPECT_EQ(pty.attributes().c_lflag, before.c_lflag) << c.name;
  }
}

}  // namespace
}  // namespace quarnel::tui::session_test
