// DNS hot paths: the codec's parse and build cost, a cache hit, and
// cache-hit queries per second through the real UDP listener on loopback,
// driven by a small load generator of our own (blocking UDP clients, one
// query in flight each).
//
// Every allocation of the process is counted (operator new is replaced
// below), and the cache-hit benchmarks report `allocs/answer`: a cached
// answer, made in the server's receive loop, must cost none. The side-by-side
// comparison with Unbound is bench/dns_peer.sh.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <memory>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/log.h"
#include "dns/codec.h"
#include "dns/response_cache.h"
#include "dns/wire_answer.h"
#include "dns/server.h"
#include "dns/tests/dns_client.h"
#include "dns/tests/support/running_server.h"
#include "dns/upstream_registry.h"

std::atomic<std::uint64_t> g_allocations{0};  // by every thread but the load generator's
thread_local std::uint64_t t_allocations = 0;  // by this thread
thread_local bool t_load_generator = false;    // set by the benchmark's client threads

void* operator new(std::size_t n) {
  if (!t_load_generator) g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

// The receive loop's work for one cached answer: view the query, look it up
// by its wire question, fit the stored bytes into the reply buffer.
void BM_InlineCacheAnswer(benchmark::State& state) {
  static std::unique_ptr<ResponseCache> cache;
  if (state.thread_index() == 0) {
    cache = std::make_unique<ResponseCache>();
    cache->response_cache_insert(N("www.example.com"), RecordType::A, typical_answer());
  }
  Message q = make_query(N("wWw.Example.COM"), RecordType::A, 0x4321);
  q.edns = Edns{};
  const Bytes query = *serialize_message(q);
  std::uint8_t out[512];
  std::size_t answered = 0;
  const std::uint64_t before = t_allocations;
  for (auto _ : state) {
    auto view = view_simple_query(query);
    auto hit = cache->answer_inline(*view, cache->now_ns(), out);
    answered += hit ? 1 : 0;
    benchmark::DoNotOptimize(out);
  }
  const std::uint64_t allocations = t_allocations - before;  // this thread's, in the loop
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["allocs/answer"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.counters["missed"] = static_cast<double>(state.iterations() - answered);
  }
}
BENCHMARK(BM_InlineCacheAnswer)->Threads(1)->Threads(4);

// The receive loop's cache work for one batch as a busy receive thread
// meets it: 10,000 names cached (each a lone address, as most answers are),
// a batch of 64 queries for names drawn at random, each in a datagram buffer
// of its own, and a system call before each batch, where the loop has its
// recvmmsg: on a kernel with page-table isolation it leaves the TLB cold, so
// every page a lookup touches costs a walk. Per query: the datagram's bytes
// written and viewed, then prefetch, lookup and fit, under one read hold per
// batch. Arg: the system call (1) or none (0), so the two rows show what the
// cold TLB costs.
void BM_InlineCacheBatch(benchmark::State& state) {
  constexpr std::size_t kNames = 10'000;
  constexpr std::size_t kBatch = 64;
  // The queries in the order they arrive, each in a record of its own, read
  // in turn, so drawing them costs a stream of reads (the kernel copies
  // datagrams from buffers it just filled), not a random walk of its own.
  constexpr std::size_t kRecord = 64;
  constexpr std::size_t kArrivals = 1 << 16;
  ResponseCache cache;
  std::vector<Bytes> wires;
  for (std::size_t i = 0; i < kNames; ++i) {
    const Name name = N(fmt::format("h{}.z{}.peer.bench", i, i % 97));
    const Message q = make_query(name, RecordType::A, 1);
    Message a = make_response(q, ResponseCode::NoError);
    a.answers.push_back(
        make_a_record(name, 3600, {10, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i)}));
    cache.response_cache_insert(name, RecordType::A, a);
    wires.push_back(*serialize_message(q));
  }
  std::vector<std::uint8_t> arrivals(kArrivals * kRecord);
  std::uint64_t next = 0x9E3779B97F4A7C15ull;
  for (std::size_t k = 0; k < kArrivals; ++k) {
    next = next * 6364136223846793005ull + 1442695040888963407ull;
    const Bytes& w = wires[(next >> 33) % kNames];
    if (w.size() >= kRecord) {
      state.SkipWithError("a query does not fit its arrival record");
      return;
    }
    arrivals[k * kRecord] = static_cast<std::uint8_t>(w.size());
    std::memcpy(&arrivals[k * kRecord + 1], w.data(), w.size());
  }
  const bool syscall_per_batch = state.range(0) != 0;
  std::vector<std::array<std::uint8_t, kUdpReceiveBuffer>> buffers(kBatch);
  std::array<QueryView, kBatch> views{};
  std::array<std::size_t, kBatch> hashes{};
  std::size_t at = 0;
  std::size_t answered = 0;
  std::size_t asked = 0;
  for (auto _ : state) {
    if (syscall_per_batch) benchmark::DoNotOptimize(::syscall(SYS_getppid));
    // Where the kernel writes the batch's datagrams, and the loop views them.
    for (std::size_t i = 0; i < kBatch; ++i, at = (at + 1) % kArrivals) {
      const std::uint8_t* record = &arrivals[at * kRecord];
      std::memcpy(buffers[i].data(), record + 1, record[0]);
      views[i] = *view_simple_query({buffers[i].data(), record[0]});
    }
    const std::int64_t now_ns = cache.now_ns();
    ResponseCache::InlineBatch batch(cache);
    batch.prefetch(views, hashes);
    for (std::size_t i = 0; i < kBatch; ++i) {
      const auto hit = batch.answer(views[i], hashes[i], now_ns, std::span(buffers[i]).first(512));
      answered += hit ? 1 : 0;
    }
    asked += kBatch;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(asked));
  state.counters["missed"] = static_cast<double>(asked - answered);
}
BENCHMARK(BM_InlineCacheBatch)->Arg(1)->Arg(0);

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

// The server on a loopback port with `threads` receive threads (answering
// cached names in the loop) and two runtime threads for the rest, with
// www.example.com in its cache.
std::unique_ptr<testing::RunningServer> cache_hit_server(int threads) {
  quarnel::common::Logger::instance().set_min_level(quarnel::common::LogLevel::Error);
  auto cache = std::make_shared<ResponseCache>();
  auto registry = std::make_shared<UpstreamRegistry>(
      std::vector<std::shared_ptr<UpstreamProvider>>{std::make_shared<CachingProvider>(cache)}, cache);
  DnsServerOptions options;
  options.udp_threads = static_cast<std::size_t>(threads);
  options.inline_cache = cache;
  auto server = testing::running_udp_server(registry, options);
  if (!server) return nullptr;
  // The first query is a miss, resolved and stored; the benchmark's are hits.
  (void)testing::udp_exchange(server->port("udp 127.0.0.1"), query_bytes(), std::chrono::seconds(2));
  // The reply leaves before its task has wound down; let it finish, so the
  // benchmark's window holds cache hits alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return server;
}

std::unique_ptr<testing::RunningServer> g_server;
std::atomic<std::int64_t> g_lost{0};

void BM_UdpCacheHitQps(benchmark::State& state) {
  // The clients' own allocations (and the harness's on their threads) are
  // not the server's: what is counted is everything else in the process.
  t_load_generator = true;
  if (state.thread_index() == 0) g_server = cache_hit_server(static_cast<int>(state.range(0)));
  // Google Benchmark starts every thread's loop together, after thread 0's set-up above.
  Bytes query = query_bytes();
  std::uint8_t reply[2048];
  std::int64_t lost = 0;
  testing::Socket client;
  std::uint64_t before = 0;
  for (auto _ : state) {
    if (!client.ok()) {
      if (!g_server) {
        state.SkipWithError("the server did not come up");
        break;
      }
      client = testing::udp_socket(false, g_server->port("udp 127.0.0.1"), std::chrono::seconds(2));
      before = g_allocations.load();
    }
    ::send(client.fd(), query.data(), query.size(), 0);
    if (::recv(client.fd(), reply, sizeof reply, 0) <= 0) ++lost;
  }
  const std::uint64_t allocations = g_allocations.load() - before;
  state.SetItemsProcessed(state.iterations());
  g_lost.fetch_add(lost);
  if (state.thread_index() == 0) {
    // (Only thread 0 touches the counters map, which allocates.)
    state.counters["lost"] = static_cast<double>(g_lost.exchange(0));
    // The server's allocations over thread 0's window, per answer of every client.
    state.counters["allocs/answer"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * state.threads());
    g_server.reset();
  }
}
// Arg: server receive threads; Threads: concurrent clients.
BENCHMARK(BM_UdpCacheHitQps)->Arg(1)->Arg(4)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
