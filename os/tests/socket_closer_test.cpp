#include "os/socket_closer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "common/testing/loopback.h"

namespace quarnel::os {
namespace {

TableEndpoint loopback(std::uint16_t port) {
  TableEndpoint e;
  e.addr[0] = 127, e.addr[3] = 1;
  e.port = port;
  return e;
}

TEST(SocketCloser, ErrorNumbersMapToTheThreeOutcomes) {
  struct Case {
    int error;
    CloseOutcome outcome;
  };
  for (const auto& c : std::vector<Case>{{0, CloseOutcome::Closed},
                                         {EPERM, CloseOutcome::Denied},
                                         {EACCES, CloseOutcome::Denied},
                                         {ENOENT, CloseOutcome::Gone},
                                         {EOPNOTSUPP, CloseOutcome::Failed},
                                         {EINVAL, CloseOutcome::Failed}}) {
    const auto r = close_result_of(c.error);
    EXPECT_EQ(r.outcome, c.outcome) << c.error;
    EXPECT_EQ(r.os_code, c.error);
  }
}

TEST(SocketCloser, TheKernelDestroysALoopbackConnectionAndThePeerSeesTheReset) {
  common::testing::LoopbackConnection conn;
  SockDiagCloser closer;
  const auto r = closer.close_tcp(loopback(conn.client_port()), loopback(conn.server_port()));
  if (r.outcome == CloseOutcome::Denied || r.os_code == EOPNOTSUPP) {
    GTEST_SKIP() << "socket destroy is not allowed here: " << std::strerror(r.os_code);
  }
  ASSERT_EQ(r.outcome, CloseOutcome::Closed) << std::strerror(r.os_code);
  char byte = 0;
  errno = 0;
  EXPECT_EQ(::recv(conn.server_fd(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, ECONNRESET);
  errno = 0;
  EXPECT_EQ(::recv(conn.client_fd(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, ECONNABORTED) << "the destroyed end itself";

  // Gone now: a second request finds nothing.
  const auto again = closer.close_tcp(loopback(conn.client_port()), loopback(conn.server_port()));
  EXPECT_EQ(again.outcome, CloseOutcome::Gone);
  EXPECT_EQ(again.os_code, ENOENT);
}

TEST(SocketCloser, ADualStackSocketIsDestroyedByItsMappedAddresses) {
  common::testing::LoopbackConnection conn(common::testing::LoopbackConnection::Listener::Mapped);
  const auto mapped = [](std::uint16_t port) {
    TableEndpoint e;
    e.family = AddrFamily::V6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", e.addr.data());
    e.port = port;
    return e;
  };
  const auto r = SockDiagCloser().close_tcp(mapped(conn.client_port()), mapped(conn.server_port()));
  if (r.outcome == CloseOutcome::Denied || r.os_code == EOPNOTSUPP) {
    GTEST_SKIP() << "socket destroy is not allowed here: " << std::strerror(r.os_code);
  }
  ASSERT_EQ(r.outcome, CloseOutcome::Closed) << std::strerror(r.os_code);
  char byte = 0;
  errno = 0;
  EXPECT_EQ(::recv(conn.server_fd(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST(SocketCloser, EndsOfTwoFamiliesAreNoConnection) {
  TableEndpoint v6;
  v6.family = AddrFamily::V6;
  const auto r = SockDiagCloser().close_tcp(loopback(1), v6);
  EXPECT_EQ(r.outcome, CloseOutcome::Failed);
  EXPECT_EQ(r.os_code, EINVAL);
}

TEST(SocketCloser, TheFakeAnswersAsScriptedAndRecordsEveryRequest) {
  FakeSocketCloser fake;
  fake.script(loopback(1), loopback(2), close_result_of(EPERM));
  fake.set_fallback(close_result_of(ENOENT));
  EXPECT_EQ(fake.close_tcp(loopback(1), loopback(2)).outcome, CloseOutcome::Denied);
  EXPECT_EQ(fake.close_tcp(loopback(3), loopback(4)).os_code, ENOENT);
  EXPECT_EQ(fake.requests(), (std::vector<TcpTuple>{{loopback(1), loopback(2)}, {loopback(3), loopback(4)}}));
}

}  // namespace
}  // namespace quarnel::os
