#include "bridge/mmdb_reader.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "common/file_read.h"

namespace quarnel::bridge {
namespace {

constexpr std::string_view kMetadataMarker = "\xAB\xCD\xEFMaxMind.com";
// The metadata starts within this many bytes of the end.
constexpr std::size_t kMetadataWindow = 128 * 1024;
// Maps and arrays nest at most this deep when a value is skipped.
constexpr int kMaxDepth = 32;

enum Type : std::uint8_t {
  kPointer = 1,
  kUtf8 = 2,
  kDouble = 3,
  kBytes = 4,
  kUint16 = 5,
  kUint32 = 6,
  kMap = 7,
  kInt32 = 8,
  kUint64 = 9,
  kUint128 = 10,
  kArray = 11,
  kContainer = 12,
  kEndMarker = 13,
  kBool = 14,
  kFloat = 15,
};

// The bytes a decoder may read and the base its pointers count from.
struct Section {
  const std::uint8_t* base;
  std::size_t size;
};

// One decoded item header. For a pointer, `size` is the target offset; for a
// map or array the member count; for a boolean its value; else the length
// of the payload, which starts at `payload`.
struct Field {
  std::uint8_t type = 0;
  std::uint32_t size = 0;
  std::size_t payload = 0;
};

std::uint32_t be(const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

bool read_header(Section s, std::size_t off, Field& f) {
  if (off >= s.size) return false;
  const std::uint8_t ctrl = s.base[off++];
  std::uint8_t type = ctrl >> 5;
  if (type == kPointer) {
    const std::size_t need = ((ctrl >> 3) & 3) + 1;
    if (need > s.size - off) return false;
    const std::uint8_t* b = s.base + off;
    const std::uint32_t high = ctrl & 7;
    std::uint32_t target = 0;
    switch (need) {
      case 1: target = (high << 8) | b[0]; break;
      case 2: target = ((high << 16) | be(b, 2)) + 2048; break;
      case 3: target = ((high << 24) | be(b, 3)) + 526'336; break;
      default: target = be(b, 4); break;
    }
    f = {kPointer, target, off + need};
    return true;
  }
  if (type == 0) {  // extended: the type follows
    if (off >= s.size) return false;
    const unsigned ext = s.base[off++] + 7u;
    if (ext < kInt32 || ext > kFloat) return false;
    type = static_cast<std::uint8_t>(ext);
  }
  std::uint32_t size = ctrl & 0x1f;
  if (size >= 29) {
    const std::size_t n = size - 28;
    if (n > s.size - off) return false;
    const std::uint32_t v = be(s.base + off, n);
    off += n;
    size = n == 1 ? 29 + v : n == 2 ? 285 + v : 65'821 + v;
  }
  f = {type, size, off};
  return true;
}

// The header at `off`, through one pointer when it is one (a pointer to a
// pointer is refused). `pointer_end` is where the pointer at `off` ends, or
// nothing when the item there was no pointer.
bool resolve(Section s, std::size_t off, Field& f, std::optional<std::size_t>& pointer_end) {
  pointer_end.reset();
  if (!read_header(s, off, f)) return false;
  if (f.type != kPointer) return true;
  pointer_end = f.payload;
  if (!read_header(s, f.size, f)) return false;
  return f.type != kPointer;
}

bool payload_fits(Section s, const Field& f) { return f.size <= s.size && f.payload <= s.size - f.size; }

// The offset just past the item at `off`, or nothing.
std::optional<std::size_t> skip(Section s, std::size_t off, int depth) {
  Field f;
  if (depth > kMaxDepth || !read_header(s, off, f)) return std::nullopt;
  std::size_t pos = f.payload;
  switch (f.type) {
    case kPointer:
    case kBool:
      return pos;
    case kMap:
    case kArray: {
      const std::uint64_t items = f.type == kMap ? 2ull * f.size : f.size;
      for (std::uint64_t i = 0; i < items; ++i) {
        auto next = skip(s, pos, depth + 1);  // each item takes at least one byte
        if (!next) return std::nullopt;
        pos = *next;
      }
      return pos;
    }
    case kContainer:
    case kEndMarker:
      return std::nullopt;
    default:
      if (!payload_fits(s, f)) return std::nullopt;
      return pos + f.size;
  }
}

// Where the value under `path` starts, from the item at `off`.
std::optional<std::size_t> find(Section s, std::size_t off, std::initializer_list<std::string_view> path) {
  for (const std::string_view key : path) {
    Field map;
    std::optional<std::size_t> ignored;
    if (!resolve(s, off, map, ignored) || map.type != kMap) return std::nullopt;
    std::size_t pos = map.payload;
    bool found = false;
    for (std::uint32_t i = 0; i < map.size; ++i) {
      Field k;
      std::optional<std::size_t> pointer_end;
      if (!resolve(s, pos, k, pointer_end) || k.type != kUtf8 || !payload_fits(s, k)) return std::nullopt;
      // The value follows the key's pointer, or its text.
      const std::size_t value_at = pointer_end ? *pointer_end : k.payload + k.size;
      if (std::string_view(reinterpret_cast<const char*>(s.base + k.payload), k.size) == key) {
        off = value_at;
        found = true;
        break;
      }
      auto next = skip(s, value_at, 0);
      if (!next) return std::nullopt;
      pos = *next;
    }
    if (!found) return std::nullopt;
  }
  return off;
}

std::optional<std::string_view> text_at(Section s, std::size_t off) {
  Field f;
  std::optional<std::size_t> after;
  if (!resolve(s, off, f, after) || f.type != kUtf8 || !payload_fits(s, f)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(s.base + f.payload), f.size);
}

std::optional<std::uint64_t> integer_at(Section s, std::size_t off) {
  Field f;
  std::optional<std::size_t> after;
  if (!resolve(s, off, f, after) || !payload_fits(s, f)) return std::nullopt;
  std::size_t max = 0;
  switch (f.type) {
    case kUint16: max = 2; break;
    case kUint32: max = 4; break;
    case kUint64: max = 8; break;
    case kUint128: max = 8; break;  // only values that fit 64 bits
    case kInt32: max = 4; break;
    default: return std::nullopt;
  }
  if (f.size > max) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < f.size; ++i) v = (v << 8) | s.base[f.payload + i];
  if (f.type == kInt32 && f.size == 4 && (v & 0x8000'0000u)) return std::nullopt;  // negative
  return v;
}

std::optional<double> real_at(Section s, std::size_t off) {
  Field f;
  std::optional<std::size_t> after;
  if (!resolve(s, off, f, after) || !payload_fits(s, f)) return std::nullopt;
  if (f.type == kDouble && f.size == 8) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | s.base[f.payload + i];
    return std::bit_cast<double>(bits);
  }
  if (f.type == kFloat && f.size == 4) return static_cast<double>(std::bit_cast<float>(be(s.base + f.payload, 4)));
  return std::nullopt;
}

}  // namespace

common::Result<std::shared_ptr<const MmdbReader>> MmdbReader::open(const std::filesystem::path& path,
                                                                    std::uint64_t max_bytes) {
  auto fd = common::open_regular_file(path, max_bytes);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return common::fail_errno("stat", errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return common::fail("file is larger than the " + std::to_string(max_bytes) + "-byte limit");
  if (size < kMetadataMarker.size()) return common::fail("file too small to be a MaxMind DB");
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd->get(), 0);
  if (mapped == MAP_FAILED) return common::fail_errno("mmap", errno);

  std::shared_ptr<MmdbReader> reader(new MmdbReader());
  reader->map_ = static_cast<const std::uint8_t*>(mapped);
  reader->map_size_ = size;
  const std::string_view bytes(reinterpret_cast<const char*>(reader->map_), size);

  const std::size_t window_start = size > kMetadataWindow ? size - kMetadataWindow : 0;
  const auto marker = bytes.rfind(kMetadataMarker);
  if (marker == std::string_view::npos || marker < window_start)
    return common::fail("no MaxMind DB metadata marker found");
  const std::size_t meta_off = marker + kMetadataMarker.size();
  const Section meta{reader->map_ + meta_off, size - meta_off};
  const auto meta_int = [&](std::string_view key) -> std::optional<std::uint64_t> {
    auto at = find(meta, 0, {key});
    return at ? integer_at(meta, *at) : std::nullopt;
  };
  const auto version = meta_int("binary_format_major_version");
  const auto node_count = meta_int("node_count");
  const auto record_size = meta_int("record_size");
  const auto ip_version = meta_int("ip_version");
  if (!version || !node_count || !record_size || !ip_version) return common::fail("invalid MaxMind DB metadata");
  if (*version != 2) return common::fail("unsupported MaxMind DB format version " + std::to_string(*version));
  if (*record_size != 24 && *record_size != 28 && *record_size != 32)
    return common::fail("unsupported MaxMind DB record size " + std::to_string(*record_size));
  if (*ip_version != 4 && *ip_version != 6)
    return common::fail("unsupported MaxMind DB IP version " + std::to_string(*ip_version));
  if (*node_count > UINT32_MAX) return common::fail("invalid MaxMind DB metadata");
  const std::uint64_t tree_size = *node_count * (*record_size / 4);
  if (tree_size + 16 > marker) return common::fail("MaxMind DB search tree is larger than the file");
  if (auto type_at = find(meta, 0, {"database_type"}))
    if (auto type = text_at(meta, *type_at)) reader->database_type_ = std::string(*type);

  reader->tree_ = reader->map_;
  reader->data_ = reader->map_ + tree_size + 16;
  reader->data_size_ = marker - (tree_size + 16);
  reader->node_count_ = static_cast<std::uint32_t>(*node_count);
  reader->record_size_ = static_cast<std::uint16_t>(*record_size);
  reader->ip_version_ = static_cast<std::uint16_t>(*ip_version);
  // IPv4 addresses live under ::/96 of an IPv6 tree.
  std::uint32_t node = 0;
  if (reader->ip_version_ == 6) {
    for (int i = 0; i < 96 && node < reader->node_count_; ++i) {
      const std::uint8_t* p = reader->tree_ + static_cast<std::size_t>(node) * (reader->record_size_ / 4);
      switch (reader->record_size_) {
        case 24: node = be(p, 3); break;
        case 28: node = ((p[3] & 0xF0u) << 20) | be(p, 3); break;
        default: node = be(p, 4); break;
      }
    }
  }
  reader->ipv4_start_ = node;
  return std::shared_ptr<const MmdbReader>(std::move(reader));
}

MmdbReader::~MmdbReader() {
  if (map_) ::munmap(const_cast<std::uint8_t*>(map_), map_size_);
}

std::optional<MmdbReader::Entry> MmdbReader::lookup(const config::IpAddress& address) const noexcept {
  if (address.is_v6() && ip_version_ == 4) return std::nullopt;
  const int bits = address.is_v4() ? 32 : 128;
  std::uint32_t node = address.is_v4() && ip_version_ == 6 ? ipv4_start_ : 0;
  const std::size_t node_bytes = record_size_ / 4;
  for (int i = 0; i < bits && node < node_count_; ++i) {
    const unsigned bit = (address.bytes[i >> 3] >> (7 - (i & 7))) & 1u;
    const std::uint8_t* p = tree_ + static_cast<std::size_t>(node) * node_bytes;
    switch (record_size_) {
      case 24: node = bit ? be(p + 3, 3) : be(p, 3); break;
      case 28: node = bit ? ((p[3] & 0x0Fu) << 24) | be(p + 4, 3) : ((p[3] & 0xF0u) << 20) | be(p, 3); break;
      default: node = bit ? be(p + 4, 4) : be(p, 4); break;
    }
  }
  // node_count itself marks "no data"; below it the bits ran out.
  if (node <= node_count_) return std::nullopt;
  const std::uint64_t pointer = static_cast<std::uint64_t>(node) - node_count_;
  if (pointer < 16 || pointer - 16 >= data_size_) return std::nullopt;
  return Entry{static_cast<std::uint32_t>(pointer - 16)};
}

std::optional<std::string_view> MmdbReader::text(Entry entry, std::initializer_list<std::string_view> path) const noexcept {
  const Section s{data_, data_size_};
  auto at = find(s, entry.offset, path);
  return at ? text_at(s, *at) : std::nullopt;
}

std::optional<std::uint64_t> MmdbReader::integer(Entry entry, std::initializer_list<std::string_view> path) const noexcept {
  const Section s{data_, data_size_};
  auto at = find(s, entry.offset, path);
  return at ? integer_at(s, *at) : std::nullopt;
}

std::optional<double> MmdbReader::real(Entry entry, std::initializer_list<std::string_view> path) const noexcept {
  const Section s{data_, data_size_};
  auto at = find(s, entry.offset, path);
  return at ? real_at(s, *at) : std::nullopt;
}

}  // namespace quarnel::bridge
