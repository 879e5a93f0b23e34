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
// "<dir>/<stem>.<pid>-<n>.tmp": a temporary name no other writer in any
// process is given at the same time.
std::filesystem::path unique_temp_path(const std::filesystem::path& dir, std::string_view stem);

// Removes the temporaries "<stem>.<pid>-<n>.tmp" in `dir` that a writer of
// another process left when it was killed mid-write: regular files only,
// and only those whose process no longer runs (a live writer's temporary is
// in flight). Answers how many were removed. The writers below call it once
// per directory and stem in a process, on their first write there, so a
// store sheds the leftovers of interrupted runs when it is next written.
std::size_t sweep_stale_temporaries(const std::filesystem::path& dir, std::string_view stem);

// unique_temp_path, after the sweep above (once per directory and stem in
// this process): for writers that stage a file under such a name and rename
// it themselves.
std::filesystem::path swept_temp_path(const std::filesystem::path& dir, std::string_view stem);

// The same with the temporary named "<tmp_stem>.<pid>-<n>.tmp" (the plain
// form uses the target's file name as the stem).
Result<void> write_file_atomic_as(const std::filesystem::path& target, std::string_view tmp_stem,
                                  std::span<const std::uint8_t> bytes, const AtomicWriteOptions& options = {});

// The same replacement in two steps, for stores whose temporary file has a
// fixed name and whose renames must be ordered with those of other files
// (a store and its signature). `stage_file` writes the bytes to `tmp`: a file
// left there by an interrupted run is removed first, so the new one is
// created exclusively with the caller's mode and never through a planted
// link; the bytes are flushed to disk; on failure the temporary is removed.
// `commit_staged_file` renames it over `target` (a failed rename leaves the
// temporary in place) and flushes the directory. Steps: "write", "fsync",
// "rename", "fsync-dir".
Result<void> stage_file(const std::filesystem::path& tmp, std::span<const std::uint8_t> bytes,
                        const AtomicWriteOptions& options = {});
Result<void> commit_staged_file(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                const AtomicWriteOptions& options = {});

}  // namespace quarnel::common
