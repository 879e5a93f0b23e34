// The terminal under the interface: where frames go and how the terminal is
// taken over and given back.
//
// A `Surface` keeps the previous frame and hands its backend only the cells
// that changed, so an unchanged frame costs no cell bytes and a new feed row
// costs one row. Two backends: `MemoryBackend`, a grid the preview and the
// tests read back, and `AnsiBackend`, which turns the changed cells into
// cursor moves, SGR colours and UTF-8 on a file descriptor.
//
// `TerminalTakeover` puts the terminal into raw mode (no echo, no line
// editing, no signals, so Ctrl-C is a key) on the alternate screen, and
// gives it back on every way out: an ordinary return, a thrown exception
// that ends in std::terminate, a fatal signal, and SIGTERM, SIGHUP or a
// SIGINT sent from outside. The fault paths use only async-signal-safe
// calls (tcsetattr and write of bytes prepared in advance), then hand the
// fault on to whatever hook or default was there before.
//
// A stop (SIGTSTP from outside: raw mode delivers Ctrl-Z as a key) lends
// the terminal back first, so the shell finds its main screen and its line
// discipline while the program is stopped; SIGCONT takes it again (raw
// mode, alternate screen) and asks the session for a whole redraw, since
// the alternate screen comes back blank.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "tui/toolkit.h"

namespace quarnel::tui {

struct TermSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const TermSize&) const = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual common::Result<TermSize> size() = 0;
  // The frame's cells at `changed` (indexes into its cells, in row order).
  virtual common::Result<void> draw(const Buffer& frame, std::span<const std::uint32_t> changed) = 0;
  // Blanks the whole screen (after a resize).
  virtual common::Result<void> clear() = 0;
  virtual common::Result<void> hide_cursor() = 0;
  virtual common::Result<void> show_cursor() = 0;
  virtual common::Result<void> flush() = 0;
};

// A grid of a fixed size that keeps what was drawn.
class MemoryBackend final : public Backend {
 public:
  MemoryBackend(std::uint16_t width, std::uint16_t height) : screen_(width, height) {}
  common::Result<TermSize> size() override { return TermSize{screen_.width(), screen_.height()}; }
  common::Result<void> draw(const Buffer& frame, std::span<const std::uint32_t> changed) override;
  common::Result<void> clear() override;
  common::Result<void> hide_cursor() override;
  common::Result<void> show_cursor() override;
  common::Result<void> flush() override;

  const Buffer& screen() const { return screen_; }
  // A new size, as a terminal's window would change.
  void resize(std::uint16_t width, std::uint16_t height) { screen_.resize(width, height); }
  std::size_t cells_written() const { return cells_written_; }
  std::size_t flushes() const { return flushes_; }
  bool cursor_hidden() const { return cursor_hidden_; }

 private:
  Buffer screen_;
  std::size_t cells_written_ = 0;
  std::size_t flushes_ = 0;
  bool cursor_hidden_ = false;
};

// Escape sequences on a file descriptor; the bytes of a frame are gathered
// and written at `flush`.
class AnsiBackend final : public Backend {
 public:
  // The size is the descriptor's window size, or `fixed_size` when given.
  explicit AnsiBackend(int fd, std::optional<TermSize> fixed_size = std::nullopt) : fd_(fd), fixed_(fixed_size) {}
  common::Result<TermSize> size() override;
  common::Result<void> draw(const Buffer& frame, std::span<const std::uint32_t> changed) override;
  common::Result<void> clear() override;
  common::Result<void> hide_cursor() override;
  common::Result<void> show_cursor() override;
  common::Result<void> flush() override;

  // Bytes handed to the descriptor so far.
  std::uint64_t bytes_written() const { return bytes_written_; }

 private:
  int fd_;
  std::optional<TermSize> fixed_;
  std::string out_;
  std::uint64_t bytes_written_ = 0;
};

// Writes all of `bytes` to `fd`, resuming after interruptions.
common::Result<void> write_all(int fd, std::string_view bytes);

// The drawing surface: a frame is drawn into a fresh buffer of the
// backend's current size, then only its changes are sent.
class Surface {
 public:
  explicit Surface(Backend& backend) : backend_(backend) {}
  // Takes the backend's size and blanks the screen; the first frame then
  // sends every cell that is not blank.
  common::Result<void> init();
  common::Result<void> draw(const std::function<void(Buffer&, Rect)>& render);
  // Shows the cursor again (the surface's release).
  common::Result<void> release();
  // Forgets the previous frame and blanks the screen, so the next draw
  // sends every cell (the terminal lost what it showed).
  common::Result<void> invalidate();
  // The frame drawn last.
  const Buffer& last_frame() const { return previous_; }

 private:
  common::Result<void> resize(TermSize size);

  Backend& backend_;
  Buffer previous_;
  Buffer next_;
  std::vector<std::uint32_t> changed_;
};

// Raw mode on `in_fd`, the alternate screen on `out_fd`, and the hooks
// that give them back. One takeover at a time in a process.
class TerminalTakeover {
 public:
  TerminalTakeover() = default;
  TerminalTakeover(const TerminalTakeover&) = delete;
  TerminalTakeover& operator=(const TerminalTakeover&) = delete;
  // Gives the terminal back if still held.
  ~TerminalTakeover();

  // Fault hooks first, then raw mode, then the alternate screen. On
  // failure nothing stays changed.
  common::Result<void> take_over(int in_fd, int out_fd);
  // Raw mode off and back to the main screen; the hooks are removed.
  common::Result<void> give_back();
  bool held() const { return held_; }
  // True once after the terminal was taken again following a stop: the
  // screen is blank and every cell must be sent.
  static bool take_redraw_request();

 private:
  bool held_ = false;
};

}  // namespace quarnel::tui
