#include "os/conn_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/testing/eventually.h"
#include "common/testing/loopback.h"
#include "common/testing/scratch.h"

extern char** environ;

namespace quarnel::os {
namespace {

namespace fs = std::filesystem;

TableEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  TableEndpoint e;
  e.addr[0] = a, e.addr[1] = b, e.addr[2] = c, e.addr[3] = d;
  e.port = port;
  return e;
}

// Prints an address word the way the kernel does: the native integer.
std::string word_hex(const std::uint8_t* bytes) {
  std::uint32_t v;
  std::memcpy(&v, bytes, 4);
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

TEST(ConnTable, LinuxStatesMapToTableNumbers) {
  EXPECT_EQ(tcp_state_from_linux(0x01), TcpState::Established);
  EXPECT_EQ(static_cast<int>(tcp_state_from_linux(0x02)), 3);
  EXPECT_EQ(static_cast<int>(tcp_state_from_linux(0x03)), 4);
  EXPECT_EQ(static_cast<int>(tcp_state_from_linux(0x01)), 5);
  EXPECT_EQ(tcp_state_from_linux(0x06), TcpState::TimeWait);
  EXPECT_EQ(tcp_state_from_linux(0x0A), TcpState::Listen);
  EXPECT_EQ(tcp_state_from_linux(0x99), TcpState::Closed);
}

TEST(ConnTable, ParsesTcpRowsAndSkipsMalformedLines) {
  const std::uint8_t local[4] = {10, 0, 0, 5};
  const std::uint8_t remote[4] = {93, 184, 216, 34};
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: " + word_hex(local) + ":9C40 " + word_hex(remote) +
      ":01BB 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 20 4 30 10 -1\n"
      "   1: garbage line\n"
      "   2: " + word_hex(local) + ":0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 77 1\n";
  const auto rows = parse_proc_net_tcp(text, AddrFamily::V4, {{4242, 31}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (TcpTableRow{TcpState::Established, v4(10, 0, 0, 5, 40000), v4(93, 184, 216, 34, 443), 31}));
  EXPECT_EQ(rows[1].state, TcpState::Listen);
  EXPECT_EQ(rows[1].pid, 0u);  // inode with no known owner
}

TEST(ConnTable, ParsesIpv6Udp) {
  std::uint8_t addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::string hex;
  for (int w = 0; w < 4; ++w) hex += word_hex(addr + 4 * w);
  const std::string text = "header\n  5: " + hex + ":14E9 00000000000000000000000000000000:0000 07 00000000:00000000 "
                           "00:00000000 00000000   100        0 555 2 0000000000000000 0\n";
  const auto rows = parse_proc_net_udp(text, AddrFamily::V6, {{555, 9}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].local.family, AddrFamily::V6);
  EXPECT_EQ(0, std::memcmp(rows[0].local.addr.data(), addr, 16));
  EXPECT_EQ(rows[0].local.port, 5353);
  EXPECT_EQ(rows[0].pid, 9u);
}

TEST(ConnTable, FakeProcRootMapsInodesAndReportsMissingTables) {
  const fs::path root = fs::path(::testing::TempDir()) / ("procroot-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "net");
  fs::create_directories(root / "12" / "fd");
  fs::create_directories(root / "7" / "fd");
  fs::create_directories(root / "self");
  fs::create_symlink("socket:[900]", root / "12" / "fd" / "3");
  fs::create_symlink("socket:[900]", root / "7" / "fd" / "4");
  fs::create_symlink("pipe:[901]", root / "7" / "fd" / "5");
  fs::create_symlink("/usr/bin/thing", root / "12" / "exe");
  const std::uint8_t a[4] = {192, 168, 1, 5}, b[4] = {1, 1, 1, 1};
  std::ofstream(root / "net" / "tcp") << "header\n 0: " << word_hex(a) << ":0400 " << word_hex(b)
                                      << ":0035 02 0:0 0:0 0 0 0 900 1\n";
  std::ofstream(root / "net" / "udp") << "header\n";
  ProcConnectionTables tables(root, SocketSource::ProcNet);
  const auto owners = tables.socket_owners();
  EXPECT_EQ(owners, (std::map<std::uint64_t, std::uint32_t>{{900, 7}}));  // lowest pid wins
  const auto snap = tables.snapshot();
  ASSERT_TRUE(snap.tcp4);
  ASSERT_EQ(snap.tcp4->size(), 1u);
  EXPECT_EQ((*snap.tcp4)[0].state, TcpState::SynSent);
  EXPECT_EQ((*snap.tcp4)[0].pid, 7u);
  EXPECT_FALSE(snap.tcp6);  // no such file
  ASSERT_TRUE(snap.udp4);
  EXPECT_TRUE(snap.udp4->empty());
  EXPECT_EQ(tables.process_image_path(12), "/usr/bin/thing");
  EXPECT_EQ(tables.process_image_path(7), std::nullopt);
  fs::remove_all(root);
}

// A scripted /proc: process directories with fd links, the text tables.
struct FakeProcRoot {
  common::testing::ScratchDir dir;
  fs::path root = dir.path();

  FakeProcRoot() { fs::create_directories(root / "net"); }
  void socket_fd(std::uint32_t pid, int fd, std::uint64_t inode) {
    fs::create_directories(root / std::to_string(pid) / "fd");
    fs::create_symlink("socket:[" + std::to_string(inode) + "]", root / std::to_string(pid) / "fd" / std::to_string(fd));
  }
  // One UDP row per inode, local port = inode.
  void udp_rows(const std::vector<std::uint64_t>& inodes) {
    std::ofstream out(root / "net" / "udp");
    out << "header\n";
    const std::uint8_t a[4] = {0, 0, 0, 0};
    for (auto inode : inodes) {
      char port[8];
      std::snprintf(port, sizeof port, "%04X", static_cast<unsigned>(inode));
      out << " 0: " << word_hex(a) << ":" << port << " 00000000:0000 07 0:0 0:0 0 1000 0 " << inode << " 2\n";
    }
  }
};

std::map<std::uint16_t, std::uint32_t> udp_pid_by_port(ProcConnectionTables& tables) {
  std::map<std::uint16_t, std::uint32_t> out;
  const auto snap = tables.snapshot();
  if (snap.udp4)
    for (const auto& r : *snap.udp4) out[r.local.port] = r.pid;
  return out;
}

// Owners are remembered between snapshots: a walk happens only for sockets
// not seen before, and an owner that ended gives its sockets up for a new
// search.
TEST(ConnTable, SocketOwnersAreKeptBetweenSnapshotsAndSearchedOnlyWhenNew) {
  FakeProcRoot proc;
  proc.socket_fd(7, 3, 900);
  proc.socket_fd(12, 3, 901);
  proc.udp_rows({900, 901});
  ProcConnectionTables tables(proc.root, SocketSource::ProcNet);
  EXPECT_EQ(udp_pid_by_port(tables), (std::map<std::uint16_t, std::uint32_t>{{900, 7}, {901, 12}}));

  // 900 now only under pid 12 while 7 still runs: the remembered owner
  // stands, which shows that known sockets cause no walk.
  fs::remove(proc.root / "7" / "fd" / "3");
  proc.socket_fd(12, 4, 900);
  // A new socket of a new process is found.
  proc.socket_fd(30, 5, 902);
  proc.udp_rows({900, 901, 902});
  EXPECT_EQ(udp_pid_by_port(tables), (std::map<std::uint16_t, std::uint32_t>{{900, 7}, {901, 12}, {902, 30}}));

  // Pid 7 ends: its socket is looked for again and found under 12.
  fs::remove_all(proc.root / "7");
  EXPECT_EQ(udp_pid_by_port(tables), (std::map<std::uint16_t, std::uint32_t>{{900, 12}, {901, 12}, {902, 30}}));

  // A socket no readable process holds is unowned; a socket that went away
  // and came back under the same inode is searched again.
  proc.udp_rows({903});
  EXPECT_EQ(udp_pid_by_port(tables), (std::map<std::uint16_t, std::uint32_t>{{903, 0}}));
  proc.udp_rows({901, 903});
  proc.socket_fd(40, 3, 903);
  EXPECT_EQ(udp_pid_by_port(tables), (std::map<std::uint16_t, std::uint32_t>{{901, 12}, {903, 0}}));
  proc.udp_rows({901});
  (void)tables.snapshot();
  proc.udp_rows({901, 903});
  EXPECT_EQ(udp_pid_by_port(tables), (std::map<std::uint16_t, std::uint32_t>{{901, 12}, {903, 40}}));
}

TEST(ConnTable, DeletedSuffixIsStrippedFromProgramPaths) {
  struct Case { std::string_view in, want; };
  for (const Case& c : {Case{"/usr/bin/app (deleted)", "/usr/bin/app"}, Case{"/usr/bin/app", "/usr/bin/app"},
                        Case{" (deleted)", " (deleted)"}, Case{"/opt/x (deleted) (deleted)", "/opt/x (deleted)"},
                        Case{"/usr/bin/app(deleted)", "/usr/bin/app(deleted)"}}) {
    EXPECT_EQ(strip_deleted_suffix(c.in), c.want) << c.in;
  }
  FakeProcRoot proc;
  fs::create_directories(proc.root / "12");
  fs::create_symlink("/usr/bin/thing (deleted)", proc.root / "12" / "exe");
  ProcConnectionTables tables(proc.root, SocketSource::ProcNet);
  EXPECT_EQ(tables.process_image_path(12), "/usr/bin/thing");
}

// A real program removed while it runs keeps its path, without the mark.
TEST(ConnTable, RunningProgramWhoseFileWasRemovedKeepsItsPath) {
  common::testing::ScratchDir dir;
  const fs::path copy = dir / "quarnel-sleeper";
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  pid_t pid = -1;
  std::string exe = copy.string(), arg = "30";
  char* argv[] = {exe.data(), arg.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  fs::remove(copy);
  ProcConnectionTables tables;
  std::optional<std::string> path;
  for (int i = 0; i < 200; ++i) {  // until the child has replaced the spawner's image
    path = tables.process_image_path(static_cast<std::uint32_t>(pid));
    if (path && path->find("quarnel-sleeper") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(path, exe);
}

TEST(ConnTable, RealLoopbackConnectionAppearsWithOurPidAndPath) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  sockaddr_in client_addr{};
  len = sizeof client_addr;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&client_addr), &len), 0);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);

  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in udp_addr{};
  udp_addr.sin_family = AF_INET;
  udp_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&udp_addr), sizeof udp_addr), 0);
  len = sizeof udp_addr;
  ASSERT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&udp_addr), &len), 0);

  const TableEndpoint local = v4(127, 0, 0, 1, ntohs(client_addr.sin_port));
  const TableEndpoint remote = v4(127, 0, 0, 1, ntohs(addr.sin_port));
  const TableEndpoint udp_local = v4(127, 0, 0, 1, ntohs(udp_addr.sin_port));
  const auto me = static_cast<std::uint32_t>(getpid());
  // Both sources list the same rows for our sockets.
  for (const SocketSource source : {SocketSource::Netlink, SocketSource::ProcNet}) {
    SCOPED_TRACE(source == SocketSource::Netlink ? "netlink" : "proc/net");
    ProcConnectionTables tables("/proc", source);
    for (int round = 0; round < 2; ++round) {  // the second with remembered owners
      const auto snap = tables.snapshot();
      ASSERT_TRUE(snap.tcp4);
      ASSERT_TRUE(snap.udp4);
      int found = 0;
      for (const auto& row : *snap.tcp4) {
        if (row.local == local && row.remote == remote) {
          ++found;
          EXPECT_EQ(row.state, TcpState::Established);
          EXPECT_EQ(row.pid, me);
        }
        if (row.local == remote && row.remote == local) {
          ++found;
          EXPECT_EQ(row.pid, me);
        }
        if (row.local == remote && row.state == TcpState::Listen) ++found;
      }
      EXPECT_EQ(found, 3);
      EXPECT_EQ(std::count(snap.udp4->begin(), snap.udp4->end(), UdpTableRow{udp_local, me}), 1);
    }
    EXPECT_EQ(tables.process_image_path(me), fs::read_symlink("/proc/self/exe").string());
    EXPECT_TRUE(tables.process_user(me).has_value());
  }
  ::close(udp);
  ::close(server);
  ::close(client);
  ::close(listener);
}

// An IPv4 client of a dual-stack listener: the kernel lists the connection
// in the IPv6 table with IPv4-mapped addresses (the engine folds them back).
TEST(ConnTable, DualStackListenerListsIpv4ClientsAsMappedIpv6) {
  common::testing::LoopbackConnection conn(common::testing::LoopbackConnection::Listener::DualStack);
  TableEndpoint mapped_server;
  mapped_server.family = AddrFamily::V6;
  mapped_server.addr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  mapped_server.port = conn.server_port();
  TableEndpoint mapped_client = mapped_server;
  mapped_client.port = conn.client_port();
  ProcConnectionTables tables;
  const auto snap = tables.snapshot();
  ASSERT_TRUE(snap.tcp6);
  EXPECT_EQ(std::count(snap.tcp6->begin(), snap.tcp6->end(),
                       TcpTableRow{TcpState::Established, mapped_server, mapped_client, static_cast<std::uint32_t>(getpid())}),
            1);
}

// Sends `n` bytes one way and reads them on the other end.
void pump(int from, int to, std::size_t n) {
  const std::string data(n, 'x');
  ASSERT_EQ(::send(from, data.data(), data.size(), 0), static_cast<ssize_t>(n));
  std::string got(n, '\0');
  std::size_t read = 0;
  while (read < n) {
    const ssize_t r = ::recv(to, got.data() + read, n - read, 0);
    ASSERT_GT(r, 0);
    read += static_cast<std::size_t>(r);
  }
}

// The row's count once it reaches `want` (data sent by one end may still be
// on its way to the other), or the last count after a bounded wait.
std::optional<std::uint64_t> bytes_when(ProcConnectionTables& tables, const TcpTableRow& row, std::uint64_t want) {
  std::optional<std::uint64_t> got;
  const auto until = std::chrono::steady_clock::now() + common::testing::kHangGuard;
  do {
    (void)tables.snapshot();
    got = tables.tcp_connection_bytes(row);
    if (!got || *got >= want) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
  return got;
}

TEST(ConnTable, TcpByteCountsComeWithTheRowsWhenAskedFor) {
  common::testing::LoopbackConnection conn(common::testing::LoopbackConnection::Listener::Mapped);
  pump(conn.client_fd(), conn.server_fd(), 3000);
  pump(conn.server_fd(), conn.client_fd(), 500);
  TableEndpoint server;
  server.family = AddrFamily::V6;
  server.addr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  server.port = conn.server_port();
  TableEndpoint client = server;
  client.port = conn.client_port();
  const auto pid = static_cast<std::uint32_t>(getpid());
  const TcpTableRow client_row{TcpState::Established, client, server, pid};
  const TcpTableRow server_row{TcpState::Established, server, client, pid};

  ProcConnectionTables without;
  ASSERT_TRUE(without.snapshot().tcp6);
  EXPECT_EQ(without.tcp_connection_bytes(client_row), std::nullopt);

  ProcConnectionTables with("/proc", SocketSource::Netlink, TcpByteCounts::On);
  const auto snap = with.snapshot();
  ASSERT_TRUE(snap.tcp6);
  ASSERT_EQ(std::count(snap.tcp6->begin(), snap.tcp6->end(), client_row), 1);
  if (!with.tcp_connection_bytes(client_row)) GTEST_SKIP() << "this kernel reports no TCP information through sock_diag";
  // Each end: what it sent plus what it received, the handshake not counted.
  EXPECT_EQ(bytes_when(with, client_row, 3500), 3500u);
  EXPECT_EQ(bytes_when(with, server_row, 3500), 3500u);
  pump(conn.client_fd(), conn.server_fd(), 1000);
  EXPECT_EQ(bytes_when(with, client_row, 4500), 4500u);
  conn.close_connection();
  (void)with.snapshot();
  EXPECT_EQ(with.tcp_connection_bytes(client_row), std::nullopt);  // closed: gone with its row

  // The text tables carry no counts.
  ProcConnectionTables text("/proc", SocketSource::ProcNet, TcpByteCounts::On);
  (void)text.snapshot();
  EXPECT_EQ(text.tcp_connection_bytes(server_row), std::nullopt);
}

TEST(ConnTable, FakeScriptsRowsFailuresAndProcesses) {
  FakeConnectionTables fake;
  ConnTableSnapshot snap;
  snap.tcp6 = common::fail("table grew");
  snap.udp4 = std::vector<UdpTableRow>{{v4(0, 0, 0, 0, 5353), 4}};
  fake.set_snapshot(snap);
  fake.set_process(4, "C:\\a.exe", std::nullopt);
  const auto got = fake.snapshot();
  EXPECT_FALSE(got.tcp6);
  EXPECT_EQ(got.udp4->size(), 1u);
  EXPECT_EQ(fake.process_image_path(4), "C:\\a.exe");
  EXPECT_EQ(fake.process_user(4), std::nullopt);
  EXPECT_EQ(fake.process_image_path(5), std::nullopt);
  EXPECT_EQ(fake.snapshot_calls(), 1u);
  EXPECT_EQ(fake.image_path_calls(), 2u);
}

}  // namespace
}  // namespace quarnel::os
