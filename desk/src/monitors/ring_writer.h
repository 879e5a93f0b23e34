// The monitors' writes into the shared recent-events ring.
//
// The canary listeners and the connection closer add entries of their own
// (a touch, a closed connection) beside the data sources' packet events.
// Each batch takes the ShellState lock once, drops the oldest entries beyond
// the ring's 50,000, appends, and records the ring's new length in the
// statistics; a poisoned lock writes nothing. The entries are built before
// the lock is taken, so the hold is the append alone.
//
// Alerts that anyone on the network can cause (a connection to a canary
// port, a router advertisement) go through an `AlertFolder` first: within a
// window each source writes a few entries and all sources together a few
// dozen; the rest are counted per source and written as one entry per
// source (with the count) once the window ends. A flood of tens of
// thousands a minute thus costs the ring a handful of entries instead of
// pushing the user's own events out of it, and nothing goes uncounted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/flow_log_entry.h"
#include "state/shell_state.h"

namespace quarnel::monitors {

// False when the lock was poisoned and nothing was written.
bool append_ring_entries(state::SharedShellState& shell, std::span<state::FlowLogEntry> entries);

struct AlertFoldLimits {
  std::uint64_t window_ms = 60'000;
  std::uint32_t per_source = 1;   // entries one source writes in a window
  std::uint32_t per_window = 20;  // entries all sources write in a window
  std::size_t max_sources = 64;   // sources counted apart; the rest share one count
};

class AlertFolder {
 public:
  explicit AlertFolder(AlertFoldLimits limits) : limits_(limits) {}

  // True: write this alert of `source`; false: it was counted instead.
  // Counts of an ended window must have been taken (take_ended) first;
  // until they are, the window goes on.
  bool admit(std::string_view source, std::uint64_t now_ms);
  // Counts an alert without offering it (a caller past its own bound).
  void count(std::string_view source, std::uint64_t now_ms);

  struct Folded {
    std::optional<std::string> source;  // none: the sources beyond max_sources
    std::uint64_t count = 0;
    bool operator==(const Folded&) const = default;
  };
  // The counts of the window once it has ended (none before), in source
  // order, the shared count last; a new window starts with the next alert.
  std::vector<Folded> take_ended(std::uint64_t now_ms);
  // Every count held, ended or not (a listener that stops).
  std::vector<Folded> take_all();
  // When the running window ends, if it holds counts to take.
  std::optional<std::uint64_t> due_ms() const;

  std::size_t sources() const { return sources_.size(); }

 private:
  struct Source {
    std::uint32_t written = 0;
    std::uint64_t folded = 0;
  };
  void start_if_over(std::uint64_t now_ms);
  Source* source_of(std::string_view source);

  AlertFoldLimits limits_;
  std::optional<std::uint64_t> window_start_;
  std::uint32_t written_ = 0;
  std::uint64_t folded_total_ = 0;
  std::map<std::string, Source, std::less<>> sources_;
  std::uint64_t shared_folded_ = 0;
};

}  // namespace quarnel::monitors
