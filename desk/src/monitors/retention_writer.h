// The retention writer: the thread "quarnel-retention" that keeps the flow
// archive of the flows directory (monitors/retention_archive.h).
//
// Producers (the telemetry-pipe client, the engine bridge) offer each packet
// event on a bounded channel of 10,000 shared wire records and never wait: a
// full channel drops the event there. The thread appends each event as one
// line to "current.ndjson" through a 64 KiB buffer (no JSON tree: the wire
// record's generated writer, into one reused line buffer), seals the file
// into the day's gzip archive when the UTC day of the events moves forward
// or the file reaches the rotation size, lists and evicts archives through
// the shared manifest, and keeps the status cell current. An event dated
// before the open file's day (a late one, or a clock that jumps back and
// forth) is appended to the open file and widens its start/end range: only
// a later day seals, so alternating dates cannot seal a file per event and
// push real days out of the archive.
//
// The buffer reaches the disk on every 500th event, before a seal, when the
// channel has been quiet for a second, and when the thread is stopped, so a
// quiet stretch or an orderly exit leaves every received line on disk.
//
// A file's day is the day of its first line: a current file left by an
// earlier run is sealed under that date when a later day comes, and an
// empty file takes the day of the first event appended to it. An event
// stamped beyond the writer's own clock (by more than a few minutes) is
// filed under the writer's day: the telemetry's clock is not ours, and one
// stamp years ahead must neither hold the day there nor make an archive
// dated years ahead that the caps would keep over real days.
//
// At start, on the thread, the manifest and the files are made to agree
// again after a kill or a list that could not be saved
// (RetentionArchive::reconcile), a current or set-aside
// file that an archive already holds whole is not sealed a second time,
// and the current file's lines are counted, so its row tells what it holds.
//
// A failed write (a full disk) is logged and kept in `last_write_error`
// until a write reaches the disk again; taking a line into the buffer does
// not count, and failures of the periodic, idle and final flushes are
// reported like those of an append. An event that finds the buffer full and
// the disk refusing is dropped and the writer goes on; every event dropped
// (there, at exit, or still queued when the writer stops) is counted in the
// status's `events_dropped`, as is every event a producer could not hand
// over because the channel was full (retention_drop_counter). While the
// disk stays full the error is logged
// once, not once per event.
//
// A seal that fails (the disk full while compressing) sets the day's lines
// aside as "unsealed-<date>.ndjson" and starts the new day in a fresh
// current file, so each day's lines keep their own date; the set-aside files
// are sealed at the next day change or a minute later, whichever comes
// first, and after a restart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/channel.h"
#include "common/clock.h"
#include "common/result.h"
#include "monitors/retention_archive.h"
#include "wire/packet_event.h"

namespace quarnel::monitors {

inline constexpr std::size_t kRetentionChannelCapacity = 10'000;
inline constexpr std::size_t kRetentionBufferBytes = 65'536;
inline constexpr std::uint64_t kRetentionFlushEvery = 500;
inline constexpr std::string_view kRetentionThreadName = "quarnel-retention";

using RetentionSender = common::Sender<wire::SharedPacketEvent>;

struct RetentionWriterOptions {
  std::shared_ptr<const common::Clock> clock;  // null: the system clock
  std::size_t channel_capacity = kRetentionChannelCapacity;
  // The buffer is written out after this long without an event.
  std::chrono::milliseconds idle_flush{1000};
  // The folder the flows directory is trusted from (see FlowsDir::open);
  // none: flows_trusted_root of the directory.
  std::optional<std::filesystem::path> trusted_root;
  // Stands in for write(2) on the current file (tests fill the disk with it).
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write_file;
  // Called between a seal's steps (RetentionArchive::set_seal_step_hook,
  // and "listed": the manifest names the archive, the current file is not
  // yet emptied); tests end the process there.
  std::function<void(std::string_view step)> seal_step;
};

// Adds `n` to the status's events_dropped (nothing while its lock is
// poisoned).
void count_events_dropped(RetentionStatusCell& status, std::uint64_t n);

// What producers call for each event the writer's channel refused
// (FlowForwardChannels::retention_dropped): one more in `status`'s
// events_dropped.
std::function<void()> retention_drop_counter(std::shared_ptr<RetentionStatusCell> status);

class RetentionWriter {
 public:
  // Opens (creating) the flows directory and "current.ndjson", loads the
  // manifest and starts the thread. Errors: "failed to open flows dir: ..."
  // or "spawn quarnel-retention writer: ...".
  static common::Result<std::shared_ptr<RetentionWriter>> spawn(const std::filesystem::path& flows_dir,
                                                                std::shared_ptr<RetentionCapsCell> caps,
                                                                std::shared_ptr<RetentionStatusCell> status,
                                                                RetentionWriterOptions options);
  ~RetentionWriter();
  RetentionWriter(const RetentionWriter&) = delete;
  RetentionWriter& operator=(const RetentionWriter&) = delete;

  // A sending end for one producer.
  RetentionSender sender() const;
  const std::shared_ptr<RetentionArchive>& archive() const;

  // Waits (up to `deadline`) until every event sent before the call is on
  // disk; false when the thread did not get there in time.
  bool flush(std::chrono::milliseconds deadline);
  // Writes out what was queued when it was called and ends the thread
  // (producers that keep the channel full cannot hold it); true when it
  // ended within `deadline`. Later events are refused at the channel.
  bool stop(std::chrono::milliseconds deadline);

  struct Core;

 private:
  explicit RetentionWriter(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace quarnel::monitors
