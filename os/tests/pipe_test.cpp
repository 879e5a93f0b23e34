#include "os/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "common/testing/scoped_env.h"
#include "common/testing/scratch.h"

namespace quarnel::os {
namespace {

using common::testing::ScratchDir;

// Leaves a socket file at `path` with nobody listening, as a process that
// died would.
void leave_stale_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

std::string read_exactly(PipeStream& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = s.read_some(out.data() + got, n - got);
    if (!r || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

void write_all(PipeStream& s, std::string_view text) {
  while (!text.empty()) {
    auto n = s.write_some(text.data(), text.size());
    ASSERT_TRUE(n.has_value()) << n.error().message;
    text.remove_prefix(*n);
  }
}

TEST(Pipe, ConnectsExchangesBytesAndReportsThePeer) {
  ScratchDir dir;
  const auto path = dir / "run" / "quarnel-control";  // the directory is created
  auto listener = PipeListener::bind(path);
  ASSERT_TRUE(listener.has_value()) << listener.error().error.message;
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto client = connect_pipe(path);
  ASSERT_TRUE(client.has_value()) << client.error().error.message;
  auto server = listener->accept();
  ASSERT_TRUE(server.has_value());

  write_all(*client, "ping");
  EXPECT_EQ(read_exactly(*server, 4), "ping");
  write_all(*server, "pong!");
  EXPECT_EQ(read_exactly(*client, 5), "pong!");

  auto peer = server->peer_credentials();
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->uid, ::getuid());
  EXPECT_EQ(peer->gid, ::getgid());
  EXPECT_EQ(peer->pid, ::getpid());

  client->shutdown();
  char c;
  auto end = server->read_some(&c, 1);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
  // Writing to a peer that has gone fails instead of raising SIGPIPE.
  client = std::unexpected(PipeConnectFailure{});
  std::string big(1 << 20, 'x');
  bool failed = false;
  for (int i = 0; i < 8 && !failed; ++i) failed = !server->write_some(big.data(), big.size()).has_value();
  EXPECT_TRUE(failed);
}

TEST(Pipe, ConnectSaysNotFoundForNoPipeAndForAStaleSocket) {
  ScratchDir dir;
  auto none = connect_pipe(dir / "quarnel-control");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, PipeConnectError::not_found);
  EXPECT_EQ(none.error().error.os_code, ENOENT);

  leave_stale_socket(dir / "quarnel-engine");
  auto stale = connect_pipe(dir / "quarnel-engine");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, PipeConnectError::not_found);

  auto too_long = connect_pipe(dir / std::string(200, 'a'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, PipeConnectError::other);
}

TEST(Pipe, ConnectSaysAccessDeniedWhenTheModeKeepsTheUserOut) {
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto path = dir / "quarnel-control";
  auto listener = PipeListener::bind(path);  // mode 0600: the owner only
  ASSERT_TRUE(listener.has_value());
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    auto denied = connect_pipe(path);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().kind, PipeConnectError::access_denied);
    return;
  }
  // Root passes every mode: another user tries, in a child process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    auto r = connect_pipe(path);
    ::_exit(r ? 91 : static_cast<int>(r.error().kind));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(PipeConnectError::access_denied));
}

TEST(Pipe, ConnectSaysBusyWhenTheQueueIsFull) {
  ScratchDir dir;
  PipeListenerOptions options;
  options.backlog = 1;
  auto listener = PipeListener::bind(dir / "quarnel-control", options);
  ASSERT_TRUE(listener.has_value());
  std::vector<PipeStream> waiting;
  std::optional<PipeConnectFailure> failure;
  for (int i = 0; i < 64 && !failure; ++i) {
    auto c = connect_pipe(dir / "quarnel-control");
    if (c) waiting.push_back(std::move(*c));
    else failure = c.error();
  }
  ASSERT_TRUE(failure.has_value()) << "the queue never filled";
  EXPECT_EQ(failure->kind, PipeConnectError::busy);
  // Taking one waiting client makes room again.
  ASSERT_TRUE(listener->accept().has_value());
  EXPECT_TRUE(connect_pipe(dir / "quarnel-control").has_value());
}

TEST(Pipe, FirstInstanceLockHoldsTheNameUntilTheListenerGoes) {
  ScratchDir dir;
  const auto path = dir / "quarnel-control";
  {
    auto first = PipeListener::bind(path);
    ASSERT_TRUE(first.has_value());
    auto second = PipeListener::bind(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, PipeBindError::in_use);
    // The owner still serves.
    EXPECT_TRUE(connect_pipe(path).has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "the owner removes its socket file";
  auto again = PipeListener::bind(path);
  ASSERT_TRUE(again.has_value());
}

TEST(Pipe, StaleSocketIsReplacedButOtherFilesAreNot) {
  ScratchDir dir;
  leave_stale_socket(dir / "quarnel-control");
  auto listener = PipeListener::bind(dir / "quarnel-control");
  ASSERT_TRUE(listener.has_value()) << listener.error().error.message;
  auto client = connect_pipe(dir / "quarnel-control");
  EXPECT_TRUE(client.has_value());

  common::testing::write_text_file(dir / "quarnel-engine", "not a socket");
  auto refused = PipeListener::bind(dir / "quarnel-engine");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PipeBindError::other);
  EXPECT_EQ(common::testing::read_text_file(dir / "quarnel-engine"), "not a socket");
}

TEST(Pipe, CancelWakesABlockedReadAndLeavesTheWriteSideOpen) {
  ScratchDir dir;
  auto listener = PipeListener::bind(dir / "quarnel-control");
  ASSERT_TRUE(listener.has_value());
  auto client = connect_pipe(dir / "quarnel-control");
  ASSERT_TRUE(client.has_value());
  auto server = listener->accept();
  ASSERT_TRUE(server.has_value());

  EXPECT_FALSE(server->cancel_blocked_io()) << "nothing is blocked yet";

  auto reader = std::async(std::launch::async, [&] {
    char c;
    return server->read_some(&c, 1);
  });
  // The reader may not have entered the read yet: a cancel then says so.
  while (!server->cancel_blocked_io()) std::this_thread::yield();
  auto got = reader.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);

  write_all(*server, "after");
  EXPECT_EQ(read_exactly(*client, 5), "after");
}

TEST(Pipe, ShutdownWakesABlockedAccept) {
  ScratchDir dir;
  auto listener = PipeListener::bind(dir / "quarnel-control");
  ASSERT_TRUE(listener.has_value());
  auto waiter = std::async(std::launch::async, [&] { return listener->accept(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  listener->shutdown();
  EXPECT_FALSE(waiter.get().has_value());
}

TEST(Pipe, AdministratorsAreRootAndTheConfiguredGroup) {
  struct Case {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    std::optional<gid_t> admin;
    bool admitted;
  };
  const Case cases[] = {
      {0, 0, {}, std::nullopt, true},         // root
      {0, 5, {}, 27, true},                   // root, whatever its groups
      {1000, 1000, {}, std::nullopt, false},  // no group configured: root only
      {1000, 27, {}, 27, true},               // primary group
      {1000, 1000, {4, 27}, 27, true},        // supplementary group
      {1000, 1000, {4, 24}, 27, false},
  };
  for (const auto& c : cases) {
    PeerCredentials peer{1, c.uid, c.gid, c.groups};
    EXPECT_EQ(is_administrator(peer, c.admin), c.admitted) << c.uid << " " << c.gid;
  }

  common::testing::ScopedEnv env;
  env.set("QUARNEL_ADMIN_GROUP", std::nullopt);
  EXPECT_EQ(administrators_group(), std::nullopt);
  env.set("QUARNEL_ADMIN_GROUP", "");
  EXPECT_EQ(administrators_group(), std::nullopt);
  env.set("QUARNEL_ADMIN_GROUP", "27");
  EXPECT_EQ(administrators_group(), gid_t{27});
  env.set("QUARNEL_ADMIN_GROUP", "root");
  EXPECT_EQ(administrators_group(), gid_t{0});
  env.set("QUARNEL_ADMIN_GROUP", "no-such-group-here");
  EXPECT_EQ(administrators_group(), std::nullopt);

  env.set("QUARNEL_ADMIN_GROUP", std::to_string(::getgid()));
  auto policy = administrators_peer_policy();
  EXPECT_TRUE(policy(PeerCredentials{1, 4242, ::getgid(), {}}));
  EXPECT_FALSE(policy(PeerCredentials{1, 4242, ::getgid() + 1, {}}));
}

TEST(Pipe, ConfiguredGroupGetsAGroupWritableSocket) {
  ScratchDir dir;
  PipeListenerOptions options;
  options.group = ::getgid();  // a group this user may hand the file to
  auto listener = PipeListener::bind(dir / "quarnel-control", options);
  ASSERT_TRUE(listener.has_value()) << listener.error().error.message;
  struct stat st{};
  ASSERT_EQ(::lstat((dir / "quarnel-control").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, ::getgid());
}

}  // namespace
}  // namespace quarnel::os
