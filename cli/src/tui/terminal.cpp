#include "tui/terminal.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <exception>
#include <iterator>

namespace quarnel::tui {

// ---- memory backend -------------------------------------------------------------

common::Result<void> MemoryBackend::draw(const Buffer& frame, std::span<const std::uint32_t> changed) {
  if (frame.width() != screen_.width() || frame.height() != screen_.height())
    return common::fail("frame and screen sizes differ");
  for (const std::uint32_t i : changed) {
    const auto x = static_cast<std::uint16_t>(i % frame.width());
    const auto y = static_cast<std::uint16_t>(i / frame.width());
    const Cell& cell = frame.cells()[i];
    if (cell.width == 0) continue;  // drawn with its wide character
    screen_.put(x, y, cell);
    ++cells_written_;
  }
  return {};
}

common::Result<void> MemoryBackend::clear() {
  screen_.reset();
  return {};
}
common::Result<void> MemoryBackend::hide_cursor() {
  cursor_hidden_ = true;
  return {};
}
common::Result<void> MemoryBackend::show_cursor() {
  cursor_hidden_ = false;
  return {};
}
common::Result<void> MemoryBackend::flush() {
  ++flushes_;
  return {};
}

// ---- ANSI backend ---------------------------------------------------------------

namespace {

int sgr_code(Color c) {
  switch (c) {
    case Color::Black: return 30;
    case Color::Red: return 31;
    case Color::Green: return 32;
    case Color::Yellow: return 33;
    case Color::Blue: return 34;
    case Color::Magenta: return 35;
    case Color::Cyan: return 36;
    case Color::Gray: return 37;
    case Color::DarkGray: return 90;
    case Color::LightRed: return 91;
    case Color::LightGreen: return 92;
    case Color::LightYellow: return 93;
    case Color::LightBlue: return 94;
    case Color::LightMagenta: return 95;
    case Color::LightCyan: return 96;
    case Color::White: return 97;
    default: return 0;  // the terminal's own colour
  }
}

void append_number(std::string& out, unsigned n) {
  char digits[12];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

}  // namespace

common::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail_errno("write", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

common::Result<TermSize> AnsiBackend::size() {
  if (fixed_) return *fixed_;
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) return common::fail_errno("terminal size", errno);
  return TermSize{ws.ws_col, ws.ws_row};
}

common::Result<void> AnsiBackend::draw(const Buffer& frame, std::span<const std::uint32_t> changed) {
  int cursor_x = -1;
  int cursor_y = -1;
  bool styled = false;
  Color fg = Color::Reset, bg = Color::Reset;
  bool bold = false;
  for (const std::uint32_t i : changed) {
    const Cell& cell = frame.cells()[i];
    if (cell.width == 0) continue;  // covered by the wide character before it
    const int x = static_cast<int>(i % frame.width());
    const int y = static_cast<int>(i / frame.width());
    if (x != cursor_x || y != cursor_y) {
      out_ += "\x1b[";
      append_number(out_, static_cast<unsigned>(y + 1));
      out_ += ';';
      append_number(out_, static_cast<unsigned>(x + 1));
      out_ += 'H';
    }
    if (!styled || cell.fg != fg || cell.bg != bg || cell.bold != bold) {
      out_ += "\x1b[0";
      if (cell.bold) out_ += ";1";
      if (const int code = sgr_code(cell.fg); code != 0) {
        out_ += ';';
        append_number(out_, static_cast<unsigned>(code));
      }
      if (const int code = sgr_code(cell.bg); code != 0) {
        out_ += ';';
        append_number(out_, static_cast<unsigned>(code + 10));
      }
      out_ += 'm';
      styled = true;
      fg = cell.fg;
      bg = cell.bg;
      bold = cell.bold;
    }
    out_.append(cell.text());
    cursor_x = x + cell.width;
    cursor_y = y;
  }
  if (styled) out_ += "\x1b[0m";
  return {};
}

common::Result<void> AnsiBackend::clear() {
  out_ += "\x1b[0m\x1b[2J";
  return {};
}
common::Result<void> AnsiBackend::hide_cursor() {
  out_ += "\x1b[?25l";
  return {};
}
common::Result<void> AnsiBackend::show_cursor() {
  out_ += "\x1b[?25h";
  return {};
}
common::Result<void> AnsiBackend::flush() {
  auto written = write_all(fd_, out_);
  bytes_written_ += out_.size();
  out_.clear();
  return written;
}

// ---- surface --------------------------------------------------------------------

common::Result<void> Surface::resize(TermSize size) {
  previous_.resize(size.width, size.height);
  next_.resize(size.width, size.height);
  return backend_.clear();
}

common::Result<void> Surface::release() {
  if (auto r = backend_.show_cursor(); !r) return r;
  return backend_.flush();
}

common::Result<void> Surface::invalidate() {
  previous_.reset();
  return backend_.clear();
}

common::Result<void> Surface::init() {
  auto size = backend_.size();
  if (!size) return std::unexpected(size.error());
  return resize(*size);
}

common::Result<void> Surface::draw(const std::function<void(Buffer&, Rect)>& render) {
  auto size = backend_.size();
  if (!size) return std::unexpected(size.error());
  if (size->width != next_.width() || size->height != next_.height())
    if (auto r = resize(*size); !r) return r;
  next_.reset();
  render(next_, next_.area());
  changed_.clear();
  const auto now = next_.cells();
  const auto before = previous_.cells();
  for (std::size_t i = 0; i < now.size(); ++i)
    if (!(now[i] == before[i])) changed_.push_back(static_cast<std::uint32_t>(i));
  if (auto r = backend_.draw(next_, changed_); !r) return r;
  if (auto r = backend_.hide_cursor(); !r) return r;
  if (auto r = backend_.flush(); !r) return r;
  std::swap(previous_, next_);
  return {};
}

// ---- taking the terminal over -----------------------------------------------------

namespace {

// What the fault paths need, prepared before the terminal is changed: they
// run in signal handlers and may use nothing that allocates or locks.
//
// The terminal is free, held (raw, alternate screen), or lent back while
// the process is stopped (SIGTSTP): the shell that gets it meanwhile must
// find its own screen and line discipline.
enum Phase : int { kFree = 0, kHeld = 1, kLentBack = 2 };
std::atomic<int> g_phase{kFree};
std::atomic<bool> g_redraw{false};
int g_in_fd = -1;
int g_out_fd = -1;
termios g_saved{};
termios g_raw{};
constexpr char restore_bytes[] = "\x1b[0m\x1b[?25h\x1b[?1049l";
constexpr char enter_bytes[] = "\x1b[?1049h\x1b[?25l";
constexpr int hooked_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[std::size(hooked_signals)];
bool g_hooked[std::size(hooked_signals)] = {};
// SIGTSTP and SIGCONT: lend the terminal back for a stop, take it again after.
constexpr int job_signals[] = {SIGTSTP, SIGCONT};
struct sigaction g_previous_job[std::size(job_signals)];
bool g_job_hooked[std::size(job_signals)] = {};
std::terminate_handler g_previous_terminate = nullptr;
static_assert(std::atomic<int>::is_always_lock_free);

void write_bytes(const char* bytes, std::size_t n) noexcept {
  const ssize_t ignored = ::write(g_out_fd, bytes, n);
  (void)ignored;
}

void restore_now() noexcept {
  // Lent back already: the terminal is the shell's as it was.
  if (g_phase.exchange(kFree) != kHeld) return;
  ::tcsetattr(g_in_fd, TCSANOW, &g_saved);
  write_bytes(restore_bytes, sizeof restore_bytes - 1);
}

void on_fatal_signal(int sig) {
  const int saved_errno = errno;
  restore_now();
  // The signal goes on to what was there before (the default ends the
  // process), once this handler returns and unblocks it.
  for (std::size_t i = 0; i < std::size(hooked_signals); ++i)
    if (hooked_signals[i] == sig && g_hooked[i]) ::sigaction(sig, &g_previous[i], nullptr);
  ::raise(sig);
  errno = saved_errno;
}

// Takes the terminal again after a stop (or after SIGCONT from anyone):
// raw mode, the alternate screen and a whole redraw. A process continued
// in the background leaves the terminal alone (changing it from there
// would stop it again); its next continuation in the foreground takes it.
void take_again() noexcept {
  const int phase = g_phase.load();
  if (phase == kFree) return;
  if (::tcgetpgrp(g_in_fd) != ::getpgrp()) return;
  g_phase.store(kHeld);
  ::tcsetattr(g_in_fd, TCSANOW, &g_raw);
  write_bytes(enter_bytes, sizeof enter_bytes - 1);
  g_redraw.store(true);
}

void on_continue(int) {
  const int saved_errno = errno;
  take_again();
  errno = saved_errno;
}

void on_stop(int sig) {
  const int saved_errno = errno;
  int held = kHeld;
  if (g_phase.compare_exchange_strong(held, kLentBack)) {
    ::tcsetattr(g_in_fd, TCSANOW, &g_saved);
    write_bytes(restore_bytes, sizeof restore_bytes - 1);
  }
  // Stop for real: the default action, with the signal unblocked. The
  // process halts inside raise() and goes on from here when continued.
  struct sigaction stop_default {};
  stop_default.sa_handler = SIG_DFL;
  sigemptyset(&stop_default.sa_mask);
  struct sigaction mine {};
  ::sigaction(sig, &stop_default, &mine);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(sig);
  ::sigaction(sig, &mine, nullptr);
  // Continued (the SIGCONT handler may have taken the terminal already; a
  // stop that the system discarded, in an orphaned process group, lands
  // here at once).
  take_again();
  errno = saved_errno;
}

void on_terminate() {
  restore_now();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// Hooks `handler` (the one for each signal) on `signals`, keeping what was
// there; a signal the caller chose to ignore (nohup, or SIGTSTP without job
// control) stays ignored.
template <std::size_t N>
void hook_signals(const int (&signals)[N], struct sigaction (&previous)[N], bool (&hooked)[N],
                  void (*handler_for)(int signal, struct sigaction& action)) {
  for (std::size_t i = 0; i < N; ++i) {
    struct sigaction current {};
    ::sigaction(signals[i], nullptr, &current);
    if (current.sa_handler == SIG_IGN) {
      hooked[i] = false;
      continue;
    }
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    handler_for(signals[i], action);
    hooked[i] = ::sigaction(signals[i], &action, &previous[i]) == 0;
  }
}

void install_hooks() {
  hook_signals(job_signals, g_previous_job, g_job_hooked, [](int signal, struct sigaction& action) {
    action.sa_handler = signal == SIGTSTP ? on_stop : on_continue;
    action.sa_flags = SA_RESTART;
  });
  g_previous_terminate = std::set_terminate(on_terminate);
  hook_signals(hooked_signals, g_previous, g_hooked, [](int, struct sigaction& action) {
    action.sa_handler = on_fatal_signal;
    action.sa_flags = 0;
  });
}

void remove_hooks() {
  for (std::size_t i = 0; i < std::size(job_signals); ++i)
    if (g_job_hooked[i]) {
      ::sigaction(job_signals[i], &g_previous_job[i], nullptr);
      g_job_hooked[i] = false;
    }
  for (std::size_t i = 0; i < std::size(hooked_signals); ++i)
    if (g_hooked[i]) {
      ::sigaction(hooked_signals[i], &g_previous[i], nullptr);
      g_hooked[i] = false;
    }
  std::set_terminate(g_previous_terminate);
  g_previous_terminate = nullptr;
}

}  // namespace

TerminalTakeover::~TerminalTakeover() {
  if (held_) (void)give_back();
}

bool TerminalTakeover::take_redraw_request() { return g_redraw.exchange(false); }

common::Result<void> TerminalTakeover::take_over(int in_fd, int out_fd) {
  if (g_phase.load() != kFree) return common::fail("the terminal is already taken over");
  // Output into a file or a pipe would only collect escape sequences.
  if (::isatty(out_fd) != 1) return common::fail_errno("terminal output", errno);
  termios saved{};
  if (::tcgetattr(in_fd, &saved) != 0) return common::fail_errno("terminal attributes", errno);
  g_saved = saved;
  g_in_fd = in_fd;
  g_out_fd = out_fd;
  termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_raw = raw;
  g_redraw.store(false);
  install_hooks();
  g_phase.store(kHeld);
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    const int err = errno;
    g_phase.store(kFree);
    remove_hooks();
    return common::fail_errno("raw mode", err);
  }
  held_ = true;
  if (auto r = write_all(out_fd, "\x1b[?1049h"); !r) {
    (void)give_back();
    return std::unexpected(r.error());
  }
  return {};
}

common::Result<void> TerminalTakeover::give_back() {
  if (!held_) return {};
  held_ = false;
  remove_hooks();
  if (g_phase.exchange(kFree) != kHeld) return {};  // a fault path or a stop already did it
  common::Result<void> result;
  if (::tcsetattr(g_in_fd, TCSANOW, &g_saved) != 0) result = common::fail_errno("raw mode off", errno);
  if (auto r = write_all(g_out_fd, "\x1b[0m\x1b[?1049l"); !r && result) result = std::unexpected(r.error());
  return result;
}

}  // namespace quarnel::tui
