#include "bridge/dns/dns_cache_poller.h"

#include <thread>
#include <utility>

#include "common/hash_mix.h"
#include "common/log.h"
#include "common/utf8.h"
#include "os/dns_cache_sim.h"

namespace quarnel::bridge {
namespace {

using namespace std::string_view_literals;

// The Unicode white space at the start of `s`: its length in bytes, or 0.
// Matched on the raw bytes: an invalid sequence never holds an ASCII byte
// or a lead byte, so trimming before the UTF-8 repair gives what trimming
// after it would.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                // U+2000..200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  for (;;) {
    std::size_t n = 0;
    for (std::size_t len = 1; len <= 3 && n == 0; ++len)
      if (s.size() >= len && space_at(s.substr(s.size() - len)) == len) n = len;
    if (n == 0) return s;
    s.remove_suffix(n);
  }
}

}  // namespace

std::size_t DnsCachePairHash::operator()(const DnsCachePair& p) const noexcept {
  return static_cast<std::size_t>(
      common::mix64(std::hash<std::string_view>{}(*p.name) ^ (std::hash<std::string_view>{}(p.address) * 31)));
}

std::vector<DnsCachePair> parse_displaydns(std::string_view output) {
  if (output.size() >= kDisplayDnsMaxBytes) {
    // The reader stopped at the cap: a last line cut short is left out.
    output = output.substr(0, kDisplayDnsMaxBytes);
    const auto nl = output.rfind('\n');
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(0, nl + 1);
  }
  std::vector<DnsCachePair> pairs;
  std::shared_ptr<const std::string> name;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (value.empty() || key.size() < 11) continue;
    if (key.starts_with("Record Name"sv)) {
      name = value.size() > kDisplayDnsMaxNameBytes ? nullptr
                                                     : std::make_shared<const std::string>(common::utf8_lossy(value));
    } else if (key.starts_with("A (Host) Record"sv) || key.starts_with("AAAA Record"sv)) {
      if (name) pairs.push_back(DnsCachePair{name, common::utf8_lossy(value)});
    }
  }
  return pairs;
}

bool is_reverse_lookup_name(std::string_view name) {
  return name.ends_with(".in-addr.arpa"sv) || name.ends_with(".ip6.arpa"sv);
}

ObservedFlowEvent dns_cache_flow_event(const DnsCachePair& pair, std::uint64_t now_ms) {
  ObservedFlowEvent e;
  e.kind = "created";
  e.dst = pair.address.find(':') == std::string::npos ? pair.address + ":53" : "[" + pair.address + "]:53";
  e.protocol = "Udp";
  e.dst_port = 53;
  e.timestamp_ms = now_ms;
  e.domain = *pair.name;
  e.direction = "Outbound";
  e.l7_protocol = "Dns";
  return e;
}

bool sleep_and_continue(std::chrono::milliseconds interval) {
  std::this_thread::sleep_for(interval);
  return true;
}

DnsCachePoller::DnsCachePoller(DnsCachePollerInputs inputs) : in_(std::move(inputs)) {
  if (!in_.clock) in_.clock = common::system_clock();
}

std::size_t DnsCachePoller::run_once() {
  ++runs_;
  if (!in_.runner) return 0;
  os::RunOptions options;
  options.max_output = kDisplayDnsMaxBytes;
  // A hung command would stop the poller for good; a minute is far more
  // than the command ever takes.
  options.timeout = std::chrono::seconds(60);
  auto result = in_.runner->run({"ipconfig", "/displaydns"}, options);
  if (!result) return 0;  // retried next run, without a word
  std::size_t fresh = 0;
  for (auto& pair : parse_displaydns(result->out)) {
    if (is_reverse_lookup_name(*pair.name)) continue;
    auto [it, inserted] = seen_.insert(std::move(pair));
    if (!inserted) continue;
    ++fresh;
    if (in_.ui)
      (void)emit_conntrack_packet_event(*in_.ui,
                                        dns_cache_flow_event(*it, static_cast<std::uint64_t>(in_.clock->wall_ms())));
  }
  cumulative_ += fresh;
  if (runs_ == 1 || runs_ % 10 == 0)
    LOG_INFO(kDnsCacheLogTarget, "poll {} emitted {} new; cumulative {}", runs_, fresh, cumulative_);
  if (seen_.size() > kDnsCacheSeenCapacity) seen_.clear();
  return fresh;
}

void run_dns_cache_poller(DnsCachePollerInputs inputs) {
  LOG_INFO(kDnsCacheLogTarget, "poller starting (6s cadence, ipconfig /displaydns; no admin)");
  auto sleep = inputs.sleep ? inputs.sleep : PollSleep(sleep_and_continue);
  DnsCachePoller poller(std::move(inputs));
  do {
    poller.run_once();
  } while (sleep(kDnsCachePollInterval));
}

std::shared_ptr<os::ProcessRunner> default_displaydns_runner() {
  return std::make_shared<os::DnsClientCacheSimulator>(os::default_dns_client_cache_file());
}

}  // namespace quarnel::bridge
