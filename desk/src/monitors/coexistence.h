// Coexistence with other firewall products on the host.
//
// Every 30 seconds the thread "coexistence-poller" looks for the processes
// of six known firewall products (one tasklist per image name) and reads the
// state of the system firewall's profiles (netsh). From what it finds it
// derives the mode (standalone, observe-alongside, cooperative) and an
// advice text, stores the result in the process-wide status cell and tells
// the user interface through "coexistence-changed" once at start and then
// whenever the mode changes. The mode is advice for the operator and for the
// bridge poller; nothing here changes a rule.
//
// Child programs run through os::ProcessRunner with an argument vector and a
// time limit of kCoexistenceChildTimeLimit each (a hanging child is killed
// with its process group). They are found in the system's program
// directories only (os::system_program_dirs, as sc.exe is), never on PATH:
// the desktop may run elevated, and whoever started it chose its PATH. On
// Linux they do not exist there: a program not found is not started, which
// counts as nothing running and no firewall report. No lock is held while a
// child or the 200 ms API probe runs; the cell is locked only to copy or
// replace the status.
//
// A pass watches its cancellation token: when it fires (the desktop shuts
// down) the running child is killed with its process group, no further one
// is started and the pass ends without storing anything, so the poller's
// thread ends within moments instead of after ten children's time limits.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/clock.h"
#include "common/poison_lock.h"
#include "common/result.h"
#include "os/process.h"
#include "state/status_records.h"
#include "state/ui_events.h"

namespace quarnel::monitors {

inline constexpr std::string_view kCoexistenceLogTarget = "coexistence";
inline constexpr std::chrono::seconds kCoexistencePeriod{30};
inline constexpr std::chrono::milliseconds kCoexistenceChildTimeLimit{10'000};
inline constexpr std::chrono::milliseconds kFirewallApiProbeTimeout{200};

struct KnownFirewall {
  std::string_view name;
  std::array<std::string_view, 2> images;  // probe order; an empty second slot is unused
  std::optional<std::string_view> api_host;
  std::uint16_t api_port = 0;
  bool overrides = false;
};
extern const std::array<KnownFirewall, 6> kKnownFirewalls;

inline constexpr std::string_view kStandaloneAdvice =
    "No competing firewall detected. Quarnel operates in standalone mode.";

// The status before the first pass.
state::CoexistenceStatus default_coexistence_status();

// "Standalone", "ObserveAlongside", "Cooperative" (log lines).
std::string_view coexistence_mode_variant(state::CoexistenceMode mode);

// The mode and advice for the products found (in table order).
void choose_coexistence_mode(state::CoexistenceStatus& status);

// Whether tasklist's output names the image (ASCII case ignored).
bool tasklist_lists_image(std::string_view output, std::string_view image);
// The system firewall's state from netsh's output; none when no profile
// reported a state (another language, an error text).
std::optional<state::WindowsFirewallState> parse_firewall_profiles(std::string_view output);

// The process-wide status, or a cell of a test's own.
class CoexistenceCell {
 public:
  CoexistenceCell() : status_(default_coexistence_status()) {}
  state::CoexistenceStatus snapshot();
  // Stores `status`; true when its mode differs from the stored one.
  bool replace(state::CoexistenceStatus status);

 private:
  common::PoisonMutex<state::CoexistenceStatus> status_;
};
CoexistenceCell& coexistence_cell();
// A copy of the process-wide status (get_coexistence_status, the bridge poller).
state::CoexistenceStatus snapshot_coexistence_status();

inline constexpr std::string_view kTasklistProgram = "tasklist.exe";
inline constexpr std::string_view kNetshProgram = "netsh.exe";

struct CoexistenceProbes {
  os::ProcessRunner* runner = nullptr;  // null: the system's runner
  // Where tasklist and netsh are looked for; empty: os::system_program_dirs().
  std::vector<std::filesystem::path> program_dirs;
  // Stops the pass (and its running child) when it fires.
  std::optional<common::CancellationToken> cancel;
  std::shared_ptr<const common::Clock> clock;  // null: the system clock
  // The API probe of a detected product ("host:port"); empty: a real
  // connection with kFirewallApiProbeTimeout.
  std::function<common::Result<void>(std::string_view address)> connect;
};

struct CoexistencePass {
  state::CoexistenceStatus status;
  bool changed = false;
  bool cancelled = false;  // stopped by the token: nothing stored
};

// One detection pass; stores the result in `cell` unless it was cancelled.
CoexistencePass detect_coexistence(const CoexistenceProbes& probes, CoexistenceCell& cell);

// Emits "coexistence-changed" with the status's JSON; failures ignored.
void emit_coexistence_changed(state::UiEventSink& ui, const state::CoexistenceStatus& status);

// The body of "coexistence-poller": a pass and an event at once, then a
// pass every `period` with an event and a log line when the mode changed,
// until `stop` is cancelled.
void run_coexistence_poller(state::UiEventSink& ui, const CoexistenceProbes& probes, CoexistenceCell& cell,
                            const common::CancellationToken& stop, std::chrono::milliseconds period);

}  // namespace quarnel::monitors
