// Fuzz target: the retention archive's gzip files as read_log_range reads
// them (read_archive_lines), line by line under a line-length limit and a
// budget of decompressed bytes. The files lie in the data directory, where
// a crash, a full disk or anyone with write access there can leave any
// bytes, and a small file can inflate to gigabytes.
//
// Two kinds of input, picked by the first byte's lowest bit:
// - the archive's own bytes: every line handed over is valid UTF-8, holds
//   no line feed and keeps to the line limit, the lines never add up to more
//   than the budget taken, and a reader that asks to stop is obeyed;
// - the text inside the archive, compressed here (repeated up to 128 times,
//   within 1.5 MiB, so texts well past the reader's 64 KiB chunks come from
//   short inputs): the lines handed over and the way the read ends are
//   exactly those of a plain line-by-line reading of the text.
//
// Input: byte 0 the kind (bit 0) and the repetitions (the other bits);
// byte 1 the line limit (0: the reader's own, 1 MiB; else 16 bytes per
// step); byte 2 the budget (0: 1.5 MiB; else 1 KiB per step);
// byte 3 the line after which the reader asks to stop (0: never); then the
// archive's bytes or the text.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "common/utf8.h"
#include "monitors/retention_archive.h"

using namespace quarnel;
using monitors::ArchiveReadEnd;

namespace {

// Past the reader's 1 MiB line limit, and no further: every run compresses
// what it reads.
constexpr std::size_t kMaxText = std::size_t{3} << 19;

std::string gzip(std::string_view text) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

common::UniqueFd file_of(std::string_view bytes) {
  common::UniqueFd fd(::memfd_create("archive", MFD_CLOEXEC));
  if (!fd.valid()) std::abort();
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) std::abort();
  return fd;
}

struct Reading {
  std::vector<std::string> lines;
  ArchiveReadEnd end = ArchiveReadEnd::end;
};

// The text read plainly: lines cut at line feeds, one carriage return before
// each cut off, the text beyond the budget never seen.
Reading expected_reading(std::string_view text, const monitors::ArchiveReadLimits& limits, std::uint64_t budget,
                         std::size_t stop_after) {
  Reading r;
  const bool capped = text.size() > budget;
  if (capped) text = text.substr(0, static_cast<std::size_t>(budget));
  for (;;) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > limits.max_line_bytes) {
      r.end = ArchiveReadEnd::line_too_long;
      return r;
    }
    if (nl == std::string_view::npos) {
      if (capped) {
        r.end = ArchiveReadEnd::decompressed_cap;
        return r;
      }
      if (line.empty()) return r;  // the text ended with its line feed
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!common::valid_utf8(line)) {
      r.end = ArchiveReadEnd::damaged;
      return r;
    }
    if (stop_after != 0 && r.lines.size() == stop_after) {
      r.end = ArchiveReadEnd::stopped;
      return r;
    }
    r.lines.emplace_back(line);
    if (nl == std::string_view::npos) return r;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  monitors::ArchiveReadLimits limits;
  if (data[1] != 0) limits.max_line_bytes = std::size_t{data[1]} * 16;
  // The reader's own budget (4 GiB) is never reached here: a run stays
  // within kMaxText of output.
  const std::uint64_t budget_given = data[2] != 0 ? std::uint64_t{data[2]} * 1024 : kMaxText;
  const std::size_t stop_after = data[3];
  const std::string_view payload(reinterpret_cast<const char*>(data) + 4, size - 4);

  const bool compress_here = data[0] & 1;
  std::string text;
  if (compress_here) {
    const std::size_t repeat = std::min<std::size_t>(1 + (data[0] >> 1), kMaxText / std::max<std::size_t>(payload.size(), 1));
    text.reserve(payload.size() * repeat);
    for (std::size_t i = 0; i < repeat; ++i) text.append(payload);
  }
  const auto fd = file_of(compress_here ? std::string_view(gzip(text)) : payload);

  Reading got;
  std::uint64_t budget = budget_given;
  std::uint64_t line_bytes = 0;
  std::size_t lines = 0;
  got.end = monitors::read_archive_lines(fd.get(), limits, budget, [&](std::string_view line) {
    if (stop_after != 0 && lines == stop_after) return false;
    if (line.size() > limits.max_line_bytes || line.find('\n') != std::string_view::npos || !common::valid_utf8(line))
      std::abort();
    line_bytes += line.size();
    ++lines;
    if (compress_here) got.lines.emplace_back(line);
    return true;
  });
  if (budget > budget_given || line_bytes > budget_given - budget) std::abort();
  if (stop_after != 0 && lines > stop_after) std::abort();

  if (compress_here) {
    const Reading want = expected_reading(text, limits, budget_given, stop_after);
    if (got.end != want.end || got.lines != want.lines) std::abort();
  }
  return 0;
}
