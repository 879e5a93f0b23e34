// `quarnel tui`: the interactive session. Four workers feed one bounded
// channel; the calling thread, the only one that touches the state and the
// terminal, applies each message and redraws.
//
//   input      raw terminal bytes → Key (waiting send)
//   tick       every 250 ms → Tick (waiting send)
//   control    "status", "rules", "intel" over the control pipe, at once and
//              2 s after each poll → Control (offered: a full channel loses
//              this snapshot, the next comes soon)
//   telemetry  the engine's feed, line by line → Telemetry (offered: what
//              the UI cannot take is counted and reported later as one
//              Dropped), Connected / Disconnected (waiting), reopening 1 s
//              after a loss
//
// Workers are detached and learn that the session is over only when a send
// fails; the process ends when the command returns. The one exception to
// "nothing but the channel" is the input gate: the input worker reads the
// terminal only while the session holds it, and giving it back waits out a
// read in progress, so no keystroke meant for the shell is taken after the
// session ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>

#include "common/channel.h"
#include "transport/pipe_transport.h"
#include "tui/state.h"
#include "tui/terminal.h"

namespace quarnel::tui {

inline constexpr std::size_t ui_channel_capacity = 8192;
// The longest telemetry line kept; a longer one is dropped and counted.
inline constexpr std::size_t max_telemetry_line = 1'048'576;

using TuiSender = common::Sender<TuiMsg>;
using TuiReceiver = common::Receiver<TuiMsg>;

struct TuiTiming {
  std::chrono::milliseconds input_wait{100};
  std::chrono::milliseconds tick{250};
  std::chrono::milliseconds poll_every{2000};
  std::chrono::milliseconds reconnect_after{1000};
};

// Whether the input worker may read the terminal: not before the session
// has taken it over, never after it gave it back.
class InputGate {
 public:
  void open();
  // Waits for a read in progress to finish; no read starts afterwards.
  void close();
  // Blocks until the gate opens (true) or closes unopened (false).
  bool wait_open();
  // Runs `read` under the gate if it is open; false once it is closed.
  template <typename F>
  bool while_open(F&& read) {
    std::lock_guard lock(mu_);
    if (state_ != State::open) return false;
    read();
    return true;
  }

 private:
  enum class State : std::uint8_t { waiting, open, closed };
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::waiting;
};

void run_input_worker(TuiSender tx, int fd, std::shared_ptr<InputGate> gate, TuiTiming timing = {});
void run_tick_worker(TuiSender tx, TuiTiming timing = {});
void run_control_poller(TuiSender tx, TuiTiming timing = {}, transport::BusyRetry retry = {});
void run_telemetry_worker(TuiSender tx, TuiTiming timing = {});

using TuiResult = std::expected<void, transport::CliError>;

// The UI thread's loop: one draw, then every message until `quit` (left
// without drawing again) or until every sender is gone. Key and Tick
// messages redraw; the others show at the next of those.
TuiResult run_ui_loop(TuiReceiver& rx, Surface& surface, TuiState& state);

// The whole session on the process's terminal.
TuiResult run_tui();

}  // namespace quarnel::tui
