// The local DNS server as bench/dns_peer.sh runs it beside Unbound: the real
// `serve_dns` with its response cache primed from a list of names, so every
// query of the run is a cache hit answered in the receive loop.
//
// usage: dns_peer_server PORT THREADS NAMES_FILE
//   NAMES_FILE: one "name address" line per name (IPv4 address); each name
//   gets the answer an upstream would send, one A record with a TTL of
//   3600 s. A name not on the list is answered by a stand-in upstream with
//   192.0.2.1 (and then cached), as a local upstream would.
// Prints "ready" on standard output once it listens; stops on SIGINT/SIGTERM.
#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/log.h"
#include "dns/server.h"
#include "dns/upstream_registry.h"

namespace {

using namespace quarnel::dns;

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT THREADS NAMES_FILE\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const auto threads = static_cast<std::size_t>(std::stoi(argv[2]));
  quarnel::common::Logger::instance().set_min_level(quarnel::common::LogLevel::Error);

  auto cache = std::make_shared<ResponseCache>();
  std::ifstream names(argv[3]);
  std::string line;
  std::size_t primed = 0;
  while (std::getline(names, line)) {
    std::istringstream fields(line);
    std::string name, address;
    if (!(fields >> name >> address)) continue;
    auto qname = Name::from_text(name);
    std::array<std::uint8_t, 4> a{};
    if (!qname || ::inet_pton(AF_INET, address.c_str(), a.data()) != 1) {
      std::fprintf(stderr, "bad line: %s\n", line.c_str());
      return 2;
    }
    cache->response_cache_insert(*qname, RecordType::A, answer_for(make_query(*qname, RecordType::A), a));
    ++primed;
  }
  auto registry = std::make_shared<UpstreamRegistry>(
      std::vector<std::shared_ptr<UpstreamProvider>>{std::make_shared<LocalUpstream>(cache)}, cache);

  boost::asio::io_context ctx;
  auto work = boost::asio::make_work_guard(ctx);
  quarnel::common::CancellationToken stop;
  DnsServerOptions options;
  options.udp_threads = threads;
  options.udp_receive_buffer_bytes = 4 << 20;  // as the script's so-rcvbuf for Unbound
  options.inline_cache = cache;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  options.on_listening = [&](std::string_view transport, std::string_view ip, std::uint16_t) {
    if (transport != "udp" || ip != "127.0.0.1") return;
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  };
  std::atomic<bool> ended{false};
  boost::asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) { stop.cancel(); });
  boost::asio::co_spawn(ctx, start_dns_server(registry, stop, nullptr, port, options), [&](std::exception_ptr) {
    ended = true;
    signals.cancel();
    work.reset();
  });
  std::vector<std::thread> runtime;
  for (int i = 0; i < 2; ++i) runtime.emplace_back([&] { ctx.run(); });
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return ready || ended.load(); });
  }
  if (ready) std::cout << "ready primed=" << primed << std::endl;
  for (auto& t : runtime) t.join();
  return ready ? 0 : 1;
}
