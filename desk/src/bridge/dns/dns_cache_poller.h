// The DNS-cache poller: which names this machine resolved, read from the
// system's DNS client cache without administrator rights or capture.
//
// Every six seconds (plus the command's own run time) it runs `ipconfig`
// with "/displaydns" through a ProcessRunner, reads the A and AAAA answers
// out of the printed cache, and sends each (name, address) pair it has not
// sent before as an observed DNS flow to that address ("packet-event", see
// bridge/observation/observed_flow.h). The pairs already sent are remembered in a seen
// set that is emptied, not trimmed, once it passes 8,192 pairs, which trades
// repeated reports for a fixed bound.
//
// The command's output is outside input. It is read only up to
// kDisplayDnsMaxBytes (a cut line at the end is dropped rather than read as
// a shorter value), and the parser walks it in place: only the names and
// addresses it keeps are copied, decoded as UTF-8 with each invalid sequence
// replaced. Lines are matched on the English labels alone; a cache printed
// in another language reports nothing.
//
// The thread body never returns in the application; its sleep is injected
// (returning false ends the loop, for tests) and so is its clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bridge/observation/observed_flow.h"
#include "common/clock.h"
#include "os/process.h"
#include "state/ui_events.h"

namespace quarnel::bridge {

inline constexpr std::string_view kDnsCacheLogTarget = "dns-cache";
inline constexpr std::chrono::milliseconds kDnsCachePollInterval{6'000};
inline constexpr std::size_t kDnsCacheSeenCapacity = 8'192;
// The most of the command's output that is read.
inline constexpr std::size_t kDisplayDnsMaxBytes = 4 * 1024 * 1024;

// The answers of one record name share its text, so a long name printed
// above many answers is held once, not once per answer.
struct DnsCachePair {
  std::shared_ptr<const std::string> name;  // never null
  std::string address;                      // as printed

  bool operator==(const DnsCachePair& o) const { return *name == *o.name && address == o.address; }
};
struct DnsCachePairHash {
  std::size_t operator()(const DnsCachePair& p) const noexcept;
};

// No DNS name is this long, even with every byte escaped: a "Record Name"
// value beyond it is not taken as a name, and the answers after it are
// ignored until the next name.
inline constexpr std::size_t kDisplayDnsMaxNameBytes = 1'024;

// The (name, address) pairs of A and AAAA answer lines, in output order,
// reverse look-ups and duplicates included.
std::vector<DnsCachePair> parse_displaydns(std::string_view output);

// True for names under in-addr.arpa and ip6.arpa, which are never reported.
bool is_reverse_lookup_name(std::string_view name);

// The record of one new pair.
ObservedFlowEvent dns_cache_flow_event(const DnsCachePair& pair, std::uint64_t now_ms);

// Sleeps for the interval; false ends the loop.
using PollSleep = std::function<bool(std::chrono::milliseconds)>;
// Sleeps on the system's clock and always goes on.
bool sleep_and_continue(std::chrono::milliseconds interval);

struct DnsCachePollerInputs {
  std::shared_ptr<state::UiEventSink> ui;  // none: nothing is sent
  std::shared_ptr<os::ProcessRunner> runner;
  std::shared_ptr<const common::Clock> clock = common::system_clock();
  PollSleep sleep = sleep_and_continue;
};

class DnsCachePoller {
 public:
  explicit DnsCachePoller(DnsCachePollerInputs inputs);
  // One run: the command, the parse, the new pairs sent, the progress line
  // and the bound of the seen set. Returns the number of new pairs.
  std::size_t run_once();

  std::uint64_t runs() const { return runs_; }
  std::uint64_t cumulative() const { return cumulative_; }
  std::size_t seen_size() const { return seen_.size(); }

 private:
  DnsCachePollerInputs in_;
  std::unordered_set<DnsCachePair, DnsCachePairHash> seen_;
  std::uint64_t runs_ = 0;
  std::uint64_t cumulative_ = 0;
};

// The thread body of "dns-cache-poller": the start line, then a run, a
// sleep, a run... for as long as the sleep says so.
void run_dns_cache_poller(DnsCachePollerInputs inputs);

// The runner the application uses: the simulated DNS client cache of
// os/dns_cache_sim.h at its default state file.
std::shared_ptr<os::ProcessRunner> default_displaydns_runner();

}  // namespace quarnel::bridge
