// What the signature and digest caches key a file by: is it a regular file,
// how large is it, when was it last written.
//
// Links are followed, as the system this firewall was designed for follows
// them when it reads a file's metadata by path, so a link to a regular file
// reads as that file. A directory, a device, a socket or a dangling link is
// "not a regular file", which callers treat as "cannot be examined".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quarnel::os {

struct FileMetadata {
  bool regular = false;
  std::uint64_t size = 0;
  // Last write as nanoseconds since 1970-01-01 UTC; 0 for a time before 1970.
  std::uint64_t modified_ns = 0;

  bool operator==(const FileMetadata&) const = default;
};

// Nothing when the path cannot be examined at all (absent, no permission).
std::optional<FileMetadata> read_file_metadata(const std::string& path);

}  // namespace quarnel::os
