// DNS hot paths: the codec's parse and build cost, a cache hit, and
// cache-hit queries per second through the real UDP listener on loopback,
// driven by a small load generator of our own (blocking UDP clients, one
// query in flight each).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.h"
#include "dns/codec.h"
#include "dns/response_cache.h"
#include "dns/server.h"
#include "dns/upstream_registry.h"

namespace {

using namespace quarnel::dns;

Name N(std::string_view t) { return *Name::from_text(t); }

Message typical_answer() {
  Message q = make_query(N("www.example.com"), RecordType::A, 0x1234);
  q.edns = Edns{};
  Message m = make_response(q, ResponseCode::NoError);
  m.answers.push_back(make_name_record(N("www.example.com"), RecordType::CNAME, 300, N("cdn.example.net")));
  m.answers.push_back(make_a_record(N("cdn.example.net"), 60, {192, 0, 2, 1}));
  m.answers.push_back(make_a_record(N("cdn.example.net"), 60, {192, 0, 2, 2}));
  return m;
}

Bytes query_bytes() {
  Message q = make_query(N("www.example.com"), RecordType::A, 0x1234);
  q.edns = Edns{};
  return *serialize_message(q);
}

void BM_ParseQuery(benchmark::State& state) {
  Bytes wire = query_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(parse_message(wire));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseQuery);

void BM_ParseAnswer(benchmark::State& state) {
  Bytes wire = *serialize_message(typical_answer());
  for (auto _ : state) benchmark::DoNotOptimize(parse_message(wire));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAnswer);

void BM_BuildAnswer(benchmark::State& state) {
  Message m = typical_answer();
  Bytes out;
  for (auto _ : state) {
    auto r = serialize_message_into(m, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAnswer);

void BM_CacheHit(benchmark::State& state) {
  ResponseCache cache;
  Message m = typical_answer();
  cache.response_cache_insert(N("www.example.com"), RecordType::A, m);
  Name name = N("WWW.example.com");
  for (auto _ : state) benchmark::DoNotOptimize(cache.response_cache_get(name, RecordType::A));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(4);

// Answers once and stores the answer, as a real provider does.
class CachingProvider final : public UpstreamProvider {
 public:
  explicit CachingProvider(std::shared_ptr<ResponseCache> cache) : cache_(std::move(cache)) {}
  std::string_view name() const override { return "bench"; }
  Task<quarnel::common::Result<Message>> query(Message request) override {
    Message answer = make_response(request, ResponseCode::NoError);
    answer.answers.push_back(make_a_record(request.questions[0].name, 3600, {192, 0, 2, 1}));
    cache_->response_cache_insert(request.questions[0].name, request.questions[0].type, answer);
    co_return answer;
  }

 private:
  std::shared_ptr<ResponseCache> cache_;
};

// The server on a loopback port with `threads` runtime threads.
class BenchServer {
 public:
  explicit BenchServer(int threads) : work_(ctx_.get_executor()) {
    quarnel::common::Logger::instance().set_min_level(quarnel::common::LogLevel::Error);
    auto cache = std::make_shared<ResponseCache>();
    auto registry = std::make_shared<UpstreamRegistry>(
        std::vector<std::shared_ptr<UpstreamProvider>>{std::make_shared<CachingProvider>(cache)}, cache);
    DnsServerOptions options;
    options.on_listening = [this](std::string_view transport, std::string_view ip, std::uint16_t port) {
      if (transport != "udp" || ip != "127.0.0.1") return;
      std::lock_guard lock(mu_);
      port_ = port;
      cv_.notify_all();
    };
    boost::asio::co_spawn(ctx_, start_dns_server(registry, token_, nullptr, 0, options), [](std::exception_ptr) {});
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return port_ != 0; });
  }
  ~BenchServer() {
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
};

std::unique_ptr<BenchServer> g_server;

void BM_UdpCacheHitQps(benchmark::State& state) {
  if (state.thread_index() == 0) g_server = std::make_unique<BenchServer>(static_cast<int>(state.range(0)));
  // Google Benchmark starts every thread's loop together, after thread 0's set-up above.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes query = query_bytes();
  std::uint8_t reply[2048];
  std::int64_t lost = 0;
  bool connected = false;
  for (auto _ : state) {
    if (!connected) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(g_server->port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      connected = true;
    }
    ::send(fd, query.data(), query.size(), 0);
    if (::recv(fd, reply, sizeof reply, 0) <= 0) ++lost;
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.counters["lost"] = static_cast<double>(lost);
  if (state.thread_index() == 0) g_server.reset();
}
// Arg: server runtime threads; Threads: concurrent clients.
BENCHMARK(BM_UdpCacheHitQps)->Arg(1)->Arg(4)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
