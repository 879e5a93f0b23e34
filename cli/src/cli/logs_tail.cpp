#include "cli/logs_tail.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/utf8.h"

namespace quarnel::cli {

namespace {

// Plain ASCII text is valid UTF-8; only a line with a high byte goes
// through the full check.
bool line_is_utf8(std::string_view line) {
  const char* p = line.data();
  std::size_t n = line.size();
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if ((word & 0x8080808080808080ULL) != 0) return common::valid_utf8(line);
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p)
    if (static_cast<unsigned char>(*p) >= 0x80) return common::valid_utf8(line);
  return true;
}

// A line of nothing but white space (Unicode's, on valid UTF-8).
bool blank(std::string_view line) {
  if (line.empty()) return true;
  const auto first = static_cast<unsigned char>(line.front());
  // Most lines open with "{": not white space, so no trimming is needed.
  if (first > 0x20 && first < 0x80) return false;
  return common::trim_unicode_space(line).empty();
}

bool contains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

bool FdLineSink::write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool FdLineSink::write_line(std::string_view line) {
  if (failed_) return false;
  if (buffer_.size() + line.size() + 1 > kCapacity) {
    if (!flush()) return false;
    if (line.size() + 1 > kCapacity) {
      failed_ = !write_all(line.data(), line.size()) || !write_all("\n", 1);
      return !failed_;
    }
  }
  buffer_.append(line);
  buffer_.push_back('\n');
  return true;
}

bool FdLineSink::flush() {
  if (failed_) return false;
  if (!buffer_.empty()) {
    failed_ = !write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  return !failed_;
}

TailOutcome copy_telemetry_lines(common::ByteReader& in, const TailFilter& filter, LineSink& out) {
  TailOutcome outcome;
  const std::string kind_needle = filter.kind ? "\"kind\":\"" + *filter.kind + "\"" : std::string();
  std::array<char, tail_read_buffer> buffer;
  std::string partial;        // a line that spans reads, up to the cap
  bool overlong = false;      // the current line passed the cap: drop it whole

  // One complete line: false ends the tail.
  const auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line_is_utf8(line)) return false;
    if (blank(line)) return true;
    if (filter.grep && !contains(line, *filter.grep)) return true;
    if (filter.kind && !contains(line, kind_needle)) return true;
    if (!out.write_line(line)) return false;
    ++outcome.written;
    return !(filter.lines && outcome.written >= *filter.lines);
  };

  for (;;) {
    // Nothing is waiting in the buffer: what was kept leaves now.
    if (!out.flush()) return outcome;
    auto got = in.read_some(buffer.data(), buffer.size());
    if (!got || *got == 0) {
      // The feed ended (or failed): bytes after the last line feed are the
      // last line.
      if (got && overlong) ++outcome.dropped_long;
      if (got && !overlong && !partial.empty()) (void)take(partial);
      out.flush();
      return outcome;
    }
    std::string_view chunk(buffer.data(), *got);
    while (!chunk.empty()) {
      const char* nl = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
      if (nl == nullptr) {
        if (!overlong && partial.size() + chunk.size() > tail_line_limit) {
          overlong = true;
          std::string().swap(partial);  // give the memory back at once
        }
        if (!overlong) partial.append(chunk);
        break;
      }
      const std::size_t len = static_cast<std::size_t>(nl - chunk.data());
      bool go_on = true;
      if (overlong || partial.size() + len > tail_line_limit) {
        ++outcome.dropped_long;
        std::string().swap(partial);
      } else if (partial.empty()) {
        go_on = take(chunk.substr(0, len));
      } else {
        partial.append(chunk.substr(0, len));
        go_on = take(partial);
        partial.clear();
      }
      overlong = false;
      if (!go_on) {
        out.flush();
        return outcome;
      }
      chunk.remove_prefix(len + 1);
    }
  }
}

}  // namespace quarnel::cli
