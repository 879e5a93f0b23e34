// Block lists at the size of the largest public lists: one million names.
// Load time and memory of a parsed list, lookups per second of the
// parent-domain match, and NXDOMAIN answers per second through the UDP
// listener (answered in the receive loop).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "alloc_counter.h"
#include "common/log.h"
#include "dns/blocklist.h"
#include "dns/blocklist_source.h"
#include "dns/codec.h"
#include "dns/server.h"

namespace {

using namespace quarnel::dns;

constexpr int kNames = 1'000'000;

// Names shaped like those of real lists: a host label, a site label and a
// handful of top-level domains.
std::string listed_name(int i) { return fmt::format("ads{}.tracker{}.example{}", i, i % 9973, i % 7); }

const std::string& list_text() {
  static const std::string text = [] {
    std::string t;
    t.reserve(kNames * 40);
    t += "# generated list\n";
    for (int i = 0; i < kNames; ++i) t += fmt::format("0.0.0.0 {}\n", listed_name(i));
    return t;
  }();
  return text;
}

long resident_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void BM_BlocklistLoad1M(benchmark::State& state) {
  const std::string& text = list_text();
  std::size_t bytes = 0, names = 0;
  long rss_growth = 0;
  for (auto _ : state) {
    const long before = resident_kib();
    auto set = parse_blocklist_text(text);
    rss_growth = resident_kib() - before;
    bytes = set->memory_bytes();
    names = set->size();
    benchmark::DoNotOptimize(set);
  }
  state.counters["names"] = static_cast<double>(names);
  state.counters["set_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["rss_growth_MiB"] = static_cast<double>(rss_growth) / 1024;
}
BENCHMARK(BM_BlocklistLoad1M)->Unit(benchmark::kMillisecond)->Iterations(3);

std::shared_ptr<const NameSet> g_set;

void BM_BlocklistLookup(benchmark::State& state) {
  if (state.thread_index() == 0 && !g_set) g_set = parse_blocklist_text(list_text());
  // Half listed (as subdomains, so every label is tried), half not.
  std::vector<std::string> probes;
  for (int i = 0; i < 4096; ++i)
    probes.push_back(i % 2 == 0 ? fmt::format("www.{}", listed_name(i * 97 % kNames))
                                : fmt::format("www.site{}.example{}.", i, i % 7));
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += blocklist_contains_domain(*g_set, probes[i++ & 4095]) ? 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlocklistLookup)->Threads(1)->Threads(4);

// The server with a block list, `threads` receive threads.
class BlockingServer {
 public:
  explicit BlockingServer(int threads) : work_(ctx_.get_executor()) {
    quarnel::common::Logger::instance().set_min_level(quarnel::common::LogLevel::Error);
    auto resolver = std::make_shared<BlocklistResolver>(nullptr);
    resolver->remote_list->store(parse_blocklist_text(list_text()));
    DnsServerOptions options;
    options.udp_threads = static_cast<std::size_t>(threads);
    options.inline_responder = std::make_shared<BlocklistInlineResponder>(resolver);
    options.on_listening = [this](std::string_view transport, std::string_view ip, std::uint16_t port) {
      if (transport != "udp") return;
      std::lock_guard lock(mu_);
      if (ip == "127.0.0.1") port_ = port;
      ++udp_listening_;
      cv_.notify_all();
    };
    boost::asio::co_spawn(ctx_, start_dns_server(resolver, token_, nullptr, 0, options), [](std::exception_ptr) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return port_ != 0 && udp_listening_ == 2; });
  }
  ~BlockingServer() {
    token_.cancel();
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  quarnel::common::CancellationToken token_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint16_t port_ = 0;
  int udp_listening_ = 0;
};

std::unique_ptr<BlockingServer> g_server;
std::atomic<std::int64_t> g_lost{0};

void BM_UdpBlockedQps(benchmark::State& state) {
  if (state.thread_index() == 0) g_server = std::make_unique<BlockingServer>(static_cast<int>(state.range(0)));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes query = *serialize_message(
      make_query(*Name::from_text(listed_name(state.thread_index() * 7919 + 1)), RecordType::A, 0x1234));
  std::uint8_t reply[2048];
  std::int64_t lost = 0, nx = 0;
  bool connected = false;
  std::uint64_t before = 0;
  for (auto _ : state) {
    if (!connected) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(g_server->port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      connected = true;
      before = quarnel::bench::allocation_count();
    }
    ::send(fd, query.data(), query.size(), 0);
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n <= 0) ++lost;
    else if ((reply[3] & 0x0F) == 3) ++nx;
  }
  const std::uint64_t allocations = quarnel::bench::allocation_count() - before;
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  g_lost.fetch_add(lost + (static_cast<std::int64_t>(state.iterations()) - lost - nx));
  if (state.thread_index() == 0) {
    state.counters["lost_or_not_nx"] = static_cast<double>(g_lost.exchange(0));
    state.counters["allocs/query"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * state.threads());
    g_server.reset();
  }
}
// Arg: server receive threads; Threads: concurrent clients.
BENCHMARK(BM_UdpBlockedQps)->Arg(1)->Arg(4)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
