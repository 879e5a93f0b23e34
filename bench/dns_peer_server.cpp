// The local DNS server as bench/dns_peer.sh runs it beside Unbound, in one of
// two set-ups:
//
//   dns_peer_server PORT THREADS cache NAMES_FILE
//     The real `serve_dns` with its response cache primed from a list of
//     names, so every query of the run is a cache hit answered in the
//     receive loop. NAMES_FILE: one "name address" line per name (IPv4
//     address); each name gets the answer an upstream would send, one A
//     record with a TTL of 3600 s. As in the engine, the block lists (empty
//     here) stand in front of the cache in the loop and the chain, so every
//     hit pays for the block-list check too.
//
//   dns_peer_server PORT THREADS block LIST_FILE [NEW_LIST_URL]
//     The engine's chain (block lists, hot-swap stage, upstream registry)
//     with LIST_FILE, a hosts-format block list, restored the way the engine
//     restores its block-list cache at start: listed names get NXDOMAIN from
//     the receive loop. With NEW_LIST_URL the engine's refresh task runs too,
//     and every SIGUSR1 ends its wait: it downloads the list at the URL and
//     installs it while the server keeps answering; the script watches the
//     resident set meanwhile.
//
// In both, a name that is neither cached nor listed is answered by a
// stand-in upstream with 192.0.2.1 (and then cached), as a local upstream
// would. Prints "ready ..." on standard output once both UDP listeners
// listen, "swapped ..." after each swap; stops on SIGINT/SIGTERM.
#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "common/log.h"
#include "dns/blocklist.h"
#include "dns/blocklist_source.h"
#include "dns/server.h"
#include "dns/swappable.h"
#include "dns/tests/support/running_server.h"
#include "dns/upstream_registry.h"

namespace {

using namespace quarnel::dns;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

Message answer_for(const Message& query, std::array<std::uint8_t, 4> address) {
  Message answer = make_response(query, ResponseCode::NoError);
  answer.answers.push_back(make_a_record(query.questions[0].name, 3600, address));
  return answer;
}

// Stands in for a local upstream: answers every name at once and stores it.
class LocalUpstream final : public UpstreamProvider {
 public:
  explicit LocalUpstream(std::shared_ptr<ResponseCache> cache) : cache_(std::move(cache)) {}
  std::string_view name() const override { return "local"; }
  Task<quarnel::common::Result<Message>> query(Message request) override {
    Message answer = answer_for(request, {192, 0, 2, 1});
    cache_->response_cache_insert(request.questions[0].name, request.questions[0].type, answer);
    co_return answer;
  }

 private:
  std::shared_ptr<ResponseCache> cache_;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Primes the cache with NAMES_FILE; the number of names, or -1 on a bad line.
long prime_cache(ResponseCache& cache, const char* path) {
  std::ifstream names(path);
  std::string line;
  long primed = 0;
  while (std::getline(names, line)) {
    std::istringstream fields(line);
    std::string name, address;
    if (!(fields >> name >> address)) continue;
    auto qname = Name::from_text(name);
    std::array<std::uint8_t, 4> a{};
    if (!qname || ::inet_pton(AF_INET, address.c_str(), a.data()) != 1) {
      std::fprintf(stderr, "bad line: %s\n", line.c_str());
      return -1;
    }
    cache.response_cache_insert(*qname, RecordType::A, answer_for(make_query(*qname, RecordType::A), a));
    ++primed;
  }
  return primed;
}

// The engine's refresh task with its waits ended by SIGUSR1 instead of a
// timer, on a runtime thread of its own. Reports each attempt's outcome.
class SignalledRefresh {
 public:
  static constexpr std::uint64_t kInterval = 86400;

  SignalledRefresh(std::string url, std::shared_ptr<BlocklistResolver> resolver) : timer_(ctx_) {
    BlocklistRefreshOptions options;
    options.wait = [this](std::chrono::seconds delay, const quarnel::common::CancellationToken& token) {
      return wait(delay, token);
    };
    asio::co_spawn(ctx_, run_blocklist_refresh(std::move(url), token_, std::move(resolver), kInterval, options),
                   asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~SignalledRefresh() {
    token_.cancel();
    asio::post(ctx_, [this] { timer_.cancel(); });
    thread_.join();
  }
  // Starts the next attempt (from any thread).
  void trigger() {
    asio::post(ctx_, [this] {
      ++pending_;
      timer_.cancel();
    });
  }
  std::function<void(bool installed, double ms)> on_attempt;

 private:
  Task<bool> wait(std::chrono::seconds delay, const quarnel::common::CancellationToken& token) {
    // Called again after every attempt: a full interval follows a success,
    // a back-off delay a failure.
    if (attempted_ && on_attempt) on_attempt(delay == std::chrono::seconds(kInterval), ms_since(started_));
    while (pending_ == 0 && !token.is_cancelled()) {
      timer_.expires_at(Clock::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (token.is_cancelled()) co_return true;
    --pending_;
    attempted_ = true;
    started_ = Clock::now();
    co_return false;
  }

  asio::io_context ctx_;
  asio::steady_timer timer_;
  quarnel::common::CancellationToken token_;
  std::thread thread_;
  int pending_ = 0;  // on the runtime thread only
  bool attempted_ = false;
  Clock::time_point started_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 4 ? argv[3] : "";
  if (!((mode == "cache" && argc == 5) || (mode == "block" && (argc == 5 || argc == 6)))) {
    std::fprintf(stderr, "usage: %s PORT THREADS cache NAMES_FILE\n       %s PORT THREADS block LIST_FILE [NEW_LIST_URL]\n",
                 argv[0], argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const auto threads = static_cast<std::size_t>(std::stoi(argv[2]));
  const std::string list_path = argv[4];
  const std::string new_list_url = argc == 6 ? argv[5] : "";
  if (std::getenv("QUARNEL_LOG") == nullptr)
    quarnel::common::Logger::instance().set_min_level(quarnel::common::LogLevel::Error);

  // Signals are taken by this thread alone, with sigwait: block them before
  // any other thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto cache = std::make_shared<ResponseCache>();
  auto registry = std::make_shared<UpstreamRegistry>(
      std::vector<std::shared_ptr<UpstreamProvider>>{std::make_shared<LocalUpstream>(cache)}, cache);
  DnsServerOptions options;
  options.udp_threads = threads;
  options.udp_receive_buffer_bytes = 4 << 20;  // as the script's so-rcvbuf for Unbound
  options.inline_cache = cache;
  std::shared_ptr<DnsResolver> chain = registry;
  std::shared_ptr<BlocklistResolver> blocklist;
  std::string loaded;
  const auto load_start = Clock::now();
  if (mode == "cache") {
    const long primed = prime_cache(*cache, list_path.c_str());
    if (primed < 0) return 2;
    loaded = fmt::format("primed={}", primed);
    blocklist = std::make_shared<BlocklistResolver>(std::make_shared<HotSwapResolver>(registry, DnsMode::PublicEncrypted));
    options.inline_responder = std::make_shared<BlocklistInlineResponder>(blocklist);
    chain = blocklist;
  } else {
    auto client = BlocklistHttpClient::create();
    if (!client) {
      std::fprintf(stderr, "no HTTP client: %s\n", client.error().full_text().c_str());
      return 2;
    }
    blocklist = std::make_shared<BlocklistResolver>(std::make_shared<HotSwapResolver>(registry, DnsMode::PublicEncrypted),
                                                    *client);
    auto restored = restore_blocklist_cache(*blocklist, list_path);
    if (!restored || *restored == 0) {
      std::fprintf(stderr, "block list %s not loaded: %s\n", list_path.c_str(),
                   restored ? "no names" : restored.error().full_text().c_str());
      return 2;
    }
    options.inline_responder = std::make_shared<BlocklistInlineResponder>(blocklist);
    chain = blocklist;
    loaded = fmt::format("names={} load_ms={:.0f}", *restored, ms_since(load_start));
  }

  auto server = testing::running_udp_server(chain, options, port);
  if (!server) {
    std::fprintf(stderr, "the server did not come up on port %u\n", port);
    return 1;
  }
  std::unique_ptr<SignalledRefresh> refresh;
  std::mutex out_mu;
  if (blocklist && !new_list_url.empty()) {
    refresh = std::make_unique<SignalledRefresh>(new_list_url, blocklist);
    refresh->on_attempt = [&](bool installed, double ms) {
      std::lock_guard lock(out_mu);
      if (installed)
        std::cout << fmt::format("swapped names={} swap_ms={:.0f}", blocklist_entry_count(*blocklist->remote_list), ms)
                  << std::endl;
      else std::cout << "swap failed (the download or the install; QUARNEL_LOG=warn says which)" << std::endl;
    };
  }
  {
    std::lock_guard lock(out_mu);
    std::cout << "ready " << loaded << std::endl;
  }
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0 || signal != SIGUSR1) break;
    if (refresh) refresh->trigger();
  }
  return 0;
}
