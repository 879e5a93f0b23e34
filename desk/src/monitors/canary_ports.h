// Canary tripwire ports: decoy TCP listeners that nothing legitimate
// connects to.
//
// Arming binds each port on every IPv4 interface (a decoy must be reachable
// from the network) and starts one thread "canary:<port>" per port. The
// thread accepts a connection, notes the peer's address, closes it at once
// without reading or writing, counts the touch on its entry and writes one
// "Drop" entry into the recent-events ring. Disarming stops every listener
// and forgets every entry.
//
// A listener waits on its socket and on its cancellation token together, so
// a disarm (or the desktop's shutdown, which cancels the registry's root
// token) wakes it directly and then joins it: no thread outlives a disarm,
// including a listener armed on port 0, whose system-chosen port no wake-up
// connection could find. One arming takes at most kMaxCanaryPorts armed
// ports in all; a request that would go beyond is refused whole, since each
// port costs a thread.
//
// Anyone who can reach a port can touch it as often as they like: each
// listener writes the first touch of a peer within a minute, and at most
// twenty per minute in all, as entries of their own; further touches are
// counted per peer and written as one entry per peer, its packets_total
// holding the count, when the minute is over or the listener stops. A scan
// of tens of thousands of connections therefore leaves the user's other
// events in the ring, and the entries' counts still add up to the touches.
// An entry armed on port 0 reports (and its events carry) the port the
// system chose.
//
// The entries form one list behind one mutex, in insertion order. Arming
// holds it while it binds and starts threads (both quick); a listener takes
// the list lock and the ShellState lock one after the other, never both.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "common/clock.h"
#include "common/result.h"
#include "monitors/ring_writer.h"
#include "state/command_support.h"
#include "state/shell_state.h"

namespace quarnel::monitors {

inline constexpr std::array<std::uint16_t, 3> kDefaultCanaryPorts{3390, 4450, 8899};
// Armed ports at once, across every arming: well above the three defaults,
// far below what would strain the process's threads.
inline constexpr std::size_t kMaxCanaryPorts = 64;
// How touches are folded (monitors/ring_writer.h).
inline constexpr AlertFoldLimits kCanaryFoldLimits{60'000, 1, 20, 64};
inline constexpr std::string_view kCanaryUnknownPeer = "unknown";
// The source of the count shared by the peers beyond the folder's limit.
inline constexpr std::string_view kCanaryOtherPeers = "other peers";

struct CanaryStatus {
  bool enabled = false;  // at least one entry is armed
  std::vector<state::CanaryStatusRow> rows;

  bool operator==(const CanaryStatus&) const = default;
};

// {"enabled":…,"rows":[{"port","armed","error","touches","last_peer","last_touch_ms"}]}
std::string respond_canary_status(const CanaryStatus& status);

// The ring entry of one touch.
state::FlowLogEntry canary_event(std::uint16_t port, const std::optional<std::string>& peer, std::uint64_t touch_ms);

class CanaryRegistry {
 public:
  // Touches go into `shell`'s ring, stamped by `clock`.
  CanaryRegistry(std::shared_ptr<state::SharedShellState> shell, std::shared_ptr<const common::Clock> clock);
  ~CanaryRegistry();  // disarms
  CanaryRegistry(const CanaryRegistry&) = delete;
  CanaryRegistry& operator=(const CanaryRegistry&) = delete;

  // Absent or empty ports: kDefaultCanaryPorts. Fails, changing nothing,
  // when the armed ports would number more than kMaxCanaryPorts.
  common::Result<CanaryStatus> arm(std::optional<std::vector<std::uint16_t>> ports);
  // Stops and joins every listener, then empties the list.
  CanaryStatus disarm();
  CanaryStatus status();

  // The port a listener is bound to (port 0 asks the system for one); none
  // when `port` has no armed entry. For tests and diagnostics.
  std::optional<std::uint16_t> bound_port(std::uint16_t port);

  // The list and what the listener threads share with it (canary_ports.cpp).
  struct Entry {
    state::CanaryListenerStatus row;
    std::uint16_t bound_port = 0;
    common::CancellationToken stop;
    std::shared_ptr<std::thread> thread;
  };
  struct Shared;

 private:
  CanaryStatus status_locked();

  std::shared_ptr<Shared> shared_;
};

}  // namespace quarnel::monitors
