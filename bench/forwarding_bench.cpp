// The SIEM forwarder's delivery rates and its behaviour under a stalled
// receiver, each beside its peer in the same run:
// - CEF over TCP and over UDP: events per second through the real thread
//   (channel, batch, guard, formatting, one connection or datagrams per
//   flush) to a loopback receiver that counts lines, beside the same lines
//   preformatted and written over one socket (the wire's own limit);
//   goal for TCP: at least 100,000 events/s;
// - Elastic bulk: events per second through the real thread to a loopback
//   HTTP sink that answers every request, beside the same bodies posted
//   directly with the HTTP client (no guard, no formatting); goal: at
//   least 50,000 events/s;
// - a stalled TCP receiver (it accepts and never reads): the producers'
//   cost per offered event while the forwarder is stuck, at 50,000 and at
//   500,000 events (flat: the channel is full and drops), the events
//   dropped, and the heap held, which stays at the full channel's size.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_bytes.h"
#include "bridge/engine/engine_bridge.h"
#include "common/http/http_client.h"
#include "common/unique_fd.h"
#include "monitors/siem_forwarder.h"

namespace {

using namespace std::chrono_literals;
using quarnel::wire::SharedPacketEvent;
using quarnel::wire::WirePacketEvent;
namespace mon = quarnel::monitors;
namespace st = quarnel::state;

WirePacketEvent event(std::uint64_t i) {
  WirePacketEvent e;
  e.kind = "flow";
  e.src = "192.168." + std::to_string(i % 7) + "." + std::to_string(i % 250 + 1) + ":" + std::to_string(49152 + i % 16000);
  e.dst = "203.0." + std::to_string(i % 113) + "." + std::to_string((i * 7) % 250 + 1) + ":443";
  e.protocol = i % 5 ? "Tcp" : "Udp";
  e.verdict = i % 4 ? "Accept" : "Block";
  e.direction = "Outbound";
  e.dst_port = 443;
  e.timestamp_ms = 1'740'787'200'000 + i;
  e.process_path = "C:\\Program Files\\Vendor\\app" + std::to_string(i % 40) + ".exe";
  e.domain = "cdn" + std::to_string(i % 300) + ".example.com";
  e.l7_protocol = "Tls";
  return e;
}

std::vector<SharedPacketEvent> events(std::size_t n) {
  std::vector<SharedPacketEvent> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::make_shared<const WirePacketEvent>(event(i)));
  return out;
}

mon::ForwardNet loopback_net() {
  mon::ForwardNet net;
  net.resolve = [](const std::string&, std::uint16_t) -> quarnel::common::Result<std::vector<quarnel::config::IpAddress>> {
    return std::vector<quarnel::config::IpAddress>{quarnel::config::IpAddress::v4(127, 0, 0, 1)};
  };
  net.is_internal = [](const quarnel::config::IpAddress& a) { return !(a.is_v4() && a.bytes[0] == 127); };
  return net;
}

quarnel::common::UniqueFd listener(int type, std::uint16_t& port) {
  quarnel::common::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  if (type == SOCK_STREAM) ::listen(fd.get(), 128);
  if (type == SOCK_DGRAM) {
    // Room for a burst of datagrams (past the system's cap when allowed).
    int size = 32 << 20;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  socklen_t len = sizeof at;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len);
  port = ntohs(at.sin_port);
  return fd;
}

std::size_t count_lines(const char* data, std::size_t n) {
  std::size_t lines = 0;
  for (std::size_t i = 0; i < n; ++i) lines += data[i] == '\n';
  return lines;
}

// Counts CEF lines: TCP connections one after another (each ends with a
// line feed), or datagrams (lines inside plus one).
class LineSink {
 public:
  explicit LineSink(int type) : type_(type), fd_(listener(type, port_)) {
    thread_ = std::thread([this] { run(); });
  }
  ~LineSink() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t lines() const { return lines_.load(std::memory_order_acquire); }
  // Waits until `n` lines arrived or nothing came for a second (UDP may
  // lose datagrams); the lines still missing.
  std::uint64_t wait_for(std::uint64_t n) const {
    auto last = lines();
    auto quiet_since = std::chrono::steady_clock::now();
    while (lines() < n) {
      std::this_thread::sleep_for(100us);
      if (const auto now = lines(); now != last) {
        last = now;
        quiet_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet_since > 1s) {
        break;
      }
    }
    return n - std::min(n, lines());
  }

 private:
  void run() {
    std::vector<char> buf(1 << 17);
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (type_ == SOCK_DGRAM) {
        const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
        if (n > 0) lines_.fetch_add(count_lines(buf.data(), n) + 1, std::memory_order_release);
        continue;
      }
      quarnel::common::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      for (ssize_t n; (n = ::recv(c.get(), buf.data(), buf.size(), 0)) > 0;)
        lines_.fetch_add(count_lines(buf.data(), n), std::memory_order_release);
    }
  }
  int type_;
  std::uint16_t port_ = 0;
  quarnel::common::UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> lines_{0};
  std::thread thread_;
};

// Answers every HTTP request with a bulk result without errors, one
// connection at a time; counts the requests.
class HttpSink {
 public:
  HttpSink() : fd_(listener(SOCK_STREAM, port_)) { thread_ = std::thread([this] { run(); }); }
  ~HttpSink() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t requests() const { return requests_.load(std::memory_order_acquire); }

 private:
  void run() {
    std::string in;
    std::vector<char> buf(1 << 17);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\nConnection: close\r\n\r\n"
        "{\"errors\":false,\"items\":[]}";
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      quarnel::common::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      in.clear();
      std::size_t need = std::string::npos;
      for (ssize_t n; (n = ::recv(c.get(), buf.data(), buf.size(), 0)) > 0;) {
        in.append(buf.data(), n);
        if (need == std::string::npos) {
          const auto end = in.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          const auto cl = in.find("Content-Length: ");
          need = end + 4 + (cl < end ? std::stoul(in.substr(cl + 16)) : 0);
        }
        if (in.size() >= need) break;
      }
      (void)::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      requests_.fetch_add(1, std::memory_order_release);
    }
  }
  std::uint16_t port_ = 0;
  quarnel::common::UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> requests_{0};
  std::thread thread_;
};

// The real forwarder thread with one destination, threshold 256.
struct Forwarder {
  Forwarder(std::string id, std::string endpoint) {
    shell->lock()->siem_configs[id] = {true, std::move(endpoint), "", "", 256};
    st::recompute_siem_switches(shell->lock()->siem_configs, *switches);
    mon::SiemForwarderOptions o;
    o.shell = shell;
    o.switches = switches.get();
    o.net = loopback_net();
    o.net.http_timeout = 2s;  // bounds the stalled write, so the stop does not wait long
    o.idle_flush = 50ms;
    auto [t, rx] = quarnel::common::make_channel<SharedPacketEvent>(mon::kSiemChannelCapacity);
    tx = t;
    thread = std::thread([o, rx = std::move(rx), this]() mutable { mon::run_siem_forwarder(std::move(rx), o, stop); });
  }
  ~Forwarder() {
    stop.cancel();
    thread.join();
  }
  std::shared_ptr<st::SharedShellState> shell = std::make_shared<st::SharedShellState>();
  // Shared with the producers' forwarding channels, which read its switch.
  std::shared_ptr<st::ForwardingSwitches> switches = std::make_shared<st::ForwardingSwitches>();
  quarnel::common::CancellationToken stop;
  mon::FlowSender tx;
  std::thread thread;
};

// Rates of our side, read by the peer that runs right after it.
double g_cef_tcp = 0, g_cef_udp = 0, g_bulk = 0, g_stall_ns_first = 0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr std::size_t kEvents = 200'000;

void run_cef(benchmark::State& state, int type, double& rate) {
  LineSink sink(type);
  const std::string scheme = type == SOCK_STREAM ? "tcp" : "udp";
  Forwarder f("cef", scheme + "://siem.bench:" + std::to_string(sink.port()));
  const auto batch = events(kEvents);
  std::uint64_t sent = 0, lost = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& e : batch) (void)f.tx.send(e);  // the bench waits; real producers drop
    sent += batch.size();
    lost = sink.wait_for(sent);
  }
  state.counters["lost_lines"] = static_cast<double>(lost);
  rate = static_cast<double>(sent) / seconds_since(start);
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  auto stats = f.shell->lock()->siem_stats["cef"];
  state.counters["dropped"] = static_cast<double>(stats.dropped);
}

// The same lines preformatted, written in batches of 256 over one TCP
// connection, or as datagrams of whole lines.
void run_raw(benchmark::State& state, int type, double ours) {
  LineSink sink(type);
  const auto batch = events(kEvents);
  std::vector<std::string> datagrams;
  std::string text;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::string line;
    mon::append_cef_line(line, *batch[i], "");
    if (type == SOCK_DGRAM && !text.empty() && text.size() + 1 + line.size() > mon::kMaxUdpPayload) {
      datagrams.push_back(std::move(text));
      text.clear();
    }
    if (type == SOCK_DGRAM && !text.empty()) text += '\n';
    text += line;
    if (type == SOCK_STREAM) text += '\n';
  }
  if (type == SOCK_DGRAM) datagrams.push_back(std::move(text));
  std::uint64_t sent = 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(sink.port());
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    quarnel::common::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (type == SOCK_STREAM) {
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::string_view rest = text;
      while (!rest.empty()) {
        const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(n);
      }
    } else {
      for (const auto& d : datagrams)
        ::sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    fd.reset();
    sent += batch.size();
    sink.wait_for(sent);
  }
  const double rate = static_cast<double>(sent) / seconds_since(start);
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["forwarder/raw"] = ours / rate;  // the forwarder's share of the wire's own rate
}

void BM_SiemCefTcp(benchmark::State& state) { run_cef(state, SOCK_STREAM, g_cef_tcp); }
void BM_RawTcpLines(benchmark::State& state) { run_raw(state, SOCK_STREAM, g_cef_tcp); }
void BM_SiemCefUdp(benchmark::State& state) { run_cef(state, SOCK_DGRAM, g_cef_udp); }
void BM_RawUdpDatagrams(benchmark::State& state) { run_raw(state, SOCK_DGRAM, g_cef_udp); }

void BM_SiemElasticBulk(benchmark::State& state) {
  HttpSink sink;
  Forwarder f("elastic_ecs", "http://siem.bench:" + std::to_string(sink.port()));
  const auto batch = events(50'000);
  std::uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& e : batch) (void)f.tx.send(e);
    sent += batch.size();
    const auto done = [&] {
      auto shell = f.shell->lock();
      const auto& stats = shell->siem_stats["elastic_ecs"];
      return stats.forwarded + stats.dropped >= sent;
    };
    while (!done()) std::this_thread::sleep_for(100us);
  }
  g_bulk = static_cast<double>(sent) / seconds_since(start);
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["dropped"] = static_cast<double>(f.shell->lock()->siem_stats["elastic_ecs"].dropped);
}

// The same bodies (256 documents each) posted with the HTTP client alone.
void BM_DirectBulkPosts(benchmark::State& state) {
  HttpSink sink;
  const auto batch = events(50'000);
  std::vector<std::string> bodies;
  for (std::size_t at = 0; at < batch.size(); at += 256) {
    std::string body;
    for (std::size_t i = at; i < std::min(batch.size(), at + 256); ++i) mon::append_ecs_bulk_item(body, *batch[i], "");
    bodies.push_back(std::move(body));
  }
  std::uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& body : bodies) {
      quarnel::common::HttpRequest r;
      r.method = quarnel::common::HttpRequest::Method::Post;
      r.url = "http://127.0.0.1:" + std::to_string(sink.port()) + "/_bulk";
      r.headers.push_back({"Content-Type", "application/x-ndjson"});
      r.body = body;
      (void)quarnel::common::http_perform(r);
    }
    sent += batch.size();
  }
  const double rate = static_cast<double>(sent) / seconds_since(start);
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["forwarder/direct"] = g_bulk / rate;
}

// Producers offering to the SIEM channel through the one forwarding
// function while the forwarder is stuck writing to a receiver that never
// reads: the cost per event at two lengths of the stall, the drops, and the
// heap held (the full channel; nothing grows with the stall).
void BM_StalledReceiverProducers(benchmark::State& state) {
  std::uint16_t port = 0;
  auto stalled = listener(SOCK_STREAM, port);  // completes connections, never reads
  Forwarder f("cef", "tcp://siem.bench:" + std::to_string(port));
  f.switches->siem_flush_threshold = 256;
  quarnel::bridge::FlowForwardChannels forward;
  forward.siem = f.tx;
  forward.switches = f.switches;  // its switch is on: the destination is enabled
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto one = std::make_shared<const WirePacketEvent>(event(1));
  // Fill the channel and let the forwarder block on the stalled socket.
  for (std::size_t i = 0; i < 100'000; ++i)
    quarnel::bridge::forward_packet_event(forward, quarnel::bridge::forward_targets(forward), one);
  std::this_thread::sleep_for(200ms);
  const auto heap_before = quarnel::bench::live_heap_bytes();
  const auto refused_before = f.switches->siem_channel_full.load();
  std::uint64_t offered = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      auto e = std::make_shared<const WirePacketEvent>(*one);  // a fresh record per event, as producers make
      quarnel::bridge::forward_packet_event(forward, quarnel::bridge::forward_targets(forward), e);
    }
    offered += n;
  }
  const double ns = seconds_since(start) * 1e9 / static_cast<double>(offered);
  const auto heap_after = quarnel::bench::live_heap_bytes();
  if (g_stall_ns_first == 0) {
    g_stall_ns_first = ns;
  } else {
    state.counters["cost_vs_shorter_stall"] = ns / g_stall_ns_first;  // flat: about 1
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(offered));
  state.counters["ns_per_event"] = ns;
  state.counters["dropped"] = static_cast<double>(f.switches->siem_channel_full.load() - refused_before);
  state.counters["heap_growth_kib"] = (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / 1024.0;
  f.stop.cancel();
}

BENCHMARK(BM_SiemCefTcp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawTcpLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SiemCefUdp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RawUdpDatagrams)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SiemElasticBulk)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DirectBulkPosts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StalledReceiverProducers)->Arg(50'000)->Arg(500'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
