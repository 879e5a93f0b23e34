// Reading a whole file into memory.
//
// Stores, signatures and keys are small and read at once. Errors keep the
// operating system's error number, since callers tell an absent file (ENOENT:
// a store not yet written) from one that exists but cannot be read, and the
// message is the system's text alone so that callers can put it into their
// own sentences. The buffer type is the caller's: a key file is read straight
// into a buffer that wipes itself, and growing it never leaves a copy behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/bytes.h"
#include "common/result.h"

namespace quarnel::common {

namespace detail {
// Reads the file, asking `grow` for a buffer of at least the given size each
// time more room is needed; returns the number of bytes read.
Result<std::size_t> read_file_grow(const std::filesystem::path& path,
                                   const std::function<std::uint8_t*(std::size_t)>& grow);
}  // namespace detail

template <typename Buffer = Bytes>
Result<Buffer> read_file_bytes(const std::filesystem::path& path) {
  Buffer out;
  auto n = detail::read_file_grow(path, [&out](std::size_t size) {
    out.resize(size);
    return reinterpret_cast<std::uint8_t*>(out.data());
  });
  if (!n) return std::unexpected(std::move(n.error()));
  out.resize(*n);
  return out;
}

}  // namespace quarnel::common
