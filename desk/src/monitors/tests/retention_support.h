// Small pieces the retention tests share: events of a given time, the wire
// line of an event, and Debian's gzip as the peer that reads the archives.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

#include "os/process.h"
#include "wire/packet_event.h"

namespace quarnel::monitors::testing {

// Unix ms of 00:00 UTC on 2025-03-01, and one day.
inline constexpr std::uint64_t kMarch1 = 1'740'787'200'000;
inline constexpr std::uint64_t kDay = 86'400'000;

inline wire::WirePacketEvent event_at(std::uint64_t ms, int n = 0) {
  wire::WirePacketEvent e;
  e.kind = "flow";
  e.src = "10.0.0." + std::to_string(n % 250 + 1) + ":51000";
  e.dst = "203.0.113.7:443";
  e.protocol = "Tcp";
  e.verdict = n % 2 ? "Block" : "Accept";
  e.dst_port = 443;
  e.timestamp_ms = ms;
  e.process_path = "C:\\Program Files\\App\\app" + std::to_string(n) + ".exe";
  e.domain = "example.org";
  e.direction = "Outbound";
  e.tcp_flags = 0x1ff;  // beyond 8 bits: the wire form keeps all of them
  e.payload_preview = "GET / HTTP/1.1";
  return e;
}

inline wire::SharedPacketEvent shared_at(std::uint64_t ms, int n = 0) {
  return std::make_shared<const wire::WirePacketEvent>(event_at(ms, n));
}

// The archive line of an event: its wire form without the payload excerpt.
inline std::string archive_line(const wire::WirePacketEvent& e) {
  std::string out;
  wire::serialize_wire_packet_event_without_payload(e, out);
  out += '\n';
  return out;
}

// A tmpfs of `size` bytes mounted at `dir` (created) for as long as the
// helper lives: a real file system that runs full. Mounting needs root;
// `mounted()` says whether it worked.
class SmallTmpfs {
 public:
  SmallTmpfs(const std::filesystem::path& dir, std::size_t size) : dir_(dir) {
    std::filesystem::create_directories(dir);
    const std::string options = "size=" + std::to_string(size) + ",mode=0700";
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// Fills the file system of `file` to the last byte; true once a write failed
// with ENOSPC.
inline bool fill_until_full(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) return false;
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(4096, 'f');
  bool full = false;
  for (int i = 0; i < 1'000'000 && !full; ++i) {
    if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) full = errno == ENOSPC;
  }
  // Single bytes into the last partial page.
  while (full && std::fwrite("f", 1, 1, f) == 1) {
  }
  std::fclose(f);
  return full;
}

inline std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// `text` with some digits changed (each to its neighbour: 0 and 1, 2 and 3,
// ...), chosen so that the result has the same size and CRC-32: CRC-32 is
// linear over GF(2), so among the one-bit changes of 33 or more digits some
// set leaves it as it was, found by elimination. Only digits after a digit
// change, so numbers keep their form (no leading zero appears). Empty when
// the text has too few such digits.
inline std::string same_size_and_crc(const std::string& text) {
  std::vector<std::size_t> at;
  for (std::size_t i = 1; i < text.size() && at.size() < 64; ++i) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digit(text[i]) && digit(text[i - 1])) at.push_back(i);
  }
  const std::uint32_t base = crc32_of(text);
  // basis[b]: a change whose highest CRC bit is b, and the digits it flips.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> basis(32, {0, 0});
  for (std::size_t k = 0; k < at.size(); ++k) {
    std::string flipped = text;
    flipped[at[k]] ^= 1;
    std::uint32_t v = crc32_of(flipped) ^ base;
    std::uint64_t used = std::uint64_t{1} << k;
    for (int b = 31; b >= 0 && v != 0; --b) {
      if ((v >> b & 1) == 0) continue;
      if (basis[b].first == 0) {
        basis[b] = {v, used};
        v = 0;
        used = 0;
        break;
      }
      v ^= basis[b].first;
      used ^= basis[b].second;
    }
    if (used == 0) continue;  // kept in the basis
    std::string out = text;
    for (std::size_t j = 0; j < at.size(); ++j)
      if (used >> j & 1) out[at[j]] ^= 1;
    return out;
  }
  return {};
}

struct GzipPeer {
  // gzip -t's verdict on the file.
  static bool tests_ok(const std::filesystem::path& file) {
    os::PosixProcessRunner runner;
    auto r = runner.run({"gzip", "-t", file.string()});
    return r && r->exit_code == 0;
  }
  // zcat's output, or "<zcat failed>".
  static std::string zcat(const std::filesystem::path& file) {
    os::PosixProcessRunner runner;
    os::RunOptions options;
    options.max_output = std::size_t{256} << 20;
    auto r = runner.run({"zcat", file.string()}, options);
    if (!r || r->exit_code != 0) return "<zcat failed>";
    return r->out;
  }
};

}  // namespace quarnel::monitors::testing
