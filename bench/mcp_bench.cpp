// The local API over loopback with a full ring of 50,000 flows, each beside
// its peer in the same run:
// - requests per second of GET "/v1/status" and of POST "/mcp" tools/call
//   flows_summary through the real server (connect, request, answer,
//   close), beside a bare loopback server on the same kind of socket that
//   reads the head and writes a canned answer of the same size: the floor of
//   one connection per request, with the ratio;
// - the time the shared lock is held per flows summary (the 500-entry copy;
//   goal under 1 ms), beside the plain form that builds the whole summary
//   with the lock held, with the ratio.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/unique_fd.h"
#include "monitors/mcp_server.h"
#include "state/shell_state.h"

namespace {

using quarnel::common::UniqueFd;
using quarnel::monitors::McpServer;
using Clock = std::chrono::steady_clock;

const std::string kToken(64, 'b');

std::shared_ptr<quarnel::state::SharedShellState> full_ring() {
  auto shell = std::make_shared<quarnel::state::SharedShellState>();
  auto s = shell->lock();
  for (int i = 0; i < 50'000; ++i) {
    quarnel::state::FlowLogEntry e;
    e.timestamp = "2026-12-16T08:00:00.000Z";
    e.verdict = i % 4 == 0 ? "Block" : "Accept";
    e.process_name = "proc" + std::to_string(i % 40) + ".exe";
    e.dst_ip = "198.51.100." + std::to_string(i % 250);
    e.dst_port = 443;
    e.protocol = "Tcp";
    if (i % 3 != 0) e.domain = "host" + std::to_string(i % 90) + ".example";
    e.bytes_total = 1000 + static_cast<std::uint64_t>(i);
    s->recent_events.push_back(std::move(e));
  }
  return shell;
}

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return UniqueFd();
  return fd;
}

// One request, the whole answer read until close; the answer's size.
std::size_t round_trip(std::uint16_t port, const std::string& request) {
  auto fd = connect_to(port);
  if (!fd.valid()) return 0;
  (void)!::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  char buf[16384];
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

// The floor: accept, read to the blank line (and a body of the announced
// length), write `answer`, close; one connection at a time, as ours.
class BareServer {
 public:
  explicit BareServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    (void)::bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
    (void)::listen(listener_.get(), 128);
    (void)::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~BareServer() {
    stop_ = true;
    (void)connect_to(port_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (stop_ || !conn.valid()) continue;
      std::string in;
      char buf[2048];
      std::size_t need = std::string::npos;
      while (in.size() < need) {
        const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          const auto cl = in.find("Content-Length: ");
          need = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0);
        }
      }
      (void)!::send(conn.get(), answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::shutdown(conn.get(), SHUT_WR);
    }
  }
  std::string answer_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string request(std::string_view method, std::string_view target, std::string_view body) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         kToken + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

void serve_beside_floor(benchmark::State& state, const std::string& req) {
  auto shell = full_ring();
  McpServer server({"1.0.3"});
  if (!server.start(shell, 0, kToken)) {
    state.SkipWithError("the server did not start");
    return;
  }
  // The floor answers as many bytes as ours does.
  const std::size_t answer_size = round_trip(server.port(), req);
  BareServer floor(std::string(answer_size, 'x'));
  Clock::duration ours{}, bare{};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bytes += round_trip(server.port(), req);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(round_trip(floor.port(), req));
    auto t2 = Clock::now();
    ours += t1 - t0;
    bare += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double ours_s = std::chrono::duration<double>(ours).count();
  const double bare_s = std::chrono::duration<double>(bare).count();
  state.counters["ours_req_per_s"] = n / ours_s;
  state.counters["floor_req_per_s"] = n / bare_s;
  state.counters["ours_vs_floor"] = bare_s / ours_s;
  state.counters["answer_bytes"] = static_cast<double>(bytes) / n;
  server.stop();
}

void BM_StatusRequest(benchmark::State& state) { serve_beside_floor(state, request("GET", "/v1/status", "")); }
BENCHMARK(BM_StatusRequest)->UseRealTime()->MinTime(2.0);

void BM_FlowsSummaryToolCall(benchmark::State& state) {
  serve_beside_floor(state, request("POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"flows_summary"}})"));
}
BENCHMARK(BM_FlowsSummaryToolCall)->UseRealTime()->MinTime(2.0);

// The shared lock's hold per summary: ours copies the 500 newest entries
// under it; the plain form builds the whole summary under it.
void BM_FlowsSummaryLockHold(benchmark::State& state) {
  auto shell = full_ring();
  Clock::duration ours{}, plain{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto samples = quarnel::monitors::copy_flow_window(*shell);  // the lock's whole hold
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(quarnel::monitors::summarize_flows(*samples));
    auto t2 = Clock::now();
    {
      auto s = shell->lock();
      std::vector<quarnel::monitors::McpFlowSample> under;
      const auto& ring = s->recent_events;
      for (std::size_t i = 0; i < 500; ++i) {
        const auto& e = ring[ring.size() - 1 - i];
        under.push_back({e.timestamp, e.verdict, e.process_name, e.dst_ip, e.dst_port, e.protocol, e.domain,
                         e.bytes_total.value_or(0)});
      }
      benchmark::DoNotOptimize(quarnel::monitors::summarize_flows(under));
    }
    auto t3 = Clock::now();
    ours += t1 - t0;
    plain += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_lock_us"] = std::chrono::duration<double, std::micro>(ours).count() / n;
  state.counters["plain_lock_us"] = std::chrono::duration<double, std::micro>(plain).count() / n;
  state.counters["plain_vs_ours"] = std::chrono::duration<double>(plain).count() / std::chrono::duration<double>(ours).count();
}
BENCHMARK(BM_FlowsSummaryLockHold)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
