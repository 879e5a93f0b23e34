// Reading a store file as UTF-8 text, the first step of every store loader.
//
// Loaders tell three cases apart because they log them differently: the file
// is absent (a first start), it cannot be read or is not UTF-8, or it was
// read. Errors keep the system's text and error number.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace quarnel::persist {

inline constexpr std::string_view kPersistLogTarget = "quarnel_engine::persist";

struct StoreText {
  bool found = false;  // false: the file does not exist, `text` is empty
  std::string text;
};

// An error for any failure but absence: a file that is not a regular file or
// is larger than `max_bytes` (common/file_read.h), or "stream did not contain
// valid UTF-8" for bytes that are not UTF-8.
common::Result<StoreText> read_store_text(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace quarnel::persist
