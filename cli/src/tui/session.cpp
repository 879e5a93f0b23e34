#include "tui/session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "transport/telemetry_decode.h"
#include "tui/keys.h"
#include "tui/screens.h"

namespace quarnel::tui {

namespace {

std::uint64_t saturating_increment(std::uint64_t n) { return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1; }

transport::CliError draw_failed(const common::Error& error) {
  return transport::CliError("\rdraw failed: " + error.full_text(), 1);
}

void print_error(std::string_view prefix, const common::Error& error) {
  (void)write_all(STDERR_FILENO, std::string(prefix) + error.full_text() + "\n");
}

// One connection's lines: bytes are gathered up to the cap, the rest of an
// oversized line only marks it.
class LineHandler {
 public:
  explicit LineHandler(TuiSender& tx) : tx_(tx) { line_.reserve(4096); }

  // False when the receiver is gone.
  bool take(const char* data, std::size_t size) {
    while (size > 0) {
      const void* nl = std::memchr(data, '\n', size);
      const std::size_t part = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : size;
      append(data, part);
      if (nl == nullptr) return true;
      if (!finish()) return false;
      data += part + 1;
      size -= part + 1;
    }
    return true;
  }
  // The end of the stream: a partial line counts as a line.
  bool end() { return started_ ? finish() : true; }

 private:
  void append(const char* data, std::size_t size) {
    if (size == 0) return;
    started_ = true;
    const std::size_t room = max_telemetry_line - line_.size();
    if (size > room) oversized_ = true;
    line_.append(data, std::min(size, room));
  }

  bool finish() {
    const bool alive = handle();
    line_.clear();
    oversized_ = false;
    started_ = false;
    return alive;
  }

  bool handle() {
    if (oversized_) {
      pending_dropped_ = saturating_increment(pending_dropped_);
      return true;
    }
    const std::string text = common::utf8_lossy(line_);
    const std::string_view trimmed = common::trim_unicode_space(text);
    if (trimmed.empty()) return true;
    auto item = transport::decode_telemetry_line(trimmed);
    if (!item) return true;
    auto sent = tx_.try_send(msg::Telemetry{std::move(*item)});
    if (!sent) {
      if (sent.error().reason == common::SendFailure::Closed) return false;
      pending_dropped_ = saturating_increment(pending_dropped_);
      return true;
    }
    if (pending_dropped_ > 0) {
      auto dropped = tx_.try_send(msg::Dropped{pending_dropped_});
      if (dropped)
        pending_dropped_ = 0;
      else if (dropped.error().reason == common::SendFailure::Closed)
        return false;
    }
    return true;
  }

  TuiSender& tx_;
  std::string line_;
  bool oversized_ = false;
  bool started_ = false;
  std::uint64_t pending_dropped_ = 0;
};

}  // namespace

// ---- input gate -------------------------------------------------------------------

void InputGate::open() {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::waiting) state_ = State::open;
  }
  cv_.notify_all();
}

void InputGate::close() {
  {
    std::lock_guard lock(mu_);
    state_ = State::closed;
  }
  cv_.notify_all();
}

bool InputGate::wait_open() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return state_ != State::waiting; });
  return state_ == State::open;
}

// ---- workers ----------------------------------------------------------------------

void run_input_worker(TuiSender tx, int fd, std::shared_ptr<InputGate> gate, TuiTiming timing) {
  if (!gate->wait_open()) return;
  KeyDecoder decoder;
  std::vector<KeyPress> keys;
  char bytes[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timing.input_wait.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) {
      decoder.flush(keys);  // the silence after a lone Esc
    } else {
      if ((p.revents & (POLLERR | POLLNVAL)) != 0) return;
      ssize_t n = 0;
      int err = 0;
      if (!gate->while_open([&] {
            n = ::read(fd, bytes, sizeof bytes);
            err = errno;
          }))
        return;
      if (n < 0) {
        if (err == EINTR || err == EAGAIN) continue;
        return;
      }
      if (n == 0) return;  // the terminal is gone
      decoder.feed(std::string_view(bytes, static_cast<std::size_t>(n)), keys);
    }
    for (const KeyPress& k : keys)
      if (!tx.send(msg::Key{k})) return;
    keys.clear();
  }
}

void run_tick_worker(TuiSender tx, TuiTiming timing) {
  for (;;) {
    std::this_thread::sleep_for(timing.tick);
    if (!tx.send(msg::Tick{})) return;
  }
}

void run_control_poller(TuiSender tx, TuiTiming timing, transport::BusyRetry retry) {
  for (;;) {
    auto status = transport::query_control_pipe(wire::client::Status{}, retry);
    auto rules = transport::query_control_pipe(wire::client::Rules{}, retry);
    auto intel = transport::query_control_pipe(wire::client::Intel{}, retry);
    ControlSnapshot snapshot = control::Unreachable{};
    if (status && rules && intel) {
      snapshot = control::Ok{std::move(*status), std::move(*rules), std::move(*intel)};
    } else {
      for (const auto* r : {&status, &rules, &intel})
        if (!*r && (*r).error().code == 5) snapshot = control::AccessDenied{};
    }
    auto sent = tx.try_send(msg::Control{std::move(snapshot)});
    if (!sent && sent.error().reason == common::SendFailure::Closed) return;
    std::this_thread::sleep_for(timing.poll_every);
  }
}

void run_telemetry_worker(TuiSender tx, TuiTiming timing) {
  std::vector<char> buffer(8192);
  for (;;) {
    auto opened = transport::open_telemetry_pipe();
    if (!opened) {
      if (!tx.send(msg::Disconnected{})) return;
      std::this_thread::sleep_for(timing.reconnect_after);
      continue;
    }
    std::optional<os::PipeStream> pipe(std::move(*opened));
    if (!tx.send(msg::Connected{})) return;
    LineHandler lines(tx);
    for (;;) {
      auto n = pipe->read_some(buffer.data(), buffer.size());
      if (!n || *n == 0) {
        if (n && !lines.end()) return;
        break;
      }
      if (!lines.take(buffer.data(), *n)) return;
    }
    if (!tx.send(msg::Disconnected{})) return;
    pipe.reset();  // closed before the pause
    std::this_thread::sleep_for(timing.reconnect_after);
  }
}

// ---- the UI thread ----------------------------------------------------------------

TuiResult run_ui_loop(TuiReceiver& rx, Surface& surface, TuiState& state) {
  const auto draw = [&]() -> common::Result<void> {
    // Back from a stop: the alternate screen came back blank.
    if (TerminalTakeover::take_redraw_request())
      if (auto r = surface.invalidate(); !r) return r;
    return surface.draw([&](Buffer& frame, Rect area) { draw_tui_frame(frame, area, state); });
  };
  if (auto r = draw(); !r) return std::unexpected(draw_failed(r.error()));
  for (;;) {
    auto message = rx.recv();
    if (!message) return {};
    const bool redraw = std::holds_alternative<msg::Key>(*message) || std::holds_alternative<msg::Tick>(*message);
    apply_tui_event(state, std::move(*message));
    if (state.quit) return {};
    if (redraw)
      if (auto r = draw(); !r) return std::unexpected(draw_failed(r.error()));
  }
}

TuiResult run_tui() {
  auto [tx, rx] = common::make_channel<TuiMsg>(ui_channel_capacity);
  auto gate = std::make_shared<InputGate>();
  try {
    std::thread(run_input_worker, tx, STDIN_FILENO, gate, TuiTiming{}).detach();
    std::thread(run_tick_worker, tx, TuiTiming{}).detach();
    std::thread(run_control_poller, tx, TuiTiming{}, transport::BusyRetry{}).detach();
    std::thread(run_telemetry_worker, tx, TuiTiming{}).detach();
  } catch (const std::system_error& e) {
    gate->close();
    return std::unexpected(transport::CliError(std::string("cannot start a worker thread: ") + e.what(), 1));
  }
  tx = TuiSender();  // the workers hold the only senders now

  TerminalTakeover terminal;
  if (auto r = terminal.take_over(STDIN_FILENO, STDOUT_FILENO); !r) {
    gate->close();
    return std::unexpected(transport::CliError("failed to initialize terminal: " + r.error().full_text(), 1));
  }
  AnsiBackend backend(STDOUT_FILENO);
  Surface surface(backend);
  TuiResult result;
  if (auto r = surface.init(); !r) {
    result = std::unexpected(transport::CliError("failed to initialize terminal: " + r.error().full_text(), 1));
  } else {
    gate->open();
    auto state = std::make_unique<TuiState>();
    result = run_ui_loop(rx, surface, *state);
    state.reset();
  }
  gate->close();
  if (auto r = terminal.give_back(); !r) print_error("Failed to restore terminal: ", r.error());
  if (auto r = surface.release(); !r) print_error("Failed to show the cursor: ", r.error());
  rx = TuiReceiver();
  return result;
}

}  // namespace quarnel::tui
