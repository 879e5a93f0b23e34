// Reading a whole file into memory: the one reader of files whose bytes come
// from outside (stores, configuration, signatures, keys, records).
//
// Only regular files are read. The open never blocks (a FIFO or device left
// under a store's name would otherwise hang the caller for ever) and the type
// is checked on the open descriptor, so a name swapped after a check cannot
// slip another kind of file in. Every caller names its own size cap: a file
// larger than the cap is refused before anything is allocated for it, and a
// file that grows past it while being read is refused too. A caller that
// reads from a directory others may write can refuse a final symbolic link
// (ELOOP).
//
// Errors keep the operating system's error number, since callers tell an
// absent file (ENOENT: a store not yet written) from one that exists but
// cannot be read, and the message is the system's text alone so that callers
// can put it into their own sentences. The two refusals of our own are "not a
// regular file" (EINVAL) and "file is larger than the N-byte limit" (EFBIG).
// The buffer type is the caller's: a key file is read straight into a buffer
// that wipes itself, and growing it never leaves a copy behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/bytes.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace quarnel::common {

// Whether the last component of the path may be a symbolic link.
enum class FileLinks : std::uint8_t { follow, refuse };

// Opens a regular file for reading with the checks above (type, size cap,
// links), for a caller that reads it and then uses the same open file again:
// what is read through the descriptor is that file, whatever is renamed over
// its name meanwhile.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                   FileLinks links = FileLinks::follow);

namespace detail {
// Reads the open file from its current offset, asking `grow` for a buffer of
// at least the given size each time more room is needed; returns the number
// of bytes read.
Result<std::size_t> read_fd_grow(int fd, std::size_t max_bytes, const std::function<std::uint8_t*(std::size_t)>& grow);
Result<std::size_t> read_file_grow(const std::filesystem::path& path, std::size_t max_bytes, FileLinks links,
                                   const std::function<std::uint8_t*(std::size_t)>& grow);
}  // namespace detail

template <typename Buffer = Bytes>
Result<Buffer> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes,
                              FileLinks links = FileLinks::follow) {
  Buffer out;
  auto n = detail::read_file_grow(path, max_bytes, links, [&out](std::size_t size) {
    out.resize(size);
    return reinterpret_cast<std::uint8_t*>(out.data());
  });
  if (!n) return std::unexpected(std::move(n.error()));
  out.resize(*n);
  return out;
}

// The rest of a file opened by `open_regular_file`, read from its offset.
template <typename Buffer = Bytes>
Result<Buffer> read_fd_bytes(const UniqueFd& fd, std::size_t max_bytes) {
  Buffer out;
  auto n = detail::read_fd_grow(fd.get(), max_bytes, [&out](std::size_t size) {
    out.resize(size);
    return reinterpret_cast<std::uint8_t*>(out.data());
  });
  if (!n) return std::unexpected(std::move(n.error()));
  out.resize(*n);
  return out;
}

}  // namespace quarnel::common
