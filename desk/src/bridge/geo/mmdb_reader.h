// A reader of MaxMind DB files (the GeoLite2 City and ASN databases), over
// libmaxminddb in its memory-mapped mode.
//
// What is mapped is a private copy, not the file: a mapping of the file
// itself faults (SIGBUS) on the first lookup past its end once someone
// truncates it, and an update tool rewriting it in place would change
// answers mid-lookup. The file is opened once, its size checked against a
// cap on that descriptor, and its bytes copied into sealed anonymous memory
// (memfd) that nobody else can write, shrink or grow; the library maps that.
// The copy costs the file's size once, as a read of it whole would. Every status the library gives is checked: a corrupt tree or data
// section gives "no answer", never a crash. Texts come back as views into
// the mapping and nothing is allocated per lookup.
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
#include "common/unique_fd.h"
#include "config/ip_address.h"

namespace quarnel::bridge {

// Larger files are not mapped (the GeoLite2 City database is about 70 MB).
inline constexpr std::uint64_t kMmdbMaxBytes = 1ull << 30;

class MmdbReader {
 public:
  // Maps and checks the file. The error texts say what is wrong with it.
  static common::Result<std::shared_ptr<const MmdbReader>> open(const std::filesystem::path& path,
                                                                std::uint64_t max_bytes = kMmdbMaxBytes);
  // The same over a file the caller has opened and checked; the mapping is
  // of a private copy of that very file, whatever its name points at or
  // whoever truncates it meanwhile.
  static common::Result<std::shared_ptr<const MmdbReader>> open_descriptor(const common::UniqueFd& fd,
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

  // The library's handle; kept out of this header so its users need not
  // see the library.
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::uint16_t ip_version_ = 0;
  std::string database_type_;
};

}  // namespace quarnel::bridge
