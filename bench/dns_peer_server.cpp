// The local DNS server as bench/dns_peer.sh runs it beside Unbound, in one of
// two set-ups:
//
//   dns_peer_server PORT THREADS cache NAMES_FILE
//     The real `serve_dns` with its response cache primed from a list of
//     names, so every query of the run is a cache hit answered in the
//     receive loop. NAMES_FILE: one "name address" line per name (IPv4
//     address); each name gets the answer an upstream would send, one A
//     record with a TTL of 3600 s.
//
//   dns_peer_server PORT THREADS block LIST_FILE [NEW_LIST_FILE]
//     The engine's chain (block lists, hot-swap stage, upstream registry)
//     with LIST_FILE, a hosts-format block list, restored the way the engine
//     restores its block-list cache at start: listed names get NXDOMAIN from
//     the receive loop. On SIGUSR1 the server reads NEW_LIST_FILE (LIST_FILE
//     when none is given) into memory, as a download would hold it, and
//     installs it as a refresh does, while it keeps answering; the script
//     watches the resident set meanwhile.
//
// In both, a name that is neither cached nor listed is answered by a
// stand-in upstream with 192.0.2.1 (and then cached), as a local upstream
// would. Prints "ready ..." on standard output once both UDP listeners
// listen, "swapped ..." after each swap; stops on SIGINT/SIGTERM.
#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "common/file_read.h"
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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 4 ? argv[3] : "";
  if (!((mode == "cache" && argc == 5) || (mode == "block" && (argc == 5 || argc == 6)))) {
    std::fprintf(stderr, "usage: %s PORT THREADS cache NAMES_FILE\n       %s PORT THREADS block LIST_FILE [NEW_LIST_FILE]\n",
                 argv[0], argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const auto threads = static_cast<std::size_t>(std::stoi(argv[2]));
  const std::string list_path = argv[4];
  const std::string new_list_path = argc == 6 ? argv[5] : list_path;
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
  } else {
    blocklist = std::make_shared<BlocklistResolver>(std::make_shared<HotSwapResolver>(registry, DnsMode::PublicEncrypted));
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
  std::cout << "ready " << loaded << std::endl;
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0 || signal != SIGUSR1) break;
    if (!blocklist) continue;
    // The new list arrives whole in memory, as a download's body does, and
    // is installed while the old one keeps answering.
    const auto start = Clock::now();
    auto text = quarnel::common::read_file_bytes<std::string>(new_list_path, kMaxBlocklistBodyBytes);
    if (!text) {
      std::cout << "swap failed: " << text.error().full_text() << std::endl;
      continue;
    }
    auto installed = apply_blocklist_download(*blocklist, *text, new_list_path);
    text->clear();
    text->shrink_to_fit();
    if (installed) std::cout << fmt::format("swapped names={} swap_ms={:.0f}", *installed, ms_since(start)) << std::endl;
    else std::cout << "swap failed: " << installed.error().full_text() << std::endl;
  }
  return 0;
}
