// The connection-table poller: the observation source that needs neither
// packet capture nor enforcement.
//
// Every 1.5 seconds (the sleep comes first) it reads the four connection
// tables with their owning processes, compares them with the previous poll
// and sends each connection that appeared, changed or went away to the user
// interface as an observed flow ("packet-event", bridge/observation/observed_flow.h),
// always with the verdict "Accept". It changes no traffic.
//
// What it keeps, all on its own thread and without a lock: the previous
// poll's connections, one cache of image paths and one of user names keyed
// by pid (a missing answer is cached as well, so a process we may not open
// costs one look-up, not one per row and poll; each cache is halved above
// 512 entries rather than cleared), the executable paths that have prompted,
// and two counters. Only TCP connections in SYN-SENT, SYN-RECEIVED or
// ESTABLISHED count; loopback (127/8 and ::1, not ::ffff:127.x) is always
// left out; a UDP socket is a flow to the unspecified address with port 0.
// A connection's byte count never goes down: a failed read keeps the last.
//
// In prompt mode (the desktop state's switch, bridge/engine/engine_parts.h) the first TCP connection of an
// executable not seen before raises an informing "connection-prompt"; the
// connections that exist at start never do, and each path prompts at most
// once in the poller's life. Nothing is held or blocked.
//
// The poll takes an injected clock and the loop an injected sleep, so tests
// step it on a manual clock; ConntrackPoller::poll is one poll without the
// sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "bridge/dns/dns_cache_poller.h"
#include "bridge/observation/observed_flow.h"
#include "bridge/process/process_name.h"
#include "common/clock.h"
#include "config/ip_address.h"
#include "os/conn_table.h"
#include "state/shell_state.h"
#include "state/ui_events.h"

namespace quarnel::bridge {

inline constexpr std::string_view kConntrackLogTarget = "conntrack";
inline constexpr std::chrono::milliseconds kConntrackPollInterval{1'500};
// Above this many entries a pid cache loses half of them.
inline constexpr std::size_t kConntrackPidCacheBound = 512;

enum class ConnProtocol : std::uint8_t { Tcp, Udp };

struct ConnSocketAddress {
  config::IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const ConnSocketAddress&) const = default;
};

struct ConnKey {
  ConnProtocol protocol = ConnProtocol::Tcp;
  ConnSocketAddress local;
  ConnSocketAddress remote;  // UDP: the unspecified address of the local family, port 0
  std::uint32_t pid = 0;
  bool operator==(const ConnKey&) const = default;
};
struct ConnKeyHash {
  std::size_t operator()(const ConnKey& k) const noexcept;
};

// A text many rows share (the image path and user of one process); null
// when unknown.
using SharedText = std::shared_ptr<const std::string>;

struct ConnInfo {
  SharedText process_path;
  SharedText user_name;
  std::optional<std::uint32_t> tcp_state;  // TCP only
  std::uint64_t first_seen_ms = 0;
  std::uint64_t bytes = 0;  // cumulative; 0 when unknown
  std::uint32_t pid = 0;
};

using ConnMap = std::unordered_map<ConnKey, ConnInfo, ConnKeyHash>;
using PidTextCache = std::unordered_map<std::uint32_t, SharedText>;

// From an IP address to the domain last seen for it.
using DomainLookup = std::function<std::optional<std::string>(const config::IpAddress&)>;

// "Inbound" or "Outbound" by the ports; every UDP key is "Outbound".
std::string_view conntrack_direction(const ConnKey& key);
// The application protocol named by a remote port; empty for any other.
std::string_view l7_protocol_for_port(std::uint16_t port);
// The "updated" test of a key that both polls hold.
bool conntrack_key_changed(const ConnMap& previous, const ConnKey& key, const ConnInfo& info);
// "SynSent", "SynRcvd", "Established" for states 3, 4, 5; empty otherwise.
std::string_view conntrack_state_text(std::uint32_t state);
// Removes count/2 entries, the first in iteration order, when the cache holds
// more than kConntrackPidCacheBound.
void trim_pid_cache(PidTextCache& cache);

// The record of one key (without emitting it).
ObservedFlowEvent conntrack_flow_event(std::string_view kind, const ConnKey& key, const ConnInfo& info,
                                       const DomainLookup& lookup, std::uint64_t now_ms);
// Builds the record of one key at the clock's time and sends it as "packet-event".
void report_conntrack_flow(state::UiEventSink& ui, std::string_view kind, const ConnKey& key, const ConnInfo& info,
                           const DomainLookup& lookup, const common::Clock& clock);

struct ConntrackPollerInputs {
  std::shared_ptr<state::UiEventSink> ui;  // none: nothing is sent
  std::shared_ptr<os::ConnectionTables> tables;
  std::shared_ptr<state::SharedShellState> shell;  // none: no counters
  DomainLookup lookup;                             // none: no domains
  std::shared_ptr<const common::Clock> clock = common::system_clock();
  PollSleep sleep = sleep_and_continue;
  // The ETW host's UDP byte table; unset: lookup_udp_endpoint_bytes.
  std::function<std::optional<std::uint64_t>(const config::IpAddress&, std::uint16_t)> udp_bytes;
  // The process-name cache; unset: lookup_process_name.
  std::function<std::optional<std::string>(std::uint32_t)> process_name;
  // The desktop state's prompt-mode switch; unset: never prompts.
  const std::atomic<bool>* prompt_mode = nullptr;
};

// What one poll did.
struct ConntrackPollCounts {
  std::size_t created = 0;
  std::size_t updated = 0;
  std::size_t closed = 0;
  std::size_t active = 0;
  std::size_t prompts = 0;
};

class ConntrackPoller {
 public:
  explicit ConntrackPoller(ConntrackPollerInputs inputs);

  // One poll: cache trims, the tables, the difference, records and prompts,
  // counters, the progress line.
  ConntrackPollCounts poll();

  // The image path and the user of a process, through the pid caches.
  SharedText cached_process_path(std::uint32_t pid);
  SharedText cached_process_user(std::uint32_t pid);

  const ConnMap& connections() const { return prev_; }
  std::size_t path_cache_size() const { return paths_.size(); }
  std::size_t user_cache_size() const { return users_.size(); }
  std::uint64_t polls() const { return polls_; }

 private:
  void read_tables(ConnMap& cur, std::uint64_t now_ms);
  void report(std::string_view kind, const ConnKey& key, const ConnInfo& info);
  bool maybe_prompt(const ConnKey& key, const ConnInfo& info);
  void count(std::size_t created, std::size_t active);

  ConntrackPollerInputs in_;
  ConnMap prev_;
  PidTextCache paths_;
  PidTextCache users_;
  std::unordered_set<std::string> prompted_paths_;
  std::uint64_t polls_ = 0;
  std::uint64_t emitted_ = 0;
};

// The thread body of "conntrack-poller": the two start lines, then sleep and
// poll for as long as the sleep says so.
void conntrack_poll_loop(ConntrackPollerInputs inputs);

// Starts the ETW host (`start_etw_host`; the system's when unset), then the
// thread "conntrack-poller", and returns at once. The thread is never joined.
void spawn_conntrack_poller(ConntrackPollerInputs inputs, const std::function<void()>& start_etw_host = {});

}  // namespace quarnel::bridge
