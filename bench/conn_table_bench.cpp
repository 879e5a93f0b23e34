// Connection-table cost: one full read of the machine's TCP and UDP tables
// with their owning processes while this process holds 5,000 loopback
// sockets (2,000 connected TCP pairs, their listener and 999 UDP sockets),
// read by a fresh reader (nothing known yet) and by a reader that polls again
// (what the pollers do every interval); and the PID-tuple lookup that misses
// its exact tuple, with 3,208 tuples in the table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "interception/pid_tuple.h"
#include "os/conn_table.h"

namespace {

using namespace quarnel;

constexpr int kPairs = 2000;
constexpr int kUdp = 999;

// Sockets held open for the whole run.
struct LoopbackSockets {
  std::vector<int> fds;

  LoopbackSockets() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4096) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    fds.push_back(listener);
    for (int i = 0; i < kPairs; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM, 0);
      if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
      const int s = ::accept(listener, nullptr, nullptr);
      if (s < 0) std::abort();
      fds.push_back(c);
      fds.push_back(s);
    }
    for (int i = 0; i < kUdp; ++i) {
      const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (u < 0 || ::bind(u, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) std::abort();
      fds.push_back(u);
    }
  }
  ~LoopbackSockets() {
    for (int fd : fds) ::close(fd);
  }
};

LoopbackSockets& sockets() {
  static LoopbackSockets s;
  return s;
}

std::size_t rows_of(const os::ConnTableSnapshot& snap) {
  std::size_t n = 0;
  if (snap.tcp4) n += snap.tcp4->size();
  if (snap.tcp6) n += snap.tcp6->size();
  if (snap.udp4) n += snap.udp4->size();
  if (snap.udp6) n += snap.udp6->size();
  return n;
}

void BM_ConnTableFirstRead(benchmark::State& state) {
  sockets();
  std::size_t rows = 0;
  for (auto _ : state) {
    os::ProcConnectionTables tables;
    auto snap = tables.snapshot();
    rows = rows_of(snap);
    benchmark::DoNotOptimize(snap);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ConnTableFirstRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnTableRepeatedRead(benchmark::State& state) {
  sockets();
  os::ProcConnectionTables tables;
  benchmark::DoNotOptimize(tables.snapshot());
  std::size_t rows = 0;
  for (auto _ : state) {
    auto snap = tables.snapshot();
    rows = rows_of(snap);
    benchmark::DoNotOptimize(snap);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ConnTableRepeatedRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// 3,208 TCP tuples on distinct local ports. Argument 1: the probe's local
// socket is listed but its remote is not (the local-socket fallback answers);
// argument 0: nothing on that local port (a miss).
void BM_PidTupleLookupMiss(benchmark::State& state) {
  os::FakeConnectionTables fake;
  os::ConnTableSnapshot snap;
  std::vector<os::TcpTableRow> rows;
  for (int i = 0; i < 3208; ++i) {
    os::TcpTableRow r;
    r.state = os::TcpState::Established;
    r.local.addr = {10, 0, 0, 5};
    r.local.port = static_cast<std::uint16_t>(20000 + i);
    r.remote.addr = {93, 184, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    r.remote.port = 443;
    r.pid = static_cast<std::uint32_t>(100 + i % 50);
    rows.push_back(r);
  }
  snap.tcp4 = rows;
  fake.set_snapshot(snap);
  interception::PidTupleTable table;
  interception::pid_tuple_poll_once(table, fake, 0);
  core::SocketAddr local;
  local.ip.family = config::IpAddress::Family::V4;
  local.ip.bytes = {10, 0, 0, 5};
  local.port = state.range(0) == 1 ? 21000 : 9;
  core::SocketAddr remote;
  remote.ip.family = config::IpAddress::Family::V4;
  remote.ip.bytes = {8, 8, 8, 8};
  remote.port = 53;
  for (auto _ : state) {
    auto hit = interception::lookup_pid_tuple(table, config::Protocol::Tcp, local, remote);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_PidTupleLookupMiss)->Arg(0)->Arg(1);

}  // namespace
