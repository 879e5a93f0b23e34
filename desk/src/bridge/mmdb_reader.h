// A reader of MaxMind DB files (the GeoLite2 City and ASN databases).
//
// The file is mapped read-only, not copied: the databases are tens of
// megabytes and the page cache already holds them, and a lookup answers the
// same as from a copy read whole. Its size is checked against a cap before
// the mapping. A lookup walks the binary search tree bit by bit from the
// address and then follows a key path through the data section's maps; every
// offset, length and pointer is checked against the section it points into,
// so a corrupt file gives "no answer", never a read outside the mapping.
// Texts come back as views into the mapping and nothing is allocated.
//
// The format is the published MaxMind DB format, version 2: the metadata map
// after the marker "\xAB\xCD\xEFMaxMind.com" near the end, a search tree of
// 24-, 28- or 32-bit records, sixteen zero bytes, then the data section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/ip_address.h"

namespace quarnel::bridge {

// Larger files are not mapped (the GeoLite2 City database is about 70 MB).
inline constexpr std::uint64_t kMmdbMaxBytes = 1ull << 30;

class MmdbReader {
 public:
  // Maps and checks the file. The error texts say what is wrong with it.
  static common::Result<std::shared_ptr<const MmdbReader>> open(const std::filesystem::path& path,
                                                                std::uint64_t max_bytes = kMmdbMaxBytes);
  ~MmdbReader();
  MmdbReader(const MmdbReader&) = delete;
  MmdbReader& operator=(const MmdbReader&) = delete;

  // Where an address's record starts in the data section.
  struct Entry {
    std::uint32_t offset = 0;
  };
  // The record of the network holding `address`; nothing when the tree has
  // none, for an IPv6 address in an IPv4 database, or when the tree is
  // corrupt along the way.
  std::optional<Entry> lookup(const config::IpAddress& address) const noexcept;

  // The value at the key path below `entry` (each key a map member), when it
  // has the asked kind. Unsigned integers of any width up to 64 bits and
  // 32-bit signed ones read as integers; doubles and floats as doubles.
  std::optional<std::string_view> text(Entry entry, std::initializer_list<std::string_view> path) const noexcept;
  std::optional<std::uint64_t> integer(Entry entry, std::initializer_list<std::string_view> path) const noexcept;
  std::optional<double> real(Entry entry, std::initializer_list<std::string_view> path) const noexcept;

  std::uint16_t ip_version() const noexcept { return ip_version_; }
  const std::string& database_type() const noexcept { return database_type_; }

 private:
  MmdbReader() = default;

  const std::uint8_t* map_ = nullptr;
  std::size_t map_size_ = 0;
  const std::uint8_t* tree_ = nullptr;
  const std::uint8_t* data_ = nullptr;
  std::size_t data_size_ = 0;
  std::uint32_t node_count_ = 0;
  std::uint16_t record_size_ = 0;
  std::uint16_t ip_version_ = 0;
  std::uint32_t ipv4_start_ = 0;
  std::string database_type_;
};

}  // namespace quarnel::bridge
