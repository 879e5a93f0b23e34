// Where the program behind a packet came from and how it was started.
//
// Rules react to an executable downloaded from the internet (the download
// mark the browser leaves beside the file), to one running from a temporary
// folder or the recycle bin, to a script host launched by a document
// application (a macro dropping to a shell), and to traffic that a
// virtual-machine or WSL host process carries for a guest. Each answer is a
// cheap heuristic that never fails: a question that cannot be answered gives
// false or nothing. The download mark is cached per path and the lineage per
// process id, each cache emptied whole at 8,192 entries; neither is
// invalidated otherwise, so a path keeps its answer while the engine runs and
// a reused process id keeps its earlier owner's lineage until the cache is
// emptied.
//
// The download mark is the file's "Zone.Identifier" stream. On Linux it is
// the file named by the path followed by ":Zone.Identifier" (a colon is an
// ordinary character in a Linux file name), read with a size cap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/sharded_map.h"
#include "os/process_tree.h"

namespace quarnel::process {

using ZoneMarkCache = common::ShardedMap<std::string, std::optional<bool>>;
using LineageCache = common::ShardedMap<std::uint32_t, bool>;

// Largest download-mark stream read; a larger one cannot be answered.
inline constexpr std::size_t kZoneIdentifierMaxBytes = 64 * 1024;

// Under a temporary folder or in the recycle bin (after turning '/' into '\'
// and lower-casing).
bool is_suspicious_exe_path(std::string_view path);
// The image is a virtual-machine or WSL host (vmwp.exe, wslrelay.exe,
// wslhost.exe, vmmem*); nothing for a path without a file name.
std::optional<bool> is_vm_host_process(std::string_view path);
// Whether a download-mark text names a zone above "trusted sites" (3 and up).
bool zone_text_from_internet(std::string_view text);
// Whether a chain of lower-case executable names, the process first and its
// ancestors after it, shows a script host started by a document application.
bool lineage_is_suspicious(const std::vector<std::string>& chain);

class ProcessProvenance {
 public:
  explicit ProcessProvenance(std::shared_ptr<os::ProcessTree> tree,
                             std::size_t shard_count = common::default_shard_count());

  // The full image path of a process; not cached.
  std::optional<std::string> process_image_path(std::uint32_t pid);
  // True for a file marked as from the internet (zone 3 or above), false
  // without a mark, nothing when the mark cannot be read.
  std::optional<bool> has_internet_zone_mark(const std::string& path);
  // True when a script host was started, directly or one level removed, by
  // a document application (up to seven levels up).
  bool classify_process_ancestry(std::uint32_t pid);

  ZoneMarkCache& zone_cache() { return zones_; }
  LineageCache& lineage_cache() { return lineages_; }

 private:
  std::shared_ptr<os::ProcessTree> tree_;
  ZoneMarkCache zones_;
  LineageCache lineages_;
};

// The process-wide provenance on this machine's process tree.
ProcessProvenance& process_provenance();

}  // namespace quarnel::process
