#include "common/log.h"

#include "common/utf8.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace quarnel::common {

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warn";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
  }
  return "info";
}

std::optional<LogLevel> parse_log_level(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "error") return LogLevel::Error;
  if (lower == "warn" || lower == "warning") return LogLevel::Warn;
  if (lower == "info") return LogLevel::Info;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "trace") return LogLevel::Trace;
  return std::nullopt;
}

std::string format_log_line(LogLevel level, std::string_view target, std::string_view message) {
  std::string line;
  line.reserve(target.size() + message.size() + 12);
  line += '[';
  line += target;
  line += "] ";
  line += log_level_name(level);
  line += ": ";
  line += message;
  return line;
}

namespace {

// Plain printable ASCII, tab and line feed pass as they are; anything else
// goes through the shared escaping, which also knows UTF-8.
bool needs_escape(std::string_view text) {
  return std::ranges::any_of(text, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\n' && c != '\t') || c >= 0x7f;
  });
}

// A line break inside a message stays: reports of several lines are logged
// as one message.
std::string escaped_for_log(std::string_view text) { return escape_control_bytes(text, /*keep_line_feeds=*/true); }

// Bounded multi-producer queue of lines for standard error (Vyukov's array
// queue): a producer claims a cell with one compare-and-swap and never waits;
// a full queue refuses the line. The writer thread is the only consumer.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : mask_(capacity - 1), cells_(capacity) {
    for (std::size_t i = 0; i < capacity; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  bool push(std::string& line) noexcept {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells_[pos & mask_];
      const std::size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.line.swap(line);  // the cell's string is empty: nothing is freed here
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // full
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // Single consumer. False when the next cell is not yet published.
  bool pop(std::string& line) noexcept {
    Cell& cell = cells_[head_ & mask_];
    if (cell.seq.load(std::memory_order_acquire) != head_ + 1) return false;
    line.clear();
    line.swap(cell.line);
    cell.seq.store(head_ + mask_ + 1, std::memory_order_release);
    ++head_;
    return true;
  }

  // Cells claimed so far (published or about to be).
  std::size_t claimed() const noexcept { return tail_.load(std::memory_order_acquire); }

 private:
  struct alignas(64) Cell {
    std::atomic<std::size_t> seq{0};
    std::string line;
  };
  const std::size_t mask_;
  std::vector<Cell> cells_;
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::size_t head_ = 0;
};

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct Logger::Impl {
  // Sinks live in fixed slots so that a logging thread reaches them without a
  // lock: it announces itself in `users`, then calls the sink if it is live.
  struct SinkSlot {
    std::atomic<std::uint32_t> users{0};
    std::atomic<bool> live{false};
    SinkId id = 0;
    LogSink fn;
  };
  std::mutex registration;  // add_sink and remove_sink only
  std::array<SinkSlot, kMaxSinks> slots;
  std::atomic<std::size_t> live_sinks{0};
  SinkId next_id = 1;

  LineQueue queue{kQueueLines};
  std::atomic<std::uint32_t> wake{0};       // bumped by producers; the writer waits on it
  std::atomic<bool> writer_idle{false};
  std::atomic<std::uint64_t> dropped{0};    // not yet reported
  std::atomic<std::uint64_t> dropped_total{0};
  std::atomic<std::size_t> written{0};      // lines taken off the queue and written
  std::atomic<bool> at_exit{false};
  std::mutex flush_mu;                      // flush() and the writer's progress signal
  std::condition_variable flushed;
  std::thread writer;

  void wake_writer() {
    wake.fetch_add(1, std::memory_order_seq_cst);
    if (writer_idle.load(std::memory_order_seq_cst)) wake.notify_one();
  }

  void report_dropped() {
    const std::uint64_t n = dropped.load(std::memory_order_acquire);
    if (n == 0) return;
    write_all(STDERR_FILENO, fmt::format("[log] warn: {} log lines dropped: standard error was not keeping up\n", n));
    // Taken off only once written, so that flush() waits for the report too;
    // lines dropped meanwhile stay counted for the next one.
    dropped.fetch_sub(n, std::memory_order_acq_rel);
  }

  void run_writer() {
    ::pthread_setname_np(::pthread_self(), "log-writer");
    std::string line;
    for (;;) {
      const std::uint32_t seen = wake.load(std::memory_order_seq_cst);
      bool any = false;
      while (queue.pop(line)) {
        write_all(STDERR_FILENO, line);
        written.fetch_add(1, std::memory_order_release);
        any = true;
      }
      // Caught up: now the loss is worth a line of its own.
      if (dropped.load(std::memory_order_acquire) != 0) {
        report_dropped();
        any = true;
      }
      if (any) {
        std::lock_guard lock(flush_mu);
        flushed.notify_all();
        continue;
      }
      writer_idle.store(true, std::memory_order_seq_cst);
      if (queue.claimed() == written.load(std::memory_order_acquire) && dropped.load() == 0) {
        wake.wait(seen, std::memory_order_seq_cst);
      }
      writer_idle.store(false, std::memory_order_seq_cst);
    }
  }
};

Logger::Logger() : min_level_(static_cast<std::uint8_t>(LogLevel::Info)), impl_(std::make_unique<Impl>()) {
  reset_min_level_from_env();
  impl_->writer = std::thread([impl = impl_.get()] { impl->run_writer(); });
  impl_->writer.detach();
  // A short-lived program must not lose its last lines: flush at normal exit,
  // bounded so a stalled standard error cannot hold the exit forever. Lines
  // logged later (by destructors of statics) wait a little each.
  std::atexit([] {
    auto& logger = Logger::instance();
    logger.flush(std::chrono::milliseconds(1000));
    logger.impl_->at_exit.store(true, std::memory_order_release);
  });
}

Logger& Logger::instance() {
  // Never destroyed: threads may still log while static destructors run.
  static Logger* logger = new Logger();
  return *logger;
}

void Logger::reset_min_level_from_env() {
  const char* env = std::getenv("QUARNEL_LOG");
  auto level = env ? parse_log_level(env) : std::nullopt;
  set_min_level(level.value_or(LogLevel::Info));
}

Logger::SinkId Logger::add_sink(LogSink sink) {
  std::lock_guard lock(impl_->registration);
  for (auto& slot : impl_->slots) {
    if (slot.live.load(std::memory_order_acquire)) continue;
    // remove_sink waited for the last user, and a thread that arrives now
    // sees the slot dead until the store below publishes the new sink.
    slot.fn = std::move(sink);
    slot.id = impl_->next_id++;
    slot.live.store(true, std::memory_order_seq_cst);
    impl_->live_sinks.fetch_add(1, std::memory_order_seq_cst);
    return slot.id;
  }
  return 0;
}

void Logger::remove_sink(SinkId id) {
  if (id == 0) return;
  std::lock_guard lock(impl_->registration);
  for (auto& slot : impl_->slots) {
    if (!slot.live.load(std::memory_order_acquire) || slot.id != id) continue;
    slot.live.store(false, std::memory_order_seq_cst);
    impl_->live_sinks.fetch_sub(1, std::memory_order_seq_cst);
    while (slot.users.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    slot.fn = nullptr;
    return;
  }
}

void Logger::write(LogLevel level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::string escaped;
  if (needs_escape(message)) {
    escaped = escaped_for_log(message);
    message = escaped;
  }
  std::string escaped_target;
  if (needs_escape(target)) {
    escaped_target = escaped_for_log(target);
    target = escaped_target;
  }
  if (impl_->live_sinks.load(std::memory_order_seq_cst) != 0) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const LogRecord record{level, target, message,
                           std::chrono::duration_cast<std::chrono::milliseconds>(now).count()};
    for (auto& slot : impl_->slots) {
      slot.users.fetch_add(1, std::memory_order_seq_cst);
      if (slot.live.load(std::memory_order_seq_cst)) slot.fn(record);
      slot.users.fetch_sub(1, std::memory_order_seq_cst);
    }
  }
  if (!stderr_on_.load(std::memory_order_relaxed)) return;
  std::string line = format_log_line(level, target, message);
  line += '\n';
  if (!impl_->queue.push(line)) {
    impl_->dropped.fetch_add(1, std::memory_order_relaxed);
    impl_->dropped_total.fetch_add(1, std::memory_order_relaxed);
  }
  impl_->wake_writer();
  if (impl_->at_exit.load(std::memory_order_acquire)) flush(std::chrono::milliseconds(100));
}

bool Logger::flush(std::chrono::milliseconds timeout) {
  const std::size_t target = impl_->queue.claimed();
  const auto done = [&] {
    return impl_->written.load(std::memory_order_acquire) >= target &&
           impl_->dropped.load(std::memory_order_acquire) == 0;
  };
  impl_->wake_writer();
  std::unique_lock lock(impl_->flush_mu);
  return impl_->flushed.wait_for(lock, timeout, done);
}

std::uint64_t Logger::dropped_total() const noexcept {
  return impl_->dropped_total.load(std::memory_order_relaxed);
}

}  // namespace quarnel::common
