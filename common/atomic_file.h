// Replacing a file so that readers and crashes see the old or the new
// content, never a mix.
//
// The bytes go to a temporary file in the same directory (so the rename
// cannot cross file systems), named "<name>.<pid>-<n>.tmp" so that two
// writers never share one; the temporary is created with the caller's mode
// from the start (0600 for secrets: never briefly readable by others),
// flushed to disk, renamed over the target, and then the directory entry is
// flushed too. On any failure the temporary is removed and the target is left
// as it was.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "common/result.h"

namespace quarnel::common {

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // Test seam: called before each step ("write", "fsync", "rename", "fsync-dir");
  // returning false makes that step fail as if the system had refused it.
  std::function<bool(std::string_view step)> before_step;
};

Result<void> write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                               const AtomicWriteOptions& options = {});
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view text,
                               const AtomicWriteOptions& options = {});

}  // namespace quarnel::common
