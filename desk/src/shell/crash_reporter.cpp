#include "shell/crash_reporter.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/log.h"
#include "common/thread.h"
#include "common/utf8.h"
#include "os/paths.h"
#include "os/private_dir.h"

namespace quarnel::shell {
namespace {

// ---- pieces usable in a signal handler: system calls on fixed buffers -------

constexpr std::size_t kReportMax = 4096;
constexpr std::size_t kPayloadMax = 2048;
constexpr std::size_t kNameMax = 48;
constexpr std::size_t kListMax = 128;

// A fixed-size text built without allocating; excess is cut.
struct Text {
  char* data;
  std::size_t cap;
  std::size_t len = 0;
  void add(const char* s, std::size_t n) {
    if (len + n > cap) n = cap - len;
    std::memcpy(data + len, s, n);
    len += n;
  }
  void add(std::string_view s) { add(s.data(), s.size()); }
  void add_u64(std::uint64_t v, int min_digits = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n < min_digits) digits[n++] = '0';
    while (n > 0) add(&digits[--n], 1);
  }
  std::string_view view() const { return {data, len}; }
};

char g_dir[4096];  // the report directory resolved at install; empty: none
std::atomic<bool> g_dir_ready{false};
std::atomic<int> g_reporting{0};  // first fault reports; a fault while reporting does not

std::uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

// A name that is not UTF-8 is no report of ours: it is neither listed nor
// counted nor deleted (listed, it would sort first and pass for the newest).
bool is_report_name(std::string_view name) {
  return name.size() > 10 && name.starts_with("crash-") && name.ends_with(".txt") && common::valid_utf8(name);
}

// The calling thread's name into `out` (at least 17 bytes).
void thread_name_into(char* out) {
  const long tid = ::syscall(SYS_gettid);
  if (tid == ::getpid()) {
    std::memcpy(out, "main", 5);
    return;
  }
  if (!common::current_thread_named()) {
    std::memcpy(out, "<unnamed>", 10);
    return;
  }
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) name[0] = '\0';
  name[16] = '\0';
  std::memcpy(out, name, std::strlen(name) + 1);
}

void compose_report(Text& out, std::uint64_t ts, std::string_view thread, std::string_view location,
                    std::string_view payload) {
  out.add("quarnel crash report\nversion: ");
  out.add(kShellVersion);
  out.add("\nengine_feature: true\nts_ms: ");
  out.add_u64(ts);
  out.add("\nthread: ");
  out.add(thread);
  out.add("\nlocation: ");
  out.add(location);
  out.add("\npayload: ");
  out.add(payload.substr(0, kPayloadMax));
  out.add("\n");
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Deletes the oldest reports beyond the ten newest; names that are not
// reports are never touched.
void prune_reports(int dirfd) {
  static_assert(kNameMax > 24);
  char names[kListMax][kNameMax];
  std::size_t count = 0;
  alignas(8) char buf[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dirfd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct Entry {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const Entry*>(buf + off);
      off += e->reclen;
      const std::string_view name(e->name);
      if (!is_report_name(name) || name.size() >= kNameMax || count == kListMax) continue;
      std::memcpy(names[count], name.data(), name.size() + 1);
      ++count;
    }
  }
  if (count <= kCrashReportsKept) return;
  // Insertion sort: ascending names are ascending times.
  for (std::size_t i = 1; i < count; ++i)
    for (std::size_t j = i; j > 0 && std::strcmp(names[j - 1], names[j]) > 0; --j) {
      char tmp[kNameMax];
      std::memcpy(tmp, names[j], kNameMax);
      std::memcpy(names[j], names[j - 1], kNameMax);
      std::memcpy(names[j - 1], tmp, kNameMax);
    }
  for (std::size_t i = 0; i + kCrashReportsKept < count; ++i) (void)::unlinkat(dirfd, names[i], 0);
}

// Writes the report file into `dir`: a fresh private name first, then the
// rename over the final name.
bool write_report_file(const char* dir, std::uint64_t ts, std::string_view report) {
  const int dirfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return false;
  char tmp_buf[96];
  Text tmp{tmp_buf, sizeof tmp_buf - 1};
  tmp.add(".crash-");
  tmp.add_u64(ts);
  tmp.add("-");
  tmp.add_u64(static_cast<std::uint64_t>(::getpid()));
  tmp.add("-");
  tmp.add_u64(static_cast<std::uint64_t>(::syscall(SYS_gettid)));
  tmp.add(".tmp");
  tmp_buf[tmp.len] = '\0';
  char final_buf[64];
  Text final_name{final_buf, sizeof final_buf - 1};
  final_name.add("crash-");
  final_name.add_u64(ts, 13);
  final_name.add(".txt");
  final_buf[final_name.len] = '\0';

  bool ok = false;
  const int fd = ::openat(dirfd, tmp_buf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ok = write_all(fd, report.data(), report.size());
    ::close(fd);
    if (ok) ok = ::renameat(dirfd, tmp_buf, dirfd, final_buf) == 0;
    if (!ok) (void)::unlinkat(dirfd, tmp_buf, 0);
  }
  if (ok) prune_reports(dirfd);
  ::close(dirfd);
  return ok;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
  }
}

// SIGTRAP too: a failed assertion in a library (the web engine's among
// them) ends the process with a breakpoint trap.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};

void on_fatal_signal(int sig) {
  if (g_reporting.exchange(1) == 0) {
    const int saved = errno;
    char thread[17];
    thread_name_into(thread);
    char payload_buf[64];
    Text payload{payload_buf, sizeof payload_buf};
    payload.add("fatal signal ");
    payload.add(std::string_view(signal_name(sig)));
    payload.add(" (");
    payload.add_u64(static_cast<std::uint64_t>(sig));
    payload.add(")");
    constexpr std::string_view location = "<no source position: fatal signal>";
    char line_buf[256];
    Text line{line_buf, sizeof line_buf};
    line.add("[panic-hook] error: PANIC on thread '");
    line.add(std::string_view(thread));
    line.add("' at ");
    line.add(location);
    line.add(": ");
    line.add(payload.view());
    line.add("\n");
    (void)write_all(STDERR_FILENO, line.data, line.len);
    if (g_dir_ready.load()) {
      char report_buf[kReportMax];
      Text report{report_buf, sizeof report_buf};
      const std::uint64_t ts = now_ms();
      compose_report(report, ts, thread, location, payload.view());
      (void)write_report_file(g_dir, ts, report.view());
    }
    errno = saved;
  }
  // Let the fault take its normal course.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_terminate() {
  std::string payload = "<non-string panic payload>";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      payload = e.what();
    } catch (const std::string& s) {
      payload = s;
    } catch (const char* s) {
      payload = s;
    } catch (...) {
    }
  } else {
    payload = "std::terminate called without an active exception";
  }
  if (g_reporting.exchange(1) == 0) write_crash_report(payload, "<no source position: uncaught exception>");
  std::abort();
}

}  // namespace

common::Result<std::filesystem::path> open_crash_report_dir() {
  const std::filesystem::path dir = os::local_app_data_dir() / "crash";
  if (auto r = os::ensure_private_dir(os::local_app_data_root(), dir, ::geteuid()); !r)
    return std::unexpected(std::move(r.error()));
  return dir;
}

std::optional<std::filesystem::path> crash_report_dir() {
  auto dir = open_crash_report_dir();
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

std::vector<std::string> list_crash_reports(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_report_name(name)) out.push_back(std::move(name));
  }
  return out;
}

std::string crash_report_name(std::uint64_t ts_ms) {
  char buf[64];
  Text t{buf, sizeof buf};
  t.add("crash-");
  t.add_u64(ts_ms, 13);
  t.add(".txt");
  return std::string(t.view());
}

std::string crash_report_text(std::uint64_t ts_ms, std::string_view thread, std::string_view location,
                              std::string_view payload) {
  char buf[kReportMax];
  Text t{buf, sizeof buf};
  compose_report(t, ts_ms, thread, location, payload);
  return std::string(t.view());
}

std::string crash_thread_name() {
  char name[17];
  thread_name_into(name);
  return name;
}

std::string source_position(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

void write_crash_report(std::string_view payload, std::string_view location) {
  const std::string thread = crash_thread_name();
  LOG_ERROR(kPanicLogTarget, "PANIC on thread '{}' at {}: {}", thread, location, payload);
  common::Logger::instance().flush(std::chrono::seconds(1));
  const auto dir = crash_report_dir();
  if (!dir) {
    LOG_ERROR(kPanicLogTarget, "no crash report: the report directory is unavailable");
    common::Logger::instance().flush(std::chrono::seconds(1));
    return;
  }
  const std::uint64_t ts = now_ms();
  const std::string report = crash_report_text(ts, thread, location, payload);
  if (!write_report_file(dir->c_str(), ts, report)) {
    LOG_ERROR(kPanicLogTarget, "crash report not written into {}: {}", dir->string(), std::strerror(errno));
    common::Logger::instance().flush(std::chrono::seconds(1));
  }
}

void install_crash_reporter() {
  // Said once here: a fault later has no chance to explain why its report
  // is missing.
  if (const auto dir = open_crash_report_dir(); !dir)
    LOG_WARN(kPanicLogTarget, "crash reports are off: the report directory is refused ({})", dir.error().full_text());
  else if (dir->native().size() < sizeof g_dir) {
    std::memcpy(g_dir, dir->c_str(), dir->native().size() + 1);
    g_dir_ready.store(true);
  }
  std::set_terminate(on_terminate);
  // The handler runs on the alternate stack (SA_ONSTACK): this thread's
  // here, every named thread's from its start (common::spawn_named).
  common::ensure_signal_stack();
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (const int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
}

void fatal_fault(std::string_view message, const std::source_location& where) {
  if (g_reporting.exchange(1) == 0) write_crash_report(message, source_position(where));
  std::abort();
}

}  // namespace quarnel::shell
