#include "protocol/http2_authority.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "common/utf8.h"
#include "protocol/hpack_huffman_table.h"
#include "protocol/text_util.h"
#include "protocol/wire_read.h"

namespace quarnel::protocol {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kMaxFrames = 16;
constexpr std::size_t kMaxRepresentations = 128;
constexpr std::size_t kMaxString = 8192;

// Codes grouped by bit length and sorted by value, so a (length, value) pair
// is found by binary search in its group.
struct HuffmanIndex {
  struct Entry {
    std::uint32_t code;
    std::uint16_t symbol;
  };
  std::array<std::vector<Entry>, 31> by_length;

  HuffmanIndex() {
    for (std::uint16_t sym = 0; sym < 257; ++sym) {
      by_length[kHpackHuffman[sym].bits].push_back({kHpackHuffman[sym].code, sym});
    }
    for (auto& group : by_length) {
      std::ranges::sort(group, {}, &Entry::code);
    }
  }

  std::optional<std::uint16_t> find(unsigned bits, std::uint32_t value) const {
    const auto& group = by_length[bits];
    const auto it = std::ranges::lower_bound(group, value, {}, &Entry::code);
    if (it == group.end() || it->code != value) return std::nullopt;
    return it->symbol;
  }
};

const HuffmanIndex& huffman_index() {
  static const HuffmanIndex index;
  return index;
}

bool printable_authority(std::string_view v) {
  return !v.empty() && v.size() <= 256 &&
         std::ranges::all_of(v, [](char c) { return c >= 33 && c <= 126; });
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::size_t>> hpack_read_integer(std::span<const std::uint8_t> data,
                                                                        std::size_t pos, unsigned prefix_bits) {
  if (pos >= data.size() || prefix_bits < 1 || prefix_bits > 8) return std::nullopt;
  const std::uint32_t max_prefix = (1u << prefix_bits) - 1;
  std::uint64_t value = data[pos] & max_prefix;
  ++pos;
  if (value < max_prefix) return std::pair{static_cast<std::uint32_t>(value), pos};
  for (unsigned shift = 0, count = 0;; shift += 7, ++count) {
    if (count == 5 || pos >= data.size()) return std::nullopt;
    const std::uint8_t b = data[pos++];
    value += static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (value >= (1ull << 32)) return std::nullopt;
    if ((b & 0x80) == 0) return std::pair{static_cast<std::uint32_t>(value), pos};
  }
}

std::optional<std::vector<std::uint8_t>> hpack_huffman_decode(std::span<const std::uint8_t> coded) {
  const HuffmanIndex& index = huffman_index();
  std::vector<std::uint8_t> out;
  std::uint64_t acc = 0;  // waiting bits, right-aligned
  unsigned waiting = 0;
  std::size_t next = 0;
  while (true) {
    bool matched = false;
    if (waiting > 4) {
      for (unsigned len = 5; len <= std::min(waiting, 30u); ++len) {
        const auto value = static_cast<std::uint32_t>(acc >> (waiting - len)) & ((1u << len) - 1);
        const auto symbol = index.find(len, value);
        if (!symbol) continue;
        if (*symbol == 256) return std::nullopt;  // EOS inside the string
        if (out.size() >= kMaxString) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*symbol));
        waiting -= len;
        acc &= (waiting == 0) ? 0 : ((std::uint64_t{1} << waiting) - 1);
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (next < coded.size()) {
      acc = (acc << 8) | coded[next++];
      waiting += 8;
      continue;
    }
    break;
  }
  // Padding: at most 7 bits, all ones (a prefix of EOS).
  if (waiting > 7) return std::nullopt;
  if (acc != ((std::uint64_t{1} << waiting) - 1)) return std::nullopt;
  return out;
}

std::optional<std::pair<std::string, std::size_t>> hpack_read_string(std::span<const std::uint8_t> data,
                                                                     std::size_t pos) {
  if (pos >= data.size()) return std::nullopt;
  const bool huffman = (data[pos] & 0x80) != 0;
  const auto len = hpack_read_integer(data, pos, 7);
  if (!len) return std::nullopt;
  const auto [length, start] = *len;
  if (length > kMaxString || data.size() - start < length) return std::nullopt;
  const auto raw = data.subspan(start, length);
  std::string text;
  if (huffman) {
    const auto decoded = hpack_huffman_decode(raw);
    if (!decoded) return std::nullopt;
    text = common::utf8_lossy({reinterpret_cast<const char*>(decoded->data()), decoded->size()});
  } else {
    text = common::utf8_lossy({reinterpret_cast<const char*>(raw.data()), raw.size()});
  }
  return std::pair{std::move(text), start + length};
}

std::optional<std::string> http2_authority(std::span<const std::uint8_t> payload) {
  std::size_t off = 0;
  if (payload.size() >= kPreface.size() && std::memcmp(payload.data(), kPreface.data(), kPreface.size()) == 0) {
    off = kPreface.size();
  }
  for (std::size_t frame = 0; frame < kMaxFrames; ++frame) {
    if (payload.size() - off < 9) return std::nullopt;
    const std::size_t length = be24(payload, off);
    const std::uint8_t type = payload[off + 3];
    const std::uint8_t flags = payload[off + 4];
    const std::size_t body = off + 9;
    if (payload.size() - body < length) return std::nullopt;
    if (type != 0x01) {
      off = body + length;
      continue;
    }

    // The first HEADERS frame decides.
    const auto frame_bytes = payload.subspan(body, length);
    std::size_t start = 0, end = length;
    if (flags & 0x08) {  // PADDED
      if (length == 0) return std::nullopt;
      const std::size_t pad = frame_bytes[0];
      if (length < pad || length - pad == 0) return std::nullopt;
      end = length - pad;
      start = 1;
    }
    if (flags & 0x20) start += 5;  // PRIORITY
    if (start >= end) return std::nullopt;
    const auto block = frame_bytes.first(end);

    std::size_t pos = start;
    for (std::size_t rep = 0; rep < kMaxRepresentations && pos < end; ++rep) {
      const std::uint8_t b = block[pos];
      if (b & 0x80) {  // indexed field
        const auto i = hpack_read_integer(block, pos, 7);
        if (!i) return std::nullopt;
        pos = i->second;
        continue;
      }
      if ((b & 0xE0) == 0x20) {  // dynamic table size update
        const auto i = hpack_read_integer(block, pos, 5);
        if (!i) return std::nullopt;
        pos = i->second;
        continue;
      }
      const unsigned prefix = (b & 0x40) ? 6 : 4;
      const auto index = hpack_read_integer(block, pos, prefix);
      if (!index) return std::nullopt;
      pos = index->second;
      bool is_authority;
      if (index->first == 0) {
        const auto name = hpack_read_string(block, pos);
        if (!name) return std::nullopt;
        pos = name->second;
        is_authority = eq_ignore_case(name->first, ":authority");
      } else {
        is_authority = index->first == 1;
      }
      const auto value = hpack_read_string(block, pos);
      if (!value) return std::nullopt;
      pos = value->second;
      if (is_authority && printable_authority(value->first)) return value->first;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quarnel::protocol
