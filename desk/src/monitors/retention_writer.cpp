#include "monitors/retention_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
  std::uint64_t markers_sent = 0;  // flush requests, each a null record on the channel
  std::uint64_t markers_done = 0;
  bool stop_requested = false;
  bool ended = false;

  // The thread's own.
  common::UniqueFd current;
  std::string buffer;
  std::string line;
  std::string current_date;
  std::uint64_t file_bytes = 0;
  std::uint64_t file_events = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::optional<std::string> write_error;  // as last reported

  Core(std::pair<RetentionSender, common::Receiver<wire::SharedPacketEvent>> channel)
      : tx(std::move(channel.first)), rx(std::move(channel.second)) {}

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
    const std::uint64_t size = current_size();
    store_archive_figures(*status, figures, size);
    auto cell = status->lock();
    if (!cell.poisoned()) cell->events_today = file_events;
  }

  void set_write_error(std::optional<std::string> error) {
    if (error == write_error) return;
    write_error = std::move(error);
    auto cell = status->lock();
    if (!cell.poisoned()) cell->last_write_error = write_error;
  }

  // Seals the current file under `current_date` when it holds anything, and
  // starts the new day's file. `current_date` is the new date afterwards in
  // every outcome.
  void rotate(const std::string& new_date, const RetentionCaps& caps) {
    struct Adopt {
      Core& c;
      const std::string& date;
      ~Adopt() { c.current_date = date; }
    } adopt{*this, new_date};
    if (auto flushed = flush_buffer(); !flushed) {
      LOG_ERROR(kRetentionLogTarget, "rotation failed: {}", flushed.error().message);
      return;
    }
    if (current_size() == 0) {
      reset_counters();
      return;
    }
    common::UniqueFd reader(::openat(archive->dir().fd(), std::string(kCurrentFileName).c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!reader.valid()) {
      LOG_ERROR(kRetentionLogTarget, "rotation failed: {}", os_error_text(errno));
      return;
    }
    if (auto sealed = archive->seal(reader.get(), current_date, start_ms, end_ms, file_events, caps); !sealed) {
      LOG_ERROR(kRetentionLogTarget, "rotation failed: {}", sealed.error().message);
      return;
    }
    // Emptied only now that its lines are in a listed archive.
    if (::ftruncate(current.get(), 0) != 0) {
      LOG_ERROR(kRetentionLogTarget, "rotation failed: {}", os_error_text(errno));
    }
    reset_counters();
    refresh_status();
  }

  void reset_counters() {
    file_bytes = 0;
    file_events = 0;
    start_ms = 0;
    end_ms = 0;
  }

  void handle(const wire::WirePacketEvent& event) {
    RetentionCaps caps;
    {
      auto cell = this->caps->lock();
      caps = *cell;
    }
    const std::string date = common::format_utc_date(event.timestamp_ms);
    if (date != current_date || file_bytes >= caps.rotate_bytes) rotate(date, caps);

    line.clear();
    wire::serialize_wire_packet_event_without_payload(event, line);
    line += '\n';
    const std::size_t line_bytes = line.size();

    common::Result<void> appended;
    if (buffer.size() + line.size() > kRetentionBufferBytes) appended = flush_buffer();
    if (appended) {
      if (line_bytes >= kRetentionBufferBytes) {
        // Written straight from the line; a part left unwritten stays in
        // the buffer, so the file never holds a line cut short.
        buffer.swap(line);
        appended = flush_buffer();
        if (appended) buffer.swap(line);
      } else {
        buffer += line;
      }
    }
    if (appended) {
      file_bytes += line_bytes;
      ++file_events;
      end_ms = event.timestamp_ms;
      if (start_ms == 0) start_ms = event.timestamp_ms;
      set_write_error(std::nullopt);
    } else {
      if (write_error != appended.error().message)
        LOG_ERROR(kRetentionLogTarget, "write failed (disk full?): {}", appended.error().message);
      set_write_error(appended.error().message);
    }
    if (file_events % kRetentionFlushEvery == 0) {
      (void)flush_buffer();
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

  bool stopping() {
    std::lock_guard lock(mu);
    return stop_requested;
  }

  void run() {
    for (;;) {
      common::RecvStatus st = common::RecvStatus::Item;
      auto item = rx.recv_for(options.idle_flush, &st);
      if (st == common::RecvStatus::Closed) break;
      if (st == common::RecvStatus::Timeout) {
        if (!buffer.empty()) (void)flush_buffer();
        continue;
      }
      if (!*item) {
        // A flush request (or the stop's): everything before it is handled.
        (void)flush_buffer();
        refresh_status();
        finish_markers(1);
        if (stopping()) break;
        continue;
      }
      handle(**item);
    }
    (void)flush_buffer();
    (void)::fsync(current.get());
    refresh_status();
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }

  // The date of the first line of a file left by an earlier run.
  std::optional<std::string> first_line_date() const {
    std::string head(64 * 1024, '\0');
    const ssize_t n = ::pread(current.get(), head.data(), head.size(), 0);
    if (n <= 0) return std::nullopt;
    head.resize(static_cast<std::size_t>(n));
    const std::size_t nl = head.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    auto event = wire::parse_wire_packet_event(std::string_view(head).substr(0, nl));
    if (!event) return std::nullopt;
    return common::format_utc_date(event->timestamp_ms);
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
  auto archive = RetentionArchive::open(flows_dir);
  if (!archive) return open_failed(archive.error().message);
  if (!options.clock) options.clock = common::system_clock();

  auto core = std::make_shared<Core>(
      common::make_channel<wire::SharedPacketEvent>(std::max<std::size_t>(options.channel_capacity, 1)));
  core->archive = std::move(*archive);
  core->caps = std::move(caps);
  core->status = std::move(status);
  core->options = std::move(options);
  core->current = common::UniqueFd(::openat(core->archive->dir().fd(), std::string(kCurrentFileName).c_str(),
                                            O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!core->current.valid()) return open_failed(os_error_text(errno));
  core->buffer.reserve(kRetentionBufferBytes);
  core->line.reserve(4096);
  core->file_bytes = core->current_size();
  const std::int64_t now = core->options.clock->wall_ms();
  core->current_date = core->first_line_date().value_or(common::format_utc_date(now > 0 ? static_cast<std::uint64_t>(now) : 0));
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
  std::uint64_t target;
  {
    std::lock_guard lock(core_->mu);
    if (core_->ended) return true;
    target = ++core_->markers_sent;
  }
  // The marker waits behind the queued events; a full channel is retried.
  while (!core_->tx.try_send(nullptr)) {
    if (std::chrono::steady_clock::now() >= until || core_->tx.is_closed()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_until(lock, until, [&] { return core_->ended || core_->markers_done >= target; });
}

bool RetentionWriter::stop(std::chrono::milliseconds deadline) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->ended) return true;
    core_->stop_requested = true;
  }
  (void)flush(deadline);
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, deadline, [&] { return core_->ended; });
}

}  // namespace quarnel::monitors
