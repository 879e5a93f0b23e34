// `quarnel logs`: copy the engine's telemetry feed to standard output.
//
// Lines pass through undecoded, filtered by plain substrings (a text, and
// the compact "kind":"<kind>" needle), optionally stopping after a number
// of written lines. Standard output carries nothing but telemetry lines;
// the one header goes to standard error.
//
// Memory stays bounded whatever the feed sends: the pipe is read through
// one 8 KiB buffer, and a line is collected only up to 1 MiB; a longer one
// is dropped whole without growing anything further. Output is gathered and
// handed to the system before each wait for more input, so every line
// leaves the process as soon as nothing more is ready behind it, without a
// system call per line on a busy feed. Every end of the tail is quiet and
// succeeds: the feed closing, a read failure, a line that is not UTF-8, and
// a reader of the output that went away (`quarnel logs | head`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/byte_stream.h"

namespace quarnel::cli {

inline constexpr std::size_t tail_read_buffer = 8192;
inline constexpr std::size_t tail_line_limit = 1'048'576;

struct TailFilter {
  std::optional<std::string> grep;
  std::optional<std::string> kind;
  std::optional<std::uint64_t> lines;
};

// Where kept lines go. Both return false once the output is gone.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // One line; the sink adds the line feed.
  virtual bool write_line(std::string_view line) = 0;
  // Called before the tail waits for more input.
  virtual bool flush() = 0;
};

// Writes to a file descriptor through a buffer of its own.
class FdLineSink final : public LineSink {
 public:
  explicit FdLineSink(int fd) : fd_(fd) { buffer_.reserve(kCapacity); }
  ~FdLineSink() override { flush(); }
  bool write_line(std::string_view line) override;
  bool flush() override;

 private:
  static constexpr std::size_t kCapacity = 64 * 1024;
  bool write_all(const char* data, std::size_t size);
  int fd_;
  bool failed_ = false;
  std::string buffer_;
};

struct TailOutcome {
  std::uint64_t written = 0;
  std::uint64_t dropped_long = 0;  // lines over the 1 MiB cap
};

// The tail's loop over any byte stream.
TailOutcome copy_telemetry_lines(common::ByteReader& in, const TailFilter& filter, LineSink& out);

}  // namespace quarnel::cli
