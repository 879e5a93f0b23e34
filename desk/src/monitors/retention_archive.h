// The retention archive on disk: the flows directory with "current.ndjson"
// (today's events, one wire record per line), one gzip archive per sealed
// day ("<date>.ndjson.gz", then "<date>.1.ndjson.gz" and so on for a second
// seal of the same day) and "manifest.json", the list of the archives in
// date order.
//
// The directory is held open by descriptor for the whole run and every file
// in it is reached relative to that descriptor without following links, so
// a name swapped for a link between two steps cannot send a read, a write
// or a delete elsewhere. Names out of the manifest are outside bytes: only
// the archive form "YYYY-MM-DD[.N].ndjson.gz" is ever opened or deleted.
//
// One `RetentionArchive` per directory holds the manifest's entries under
// one lock, shared by the writer thread (which seals and evicts) and the
// purge command: a purged archive cannot come back through the writer's
// list, and the two never write the manifest over each other. The manifest
// is replaced through a temporary file and a rename, so a crash leaves the
// old list or the new one, never a truncated one.
//
// Sealing writes the archive under a temporary name, renames it into place
// and only then lists it; the caller empties the current file after that.
// A crash at any step loses no line. What a kill leaves behind is mended at
// the next start (`reconcile`, `holds_copy_of`): an archive renamed into
// place but never listed is adopted, a row without counts is recounted from
// its archive, and a current file whose bytes an archive already holds is
// not sealed a second time.
//
// The caps count the archives listed (`max_days` of them) and their bytes.
// Dates come from outside (the events' clocks): an event stamped beyond the
// writer's clock is filed under the writer's day, and archives dated ahead
// of the clock (left by an earlier run) are the first either cap takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/poison_lock.h"
#include "common/result.h"
#include "common/typed_read.h"
#include "common/unique_fd.h"

namespace quarnel::monitors {

inline constexpr std::string_view kRetentionLogTarget = "retention";
inline constexpr std::string_view kCurrentFileName = "current.ndjson";
inline constexpr std::string_view kManifestFileName = "manifest.json";
// A manifest larger than this is not read (some 30,000 entries fit).
inline constexpr std::size_t kManifestMaxBytes = std::size_t{8} << 20;

// The archive's limits; set_retention_caps changes max_bytes and max_days.
struct RetentionCaps {
  std::uint64_t max_bytes = 2'147'483'648;   // 2 GiB of sealed archives
  std::uint64_t rotate_bytes = 268'435'456;  // 256 MiB: the current file's size at which it is sealed
  std::uint32_t max_days = 90;               // sealed archives kept (a day rotated by size has several)
  bool operator==(const RetentionCaps&) const = default;
};

// What the writer (and a purge) report.
struct RetentionStatus {
  std::string oldest_date;
  std::string newest_date;
  std::optional<std::string> last_write_error;
  std::uint64_t total_bytes = 0;
  std::uint64_t events_today = 0;
  std::uint32_t sealed_days = 0;
  // Events meant for the archive that it does not hold, since the process
  // started: those the producers could not hand to the writer (its channel
  // full, or closed once it stopped) and those the writer received but
  // could not keep (the disk refused them, or they were still queued when
  // it stopped).
  std::uint64_t events_dropped = 0;
  bool operator==(const RetentionStatus&) const = default;
};

using RetentionCapsCell = common::PoisonMutex<RetentionCaps>;
using RetentionStatusCell = common::PoisonMutex<RetentionStatus>;

struct ManifestEntry {
  std::string date;
  std::string filename;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::uint64_t event_count = 0;
  std::uint64_t size_bytes = 0;
  bool operator==(const ManifestEntry&) const = default;
};

const common::RecordSpec<ManifestEntry>& record_spec(common::Tag<ManifestEntry>);

// ---- names ----------------------------------------------------------------------------

// "YYYY-MM-DD" with digits in place (the calendar is not checked).
bool is_date_text(std::string_view text);
// "YYYY-MM-DD.ndjson.gz" or "YYYY-MM-DD.N.ndjson.gz", N a decimal from 1
// without leading zeros and at most 9 digits.
bool is_archive_file_name(std::string_view name);
// The name of the n-th seal of a day (0: the plain name).
std::string archive_file_name(std::string_view date, std::uint32_t n);

// The text of the system error `err`: "<strerror> (os error <err>)".
std::string os_error_text(int err);

// ---- manifest -------------------------------------------------------------------------

// The whole text as {"files": [entries]}: every entry needs all six keys,
// other keys are skipped.
common::Result<std::vector<ManifestEntry>> parse_retention_manifest(std::string_view text);
// Pretty-printed with two spaces per level, keys in entry order, no final newline.
std::string retention_manifest_json(std::span<const ManifestEntry> entries);

// ---- the directory --------------------------------------------------------------------

// The folder the flows directory's path is trusted from: the roaming
// application-data folder when the directory lies below it, else the
// directory's parent (the private temporary fallback, or a test's folder).
std::filesystem::path flows_trusted_root(const std::filesystem::path& dir);

class FlowsDir {
 public:
  // Creates the directory with its parents (the last one 0700) and opens it
  // without following a final link. Every component below `trusted_root`
  // (flows_trusted_root(dir) when none is given) is checked before and after
  // the creation (os::check_path_below): a linked application folder would
  // send the whole archive, and anything else kept beside it, wherever the
  // link points.
  static common::Result<FlowsDir> open(const std::filesystem::path& dir,
                                       std::optional<std::filesystem::path> trusted_root = std::nullopt);
  // Opens an existing directory only (readers must not create one).
  static common::Result<FlowsDir> open_existing(const std::filesystem::path& dir);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // A regular file of archive form, for reading; links and other names refused.
  common::Result<common::UniqueFd> open_archive(std::string_view name) const;
  // Deletes the entry of that name (a link itself, never its target); names
  // that are not archive names are refused.
  common::Result<void> remove_archive(std::string_view name) const;
  // The size of a regular file in the directory (links not followed).
  std::optional<std::uint64_t> file_size(std::string_view name) const;
  // Whether any entry of that name exists.
  bool has_entry(std::string_view name) const;

 private:
  FlowsDir(std::filesystem::path path, common::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  common::UniqueFd fd_;
};

// ---- sealing --------------------------------------------------------------------------

// One gzip member of everything readable from `src` (from its start): the
// header 1f 8b 08 00 00000000 00 ff, deflate at `level`, then CRC-32 and the
// size modulo 2^32. Reads and writes through 64 KiB buffers.
common::Result<void> gzip_copy(int src_fd, int out_fd, int level = 6);

// Events counted off archive or current-file lines: how many decode, and
// the smallest and largest timestamp among them (0 when none).
struct LineTally {
  std::uint64_t events = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  void add(std::uint64_t timestamp_ms);
  // Adds the line when it decodes as a wire packet event; its timestamp.
  std::optional<std::uint64_t> add_line(std::string_view line);
};

// Timestamps up to this far ahead of the writer's clock are taken as they
// are (two machines' clocks drift apart); later ones are filed under the
// writer's own day.
inline constexpr std::uint64_t kRetentionClockToleranceMs = 10 * 60 * 1000;

// The date an event is filed under: its own, unless it lies beyond the
// writer's clock (`now_ms`) and the tolerance.
std::string retention_filing_date(std::uint64_t timestamp_ms, std::uint64_t now_ms);

// What a purge or a status refresh reads off the list.
struct ArchiveFigures {
  std::uint64_t archive_bytes = 0;
  std::uint32_t count = 0;
  std::string oldest_date;
  std::string newest_date;
};

// What a purge did: the figures of what is kept, how many rows it took off
// the list (their files deleted, or the deletion logged), and why the list
// on disk does not hold the result, if it does not.
struct PurgeOutcome {
  ArchiveFigures kept;
  std::size_t dropped = 0;
  std::optional<common::Error> unsaved;
};

class RetentionArchive {
 public:
  // Opens (creating) the directory and loads its manifest; an unreadable
  // manifest starts an empty list (the files stay where they are).
  static common::Result<std::shared_ptr<RetentionArchive>> open(
      const std::filesystem::path& dir, std::optional<std::filesystem::path> trusted_root = std::nullopt);

  const FlowsDir& dir() const { return dir_; }

  // Compresses `current_fd` into the next free archive name of `date`
  // (temporary file, then rename), lists it, evicts (below) and saves the
  // manifest. On failure nothing is listed and no temporary remains; the
  // error text says what failed.
  //
  // Eviction: while more than `caps.max_days` archives are listed or their
  // sizes sum past `caps.max_bytes`, archives dated ahead of `now_ms` (the
  // writer's clock) go first, newest first, then the oldest.
  common::Result<void> seal(int current_fd, std::string_view date, std::uint64_t start_ms, std::uint64_t end_ms,
                            std::uint64_t event_count, const RetentionCaps& caps, std::uint64_t now_ms);

  // Makes the list and the directory agree after a crash or a list that
  // could not be saved: deletes the temporaries of interrupted seals, lists
  // (adopts) archives on disk that the list lacks, with their counts read
  // off their lines, recounts rows without counts (`event_count` or
  // `start_ms` 0) and drops rows whose file is gone. Saves the list when it
  // changed. Reads archives outside the lock.
  struct Reconciled {
    std::size_t adopted = 0;
    std::size_t recounted = 0;
    std::size_t temporaries_removed = 0;
    std::size_t dropped = 0;
  };
  Reconciled reconcile();

  // The listed archive whose content is exactly the bytes of `fd`, if any:
  // a current or set-aside file that a seal had already copied when the
  // process died. The gzip trailer's size and CRC-32 pick the candidates;
  // a candidate's content is then compared byte by byte.
  std::optional<std::string> holds_copy_of(int fd) const;

  // Called between a seal's steps: "written" (the temporary is complete),
  // "renamed" (the archive is in place, not yet listed). Tests end the
  // process there, as a crash would. Set before the writer starts.
  void set_seal_step_hook(std::function<void(std::string_view step)> hook) { seal_step_ = std::move(hook); }

  // Deletes every archive dated before `cutoff_date`, then saves the list,
  // also when nothing changed.
  PurgeOutcome purge_before(std::string_view cutoff_date);

  std::vector<ManifestEntry> entries() const;
  ArchiveFigures figures() const;

 private:
  explicit RetentionArchive(FlowsDir dir) : dir_(std::move(dir)) {}
  common::Result<void> save_locked();
  // Removes the evicted rows from the list and answers their file names.
  std::vector<std::string> evict_locked(const RetentionCaps& caps, std::uint64_t now_ms);

  void step(std::string_view name) const {
    if (seal_step_) seal_step_(name);
  }

  FlowsDir dir_;
  std::function<void(std::string_view)> seal_step_;
  mutable std::mutex mu_;
  std::vector<ManifestEntry> entries_;
};

// Sets the status figures that follow from the list and the current file
// (`events_today` and `last_write_error` are left alone); a poisoned cell is
// left as it is.
void store_archive_figures(RetentionStatusCell& status, const ArchiveFigures& figures, std::uint64_t current_bytes);

// ---- reading --------------------------------------------------------------------------

struct ArchiveReadLimits {
  std::uint64_t max_decompressed_bytes = std::uint64_t{4} << 30;  // over all archives of one read
  std::size_t max_line_bytes = std::size_t{1} << 20;              // a longer line is damage
};

enum class ArchiveReadEnd : std::uint8_t {
  end,                // the member ended
  stopped,            // the line callback asked to stop
  damaged,            // unreadable, corrupt, bad checksum or invalid UTF-8
  line_too_long,      // a line beyond max_line_bytes (the rest of the archive is skipped)
  decompressed_cap,   // the read's decompressed-byte budget ran out
};

// Tallies every line of one gzip archive (up to any damage).
LineTally tally_archive(int fd);

// Reads one gzip archive line by line (line endings "\n" or "\r\n" cut off)
// and hands each line to `on_line`, which answers false to stop. Lines
// before any damage are handed over; the damage ends this archive only.
// `budget` is the decompressed bytes left to the whole read, lowered as
// bytes come out.
ArchiveReadEnd read_archive_lines(int fd, const ArchiveReadLimits& limits, std::uint64_t& budget,
                                  const std::function<bool(std::string_view line)>& on_line);

}  // namespace quarnel::monitors
