#include "monitors/retention_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/thread.h"
#include "common/time_text.h"

namespace quarnel::monitors {

namespace {
// How often files set aside by a failed seal are tried again while no day
// changes.
constexpr std::int64_t kUnsealedRetryMs = 60'000;
}  // namespace

void count_events_dropped(RetentionStatusCell& status, std::uint64_t n) {
  if (n == 0) return;
  auto cell = status.lock();
  if (!cell.poisoned()) cell->events_dropped += n;
}

std::function<void()> retention_drop_counter(std::shared_ptr<RetentionStatusCell> status) {
  return [status = std::move(status)] { count_events_dropped(*status, 1); };
}

struct RetentionWriter::Core {
  // Shared with the handle.
  RetentionSender tx;
  common::Receiver<wire::SharedPacketEvent> rx;
  std::shared_ptr<RetentionArchive> archive;
  std::shared_ptr<RetentionCapsCell> caps;
  std::shared_ptr<RetentionStatusCell> status;
  RetentionWriterOptions options;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t markers_sent = 0;  // flush requests queued, each a null record on the channel
  std::uint64_t markers_done = 0;
  std::atomic<bool> stop_requested{false};
  bool ended = false;

  // The thread's own.
  common::UniqueFd current;
  std::string buffer;
  std::string line;
  std::string current_date;
  std::uint64_t file_bytes = 0;
  std::uint64_t file_events = 0;  // lines of the file (those of an earlier run counted at start)
  std::uint64_t run_events = 0;   // appended since the file was opened or emptied: the status's events_today
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::optional<std::string> write_error;  // as last reported
  // Files whose seal failed, set aside under their own date until a seal
  // succeeds (oldest first): the manifest entry each will get, but for the
  // size, with the set-aside file's name.
  std::vector<ManifestEntry> unsealed;
  std::int64_t last_unsealed_try_ms = 0;  // monotonic

  Core(std::pair<RetentionSender, common::Receiver<wire::SharedPacketEvent>> channel)
      : tx(std::move(channel.first)), rx(std::move(channel.second)) {}

  std::uint64_t now_ms() const {
    const std::int64_t now = options.clock->wall_ms();
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
  }

  // Events received and not kept: counted in the status, never silently.
  void count_dropped(std::uint64_t n) { count_events_dropped(*status, n); }

  ssize_t write_some(const char* data, std::size_t size) {
    if (options.write_file) return options.write_file(current.get(), data, size);
    return ::write(current.get(), data, size);
  }

  // Writes the buffer out; on failure what was written is gone from it and
  // the rest stays.
  common::Result<void> flush_buffer() {
    std::size_t done = 0;
    common::Result<void> result;
    while (done < buffer.size()) {
      const ssize_t n = write_some(buffer.data() + done, buffer.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = common::fail(os_error_text(errno), errno);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    buffer.erase(0, done);
    return result;
  }

  std::uint64_t current_size() const {
    struct stat st{};
    return ::fstat(current.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

  void refresh_status() {
    const ArchiveFigures figures = archive->figures();
    std::uint64_t size = current_size();
    for (const auto& u : unsealed) size += archive->dir().file_size(u.filename).value_or(0);
    store_archive_figures(*status, figures, size);
    auto cell = status->lock();
    if (!cell.poisoned()) cell->events_today = run_events;
  }

  void set_write_error(std::optional<std::string> error) {
    if (error == write_error) return;
    write_error = std::move(error);
    auto cell = status->lock();
    if (!cell.poisoned()) cell->last_write_error = write_error;
  }

  // A failed write: kept in the status until a write reaches the disk, and
  // logged once while the same error repeats (a full disk fails every write).
  void note_write_failure(std::string_view prefix, const std::string& error) {
    if (write_error != error) LOG_ERROR(kRetentionLogTarget, "{}{}", prefix, error);
    set_write_error(error);
  }

  // Writes the buffer out. Only a write that reached the disk clears the
  // error: lines taken into the buffer are not yet archived.
  bool flush_out(std::string_view prefix = "write failed (disk full?): ") {
    if (buffer.empty()) return true;
    if (auto flushed = flush_buffer(); !flushed) {
      note_write_failure(prefix, flushed.error().message);
      return false;
    }
    set_write_error(std::nullopt);
    return true;
  }

  static std::string unsealed_name(std::string_view date, std::uint32_t n) {
    std::string out = "unsealed-" + std::string(date);
    if (n > 0) out += "." + std::to_string(n);
    return out + ".ndjson";
  }

  // Seals the current file under `current_date` when it holds anything, and
  // starts the new day's file with `current_date` = `new_date`. False when
  // the lines of the day before could not even be written out: the caller
  // drops the event rather than file it among them, and the next event
  // tries again.
  bool rotate(const std::string& new_date, const RetentionCaps& caps) {
    if (!flush_out("rotation failed: ")) return false;
    // Days set aside by an earlier failure go first, while their date still
    // sorts before the one sealed now.
    seal_unsealed(caps);
    if (current_size() == 0) {
      reset_counters();
      current_date = new_date;
      return true;
    }
    common::UniqueFd reader(::openat(archive->dir().fd(), std::string(kCurrentFileName).c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    auto sealed = reader.valid() ? archive->seal(reader.get(), current_date, start_ms, end_ms, file_events, caps, now_ms())
                                 : common::Result<void>(common::fail(os_error_text(errno), errno));
    if (!sealed) {
      LOG_ERROR(kRetentionLogTarget, "rotation failed: {}", sealed.error().message);
      set_aside();
      current_date = new_date;
      return true;
    }
    // Emptied only now that its lines are in a listed archive.
    if (options.seal_step) options.seal_step("listed");
    if (::ftruncate(current.get(), 0) != 0) {
      LOG_ERROR(kRetentionLogTarget, "rotation failed: {}", os_error_text(errno));
    }
    reset_counters();
    current_date = new_date;
    refresh_status();
    return true;
  }

  // After a failed seal the day's lines move to a file of their own, named
  // by their date, and the new day starts a new current file: a seal that
  // succeeds later files them under their own date, not under the day that
  // happened to follow. When even that fails they stay where they are.
  void set_aside() {
    const int dfd = archive->dir().fd();
    const std::string current_name(kCurrentFileName);
    std::string name;
    for (std::uint32_t n = 0;; ++n) {
      name = unsealed_name(current_date, n);
      if (::renameat2(dfd, current_name.c_str(), dfd, name.c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno != EEXIST || n >= 999) {
        LOG_ERROR(kRetentionLogTarget, "rotation failed: cannot set {} aside: {}", current_name, os_error_text(errno));
        return;
      }
    }
    common::UniqueFd fresh(::openat(dfd, current_name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    0600));
    if (!fresh.valid()) {
      // Without a new file the old one stays in use, under its old name.
      LOG_ERROR(kRetentionLogTarget, "rotation failed: {}", os_error_text(errno));
      (void)::renameat2(dfd, name.c_str(), dfd, current_name.c_str(), RENAME_NOREPLACE);
      return;
    }
    unsealed.push_back({current_date, name, start_ms, end_ms, file_events, 0});
    current = std::move(fresh);
    reset_counters();
    refresh_status();
  }

  // Seals the files set aside, oldest first; stops at the first failure
  // (the disk is likely still full) and tries again later.
  void seal_unsealed(const RetentionCaps& caps) {
    last_unsealed_try_ms = options.clock->mono_ms();
    const int dfd = archive->dir().fd();
    while (!unsealed.empty()) {
      const ManifestEntry& u = unsealed.front();
      common::UniqueFd reader(::openat(dfd, u.filename.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!reader.valid()) {
        if (errno != ENOENT) {
          LOG_ERROR(kRetentionLogTarget, "rotation failed: {}: {}", u.filename, os_error_text(errno));
          return;
        }
        unsealed.erase(unsealed.begin());  // removed by hand
        continue;
      }
      if (auto sealed = archive->seal(reader.get(), u.date, u.start_ms, u.end_ms, u.event_count, caps, now_ms()); !sealed) {
        LOG_ERROR(kRetentionLogTarget, "rotation failed: {}: {}", u.filename, sealed.error().message);
        return;
      }
      (void)::unlinkat(dfd, u.filename.c_str(), 0);
      unsealed.erase(unsealed.begin());
      refresh_status();
    }
  }

  // Files set aside by an earlier run ("unsealed-<date>[.N].ndjson"), by date.
  void find_unsealed() {
    std::error_code ec;
    std::vector<std::pair<std::string, std::uint32_t>> found;  // date, n
    for (const auto& item : std::filesystem::directory_iterator(archive->dir().path(), ec)) {
      const std::string name = item.path().filename().string();
      constexpr std::string_view head = "unsealed-", tail = ".ndjson";
      if (!name.starts_with(head) || !name.ends_with(tail)) continue;
      const std::string_view middle = std::string_view(name).substr(head.size(), name.size() - head.size() - tail.size());
      if (middle.size() < 10 || !is_date_text(middle.substr(0, 10))) continue;
      std::uint32_t n = 0;
      if (middle.size() > 10) {
        const std::string_view digits = middle.substr(11);
        if (middle[10] != '.' || digits.empty() || digits.size() > 3 || digits.front() == '0' ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
          continue;
        n = static_cast<std::uint32_t>(std::stoul(std::string(digits)));
      }
      if (unsealed_name(middle.substr(0, 10), n) != name) continue;
      found.emplace_back(std::string(middle.substr(0, 10)), n);
    }
    std::sort(found.begin(), found.end());
    for (auto& [date, n] : found) unsealed.push_back({date, unsealed_name(date, n), 0, 0, 0, 0});
  }

  void reset_counters() {
    file_bytes = 0;
    file_events = 0;
    run_events = 0;
    start_ms = 0;
    end_ms = 0;
  }

  void handle(const wire::WirePacketEvent& event) {
    RetentionCaps caps;
    {
      auto cell = this->caps->lock();
      caps = *cell;
    }
    // Only a later day seals: an event dated earlier (a late or reordered
    // one) joins the open file and widens its range, so timestamps that go
    // back and forth never seal a file per event. An event dated beyond our
    // own clock is filed under our day: the telemetry's clock is not ours,
    // and a stamp years ahead must not become the day every later real day
    // sorts before.
    if (!unsealed.empty() && options.clock->mono_ms() - last_unsealed_try_ms >= kUnsealedRetryMs) seal_unsealed(caps);
    const std::string date = retention_filing_date(event.timestamp_ms, now_ms());
    // A file's day is its first line's, not the day the writer started.
    if (file_bytes == 0) current_date = date;
    const bool later_day = date > current_date;
    if (later_day || file_bytes >= caps.rotate_bytes) {
      if (!rotate(later_day ? date : current_date, caps)) {
        count_dropped(1);
        return;
      }
      if (file_bytes == 0) current_date = date;
    }

    line.clear();
    wire::serialize_wire_packet_event_without_payload(event, line);
    line += '\n';
    const std::size_t line_bytes = line.size();

    bool appended = true;
    if (buffer.size() + line.size() > kRetentionBufferBytes) appended = flush_out();
    if (appended) {
      if (line_bytes >= kRetentionBufferBytes) {
        // Written straight from the line. A part left unwritten stays in
        // the buffer, so the file never holds a line cut short; a line of
        // which nothing was written is dropped.
        buffer.swap(line);
        appended = flush_out();
        if (appended) {
          buffer.swap(line);
        } else if (buffer.size() == line_bytes) {
          buffer.clear();
        } else {
          appended = true;  // its head is on disk, the rest follows with the next write
        }
      } else {
        buffer += line;
      }
    }
    if (appended) {
      file_bytes += line_bytes;
      ++run_events;
      end_ms = file_events == 0 ? event.timestamp_ms : std::max(end_ms, event.timestamp_ms);
      start_ms = file_events == 0 ? event.timestamp_ms : std::min(start_ms, event.timestamp_ms);
      ++file_events;
    } else {
      count_dropped(1);
    }
    if (run_events % kRetentionFlushEvery == 0) {
      (void)flush_out();
      refresh_status();
    }
  }

  void finish_markers(std::uint64_t count) {
    {
      std::lock_guard lock(mu);
      markers_done += count;
    }
    cv.notify_all();
  }

  // Once a stop is asked for, what was queued at that moment is handled and
  // nothing more: producers that keep the channel full cannot hold the
  // thread.
  void drain_for_stop() {
    for (std::size_t left = rx.size(); left > 0; --left) {
      auto item = rx.try_recv();
      if (!item) break;
      if (*item) {
        handle(**item);
      } else {
        finish_markers(1);
      }
    }
  }

  void run() {
    start_up();
    for (;;) {
      if (stop_requested.load()) {
        drain_for_stop();
        break;
      }
      common::RecvStatus st = common::RecvStatus::Item;
      auto item = rx.recv_for(options.idle_flush, &st);
      if (st == common::RecvStatus::Closed) break;
      if (st == common::RecvStatus::Timeout) {
        (void)flush_out();
        if (!unsealed.empty() && options.clock->mono_ms() - last_unsealed_try_ms >= kUnsealedRetryMs) {
          RetentionCaps caps = *this->caps->lock();
          seal_unsealed(caps);
        }
        continue;
      }
      if (!*item) {
        // A flush request (or the stop's): everything before it is handled.
        (void)flush_out();
        refresh_status();
        finish_markers(1);
        continue;
      }
      handle(**item);
    }
    // Later sends fail at once; what is still queued is dropped, and counted.
    const auto left = rx.close();
    count_dropped(static_cast<std::uint64_t>(std::count_if(left.begin(), left.end(), [](const auto& e) { return e != nullptr; })));
    if (!flush_out()) {
      const auto lines = std::count(buffer.begin(), buffer.end(), '\n');
      LOG_ERROR(kRetentionLogTarget, "write failed (disk full?): {} event(s) not written at exit", lines);
      count_dropped(static_cast<std::uint64_t>(lines));
    }
    (void)::fsync(current.get());
    refresh_status();
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }

  // A line cut short at the end of the file (a disk that ran full at exit,
  // a crash mid-write) would glue itself to the first line appended now:
  // the file is cut back to its last whole line.
  void drop_partial_tail() {
    std::uint64_t size = current_size();
    if (size == 0) return;
    char last = 0;
    if (::pread(current.get(), &last, 1, static_cast<off_t>(size - 1)) != 1 || last == '\n') return;
    std::string chunk(64 * 1024, '\0');
    std::uint64_t end = size;
    std::uint64_t keep = 0;
    while (end > 0) {
      const std::uint64_t start = end > chunk.size() ? end - chunk.size() : 0;
      const ssize_t n = ::pread(current.get(), chunk.data(), end - start, static_cast<off_t>(start));
      if (n != static_cast<ssize_t>(end - start)) return;  // unreadable: leave it be
      const auto nl = std::string_view(chunk.data(), static_cast<std::size_t>(n)).rfind('\n');
      if (nl != std::string_view::npos) {
        keep = start + nl + 1;
        break;
      }
      end = start;
    }
    if (::ftruncate(current.get(), static_cast<off_t>(keep)) == 0)
      LOG_ERROR(kRetentionLogTarget, "dropped a partial line of {} bytes at the end of {}", size - keep, kCurrentFileName);
  }

  // Lines of a file left by an earlier run: counted, so its row in the
  // manifest says what the archive holds; the first one dates the file.
  LineTally tally_file(int fd, std::optional<std::uint64_t>& first_ms) const {
    LineTally t;
    std::string chunk(64 * 1024, '\0');
    std::string carry;
    const auto take = [&](std::string_view line) {
      const auto ts = t.add_line(line);
      if (!first_ms) first_ms = ts;
    };
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      offset += n;
      std::string_view rest(chunk.data(), static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
        if (carry.empty()) {
          take(rest.substr(0, nl));
        } else {
          carry.append(rest.substr(0, nl));
          take(carry);
          carry.clear();
        }
      }
      carry.append(rest);
    }
    return t;
  }

  // On the thread, before the first event: the manifest and the files are
  // made to agree again after a kill, a file a seal had already copied is
  // not sealed twice, and the current file's lines are counted and dated.
  void start_up() {
    const auto fixed = archive->reconcile();
    if (fixed.adopted + fixed.recounted + fixed.dropped > 0)
      LOG_WARN(kRetentionLogTarget,
               "manifest mended at start: {} archive(s) adopted, {} row(s) recounted, {} row(s) of gone files dropped",
               fixed.adopted, fixed.recounted, fixed.dropped);
    const int dfd = archive->dir().fd();
    for (auto it = unsealed.begin(); it != unsealed.end();) {
      common::UniqueFd fd(::openat(dfd, it->filename.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!fd.valid()) {
        ++it;
        continue;
      }
      if (auto copy = archive->holds_copy_of(fd.get())) {
        LOG_WARN(kRetentionLogTarget, "{} was already sealed as {}: removed", it->filename, *copy);
        (void)::unlinkat(dfd, it->filename.c_str(), 0);
        it = unsealed.erase(it);
        continue;
      }
      std::optional<std::uint64_t> first;
      const LineTally t = tally_file(fd.get(), first);
      it->event_count = t.events;
      it->start_ms = t.start_ms;
      it->end_ms = t.end_ms;
      ++it;
    }
    if (current_size() > 0) {
      if (auto copy = archive->holds_copy_of(current.get())) {
        // Killed between the seal and the emptying: the lines are archived.
        LOG_WARN(kRetentionLogTarget, "{} was already sealed as {}: emptied", kCurrentFileName, *copy);
        if (::ftruncate(current.get(), 0) == 0) file_bytes = 0;
      }
    }
    std::optional<std::uint64_t> first;
    const LineTally t = file_bytes > 0 ? tally_file(current.get(), first) : LineTally{};
    file_events = t.events;
    start_ms = t.start_ms;
    end_ms = t.end_ms;
    current_date = retention_filing_date(first.value_or(now_ms()), now_ms());
    refresh_status();
  }
};

common::Result<std::shared_ptr<RetentionWriter>> RetentionWriter::spawn(const std::filesystem::path& flows_dir,
                                                                        std::shared_ptr<RetentionCapsCell> caps,
                                                                        std::shared_ptr<RetentionStatusCell> status,
                                                                        RetentionWriterOptions options) {
  const auto open_failed = [](const std::string& why) {
    LOG_ERROR(kRetentionLogTarget, "failed to open flows dir: {}", why);
    return common::fail("failed to open flows dir: " + why);
  };
  auto archive = RetentionArchive::open(flows_dir, options.trusted_root);
  if (!archive) return open_failed(archive.error().message);
  if (!options.clock) options.clock = common::system_clock();

  auto core = std::make_shared<Core>(
      common::make_channel<wire::SharedPacketEvent>(std::max<std::size_t>(options.channel_capacity, 1)));
  core->archive = std::move(*archive);
  if (options.seal_step) core->archive->set_seal_step_hook(options.seal_step);
  core->caps = std::move(caps);
  core->status = std::move(status);
  core->options = std::move(options);
  core->current = common::UniqueFd(::openat(core->archive->dir().fd(), std::string(kCurrentFileName).c_str(),
                                            O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!core->current.valid()) return open_failed(os_error_text(errno));
  core->buffer.reserve(kRetentionBufferBytes);
  core->line.reserve(4096);
  core->drop_partial_tail();
  core->file_bytes = core->current_size();
  core->current_date = common::format_utc_date(core->now_ms());  // the thread dates the file by its first line
  core->find_unsealed();
  core->refresh_status();

  try {
    std::thread([core] {
      common::set_thread_name(kRetentionThreadName);
      core->run();
    }).detach();
  } catch (const std::system_error& e) {
    return common::fail(std::string("spawn quarnel-retention writer: ") + e.what());
  }
  return std::shared_ptr<RetentionWriter>(new RetentionWriter(std::move(core)));
}

RetentionWriter::~RetentionWriter() { (void)stop(std::chrono::seconds(2)); }

RetentionSender RetentionWriter::sender() const { return core_->tx; }

const std::shared_ptr<RetentionArchive>& RetentionWriter::archive() const { return core_->archive; }

bool RetentionWriter::flush(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::uint64_t target = 0;
  // The marker waits behind the queued events; a full channel is retried.
  // It is counted only once it is queued (under the lock, so markers are
  // counted in the order they are queued): a marker that never made it in
  // must not leave every later flush waiting for it.
  for (;;) {
    {
      std::lock_guard lock(core_->mu);
      if (core_->ended) return true;
      if (core_->tx.try_send(nullptr)) {
        target = ++core_->markers_sent;
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= until || core_->tx.is_closed()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_until(lock, until, [&] { return core_->ended || core_->markers_done >= target; });
}

bool RetentionWriter::stop(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  {
    std::lock_guard lock(core_->mu);
    if (core_->ended) return true;
  }
  core_->stop_requested.store(true);
  std::unique_lock lock(core_->mu);
  // A marker wakes a thread that waits on a quiet channel; when the channel
  // is full the thread is busy and sees the request with its next event.
  if (core_->tx.try_send(nullptr)) ++core_->markers_sent;
  return core_->cv.wait_until(lock, until, [&] { return core_->ended; });
}

}  // namespace quarnel::monitors
