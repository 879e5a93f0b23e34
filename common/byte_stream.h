// Byte streams seen through two small interfaces, so that a framing layer
// (wire/control_frame.h) can run over a local socket (os/pipe.h), a test
// buffer or anything else that moves bytes, without knowing which.
#pragma once

#include <cstddef>

#include "common/result.h"

namespace quarnel::common {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to `size` bytes; 0 means the stream has ended.
  virtual Result<std::size_t> read_some(char* data, std::size_t size) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes up to `size` bytes and says how many were taken.
  virtual Result<std::size_t> write_some(const char* data, std::size_t size) = 0;
};

}  // namespace quarnel::common
