#include "monitors/retention_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/atomic_file.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/time_text.h"
#include "common/typed_read.h"
#include "common/utf8.h"
#include "os/paths.h"
#include "os/trusted_path.h"
#include "wire/packet_event.h"

namespace quarnel::monitors {

namespace {

using common::Presence;

constexpr std::size_t kIoChunk = 65'536;
constexpr std::size_t kReadInputChunk = 32'768;
constexpr std::string_view kArchiveSuffix = ".ndjson.gz";

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string name_text(std::string_view name) { return std::string(name); }

common::Result<void> write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(os_error_text(errno), errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

void put_le32(unsigned char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get_le32(const unsigned char* in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

constexpr std::uint64_t kDayMs = 86'400'000;

// Whether `name` is the temporary of an interrupted seal: "." + archive name + ".tmp".
bool is_seal_temporary(std::string_view name) {
  constexpr std::string_view tail = ".tmp";
  return name.size() > 1 + tail.size() && name.front() == '.' && name.ends_with(tail) &&
         is_archive_file_name(name.substr(1, name.size() - 1 - tail.size()));
}

// Reads the gzip member of `fd` from its current position and hands out
// each piece as it is decompressed; `on_out` answers false to stop.
enum class InflateEnd : std::uint8_t { end, stopped, damaged };
InflateEnd inflate_member(int fd, const std::function<bool(std::string_view piece)>& on_out) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return InflateEnd::damaged;  // gzip wrapper only
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  std::vector<unsigned char> in(kReadInputChunk), out(kIoChunk);
  for (;;) {
    const ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return InflateEnd::damaged;  // unreadable, or the member never ended
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(n);
    while (zs.avail_in > 0) {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return InflateEnd::damaged;
      const std::size_t produced = out.size() - zs.avail_out;
      if (produced > 0 && !on_out({reinterpret_cast<const char*>(out.data()), produced})) return InflateEnd::stopped;
      if (rc == Z_STREAM_END) return InflateEnd::end;
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
  }
}

// Whether the gzip member in `archive_fd` (read from its start)
// decompresses to exactly the `size` bytes of `fd`.
bool inflates_to(int archive_fd, int fd, std::uint64_t size) {
  std::vector<char> theirs(kIoChunk);
  std::uint64_t compared = 0;
  const InflateEnd end = inflate_member(archive_fd, [&](std::string_view piece) {
    if (piece.size() > size - compared) return false;
    while (!piece.empty()) {
      const ssize_t got = ::pread(fd, theirs.data(), piece.size(), static_cast<off_t>(compared));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || std::memcmp(theirs.data(), piece.data(), static_cast<std::size_t>(got)) != 0) return false;
      piece.remove_prefix(static_cast<std::size_t>(got));
      compared += static_cast<std::uint64_t>(got);
    }
    return true;
  });
  return end == InflateEnd::end && compared == size;
}

}  // namespace

void LineTally::add(std::uint64_t timestamp_ms) {
  if (events == 0 || timestamp_ms < start_ms) start_ms = timestamp_ms;
  if (events == 0 || timestamp_ms > end_ms) end_ms = timestamp_ms;
  ++events;
}

std::optional<std::uint64_t> LineTally::add_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  auto event = wire::parse_wire_packet_event(line);
  if (!event) return std::nullopt;
  add(event->timestamp_ms);
  return event->timestamp_ms;
}

std::string retention_filing_date(std::uint64_t timestamp_ms, std::uint64_t now_ms) {
  const std::uint64_t latest = now_ms > UINT64_MAX - kRetentionClockToleranceMs ? UINT64_MAX : now_ms + kRetentionClockToleranceMs;
  return common::format_utc_date(timestamp_ms > latest ? now_ms : timestamp_ms);
}

const common::RecordSpec<ManifestEntry>& record_spec(common::Tag<ManifestEntry>) {
  static const auto spec = common::RecordSpec<ManifestEntry>("ManifestEntry")
                               .field("date", &ManifestEntry::date, Presence::required)
                               .field("filename", &ManifestEntry::filename, Presence::required)
                               .field("start_ms", &ManifestEntry::start_ms, Presence::required)
                               .field("end_ms", &ManifestEntry::end_ms, Presence::required)
                               .field("event_count", &ManifestEntry::event_count, Presence::required)
                               .field("size_bytes", &ManifestEntry::size_bytes, Presence::required);
  return spec;
}

namespace {

struct Manifest {
  std::vector<ManifestEntry> files;
};

const common::RecordSpec<Manifest>& record_spec(common::Tag<Manifest>) {
  static const auto spec =
      common::RecordSpec<Manifest>("Manifest").field("files", &Manifest::files, Presence::required);
  return spec;
}

}  // namespace

// ---- names ----------------------------------------------------------------------------

bool is_date_text(std::string_view t) {
  return t.size() == 10 && t[4] == '-' && t[7] == '-' && all_digits(t.substr(0, 4)) && all_digits(t.substr(5, 2)) &&
         all_digits(t.substr(8, 2));
}

bool is_archive_file_name(std::string_view name) {
  if (name.size() < 10 + kArchiveSuffix.size() || !name.ends_with(kArchiveSuffix)) return false;
  if (!is_date_text(name.substr(0, 10))) return false;
  std::string_view rest = name.substr(10, name.size() - 10 - kArchiveSuffix.size());
  if (rest.empty()) return true;
  if (rest.front() != '.') return false;
  rest.remove_prefix(1);
  return all_digits(rest) && rest.size() <= 9 && rest.front() != '0';
}

std::string archive_file_name(std::string_view date, std::uint32_t n) {
  std::string out(date);
  if (n > 0) {
    out += '.';
    out += std::to_string(n);
  }
  out += kArchiveSuffix;
  return out;
}

std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// ---- manifest -------------------------------------------------------------------------

common::Result<std::vector<ManifestEntry>> parse_retention_manifest(std::string_view text) {
  auto read = common::read_json<Manifest>(text);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->files);
}

std::string retention_manifest_json(std::span<const ManifestEntry> entries) {
  return common::write_json(Manifest{{entries.begin(), entries.end()}}, common::JsonWriter::Style::pretty);
}

// ---- the directory --------------------------------------------------------------------

namespace {

common::Result<common::UniqueFd> open_dir_fd(const std::filesystem::path& dir) {
  common::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return common::fail(os_error_text(errno), errno);
  return fd;
}

}  // namespace

std::filesystem::path flows_trusted_root(const std::filesystem::path& dir) { return os::app_data_trusted_root(dir); }

common::Result<FlowsDir> FlowsDir::open(const std::filesystem::path& dir, std::optional<std::filesystem::path> trusted_root) {
  const std::filesystem::path root = trusted_root ? *trusted_root : flows_trusted_root(dir);
  if (auto made = os::create_dir_below(root, dir, ::geteuid(), 0700); !made) return std::unexpected(std::move(made.error()));
  auto fd = open_dir_fd(dir);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Only its owner reads the traffic record; a directory left wider by an
  // earlier run is narrowed (failure is no reason to stop archiving).
  struct stat st{};
  if (::fstat(fd->get(), &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd->get(), 0700);
  return FlowsDir(dir, std::move(*fd));
}

common::Result<FlowsDir> FlowsDir::open_existing(const std::filesystem::path& dir) {
  auto fd = open_dir_fd(dir);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return FlowsDir(dir, std::move(*fd));
}

common::Result<common::UniqueFd> FlowsDir::open_archive(std::string_view name) const {
  if (!is_archive_file_name(name)) return common::fail("not an archive file name");
  const std::string n = name_text(name);
  common::UniqueFd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return common::fail(os_error_text(errno), errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return common::fail(os_error_text(errno), errno);
  if (!S_ISREG(st.st_mode)) return common::fail("not a regular file");
  return fd;
}

common::Result<void> FlowsDir::remove_archive(std::string_view name) const {
  if (!is_archive_file_name(name)) return common::fail("not an archive file name");
  const std::string n = name_text(name);
  if (::unlinkat(fd_.get(), n.c_str(), 0) != 0) return common::fail(os_error_text(errno), errno);
  return {};
}

std::optional<std::uint64_t> FlowsDir::file_size(std::string_view name) const {
  const std::string n = name_text(name);
  struct stat st{};
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool FlowsDir::has_entry(std::string_view name) const {
  const std::string n = name_text(name);
  struct stat st{};
  return ::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// ---- sealing --------------------------------------------------------------------------

common::Result<void> gzip_copy(int src_fd, int out_fd, int level) {
  z_stream zs{};
  // Raw deflate: the header and trailer are written here, byte for byte.
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return common::fail("deflate init failed");
  struct End {
    z_stream* zs;
    ~End() { deflateEnd(zs); }
  } end{&zs};

  static constexpr std::array<unsigned char, 10> kHeader{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff};
  if (auto w = write_all(out_fd, kHeader.data(), kHeader.size()); !w) return w;

  std::vector<unsigned char> in(kIoChunk), out(kIoChunk);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t total = 0;
  off_t offset = 0;
  for (bool last = false; !last;) {
    const ssize_t n = ::pread(src_fd, in.data(), in.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(os_error_text(errno), errno);
    }
    last = n == 0;
    offset += n;
    total += static_cast<std::uint64_t>(n);
    crc = crc32(crc, in.data(), static_cast<uInt>(n));
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return common::fail("deflate failed");
      if (auto w = write_all(out_fd, out.data(), out.size() - zs.avail_out); !w) return w;
    } while (zs.avail_out == 0);
  }
  std::array<unsigned char, 8> trailer{};
  put_le32(trailer.data(), static_cast<std::uint32_t>(crc));
  put_le32(trailer.data() + 4, static_cast<std::uint32_t>(total & 0xffff'ffffu));
  return write_all(out_fd, trailer.data(), trailer.size());
}

// ---- the archive ----------------------------------------------------------------------

common::Result<std::shared_ptr<RetentionArchive>> RetentionArchive::open(const std::filesystem::path& dir,
                                                                        std::optional<std::filesystem::path> trusted_root) {
  auto flows = FlowsDir::open(dir, std::move(trusted_root));
  if (!flows) return std::unexpected(std::move(flows.error()));
  std::shared_ptr<RetentionArchive> archive(new RetentionArchive(std::move(*flows)));
  common::UniqueFd fd(::openat(archive->dir_.fd(), std::string(kManifestFileName).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.valid()) {
    std::string text;
    std::array<char, 16384> chunk{};
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kManifestMaxBytes) {
        ok = n == 0;
        break;
      }
      text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    if (ok) {
      if (auto entries = parse_retention_manifest(text)) archive->entries_ = std::move(*entries);
    }
  }
  return archive;
}

common::Result<void> RetentionArchive::save_locked() {
  common::AtomicWriteOptions options;
  options.mode = 0600;
  return common::write_file_atomic(dir_.path() / kManifestFileName, retention_manifest_json(entries_), options);
}

common::Result<void> RetentionArchive::seal(int current_fd, std::string_view date, std::uint64_t start_ms,
                                            std::uint64_t end_ms, std::uint64_t event_count,
                                            const RetentionCaps& caps, std::uint64_t now_ms) {
  const int dfd = dir_.fd();
  std::uint32_t n = 0;
  while (dir_.has_entry(archive_file_name(date, n))) {
    if (++n > 999'999'999) return common::fail("no free archive name for " + std::string(date));
  }
  std::string name = archive_file_name(date, n);
  const std::string tmp = "." + name + ".tmp";
  (void)::unlinkat(dfd, tmp.c_str(), 0);  // left by an interrupted seal
  common::UniqueFd out(::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return common::fail(os_error_text(errno), errno);
  const auto discard = [&](common::Error e) -> common::Result<void> {
    (void)::unlinkat(dfd, tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  if (auto copied = gzip_copy(current_fd, out.get()); !copied) return discard(std::move(copied.error()));
  if (::fsync(out.get()) != 0) return discard(common::Error(os_error_text(errno), errno));
  struct stat st{};
  const std::uint64_t size = ::fstat(out.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (::close(out.release()) != 0) return discard(common::Error(os_error_text(errno), errno));
  step("written");
  // Never over an entry that appeared meanwhile: take the next free name.
  while (::renameat2(dfd, tmp.c_str(), dfd, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST || ++n > 999'999'999) return discard(common::Error(os_error_text(errno), errno));
    name = archive_file_name(date, n);
  }
  (void)::fsync(dfd);
  step("renamed");

  std::vector<std::string> evicted;
  {
    std::lock_guard lock(mu_);
    entries_.push_back({std::string(date), name, start_ms, end_ms, event_count, size});
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const ManifestEntry& a, const ManifestEntry& b) { return a.date < b.date; });
    evicted = evict_locked(caps, now_ms);
    // A list that cannot be saved is not reported here: the one in memory
    // stays right, the next save writes it whole, and the next start mends
    // the file (an unlisted archive is adopted, a row without its file goes).
    (void)save_locked();
  }
  // Deleted only once the saved list no longer names them.
  for (const auto& file : evicted) {
    if (auto removed = dir_.remove_archive(file); !removed)
      LOG_ERROR(kRetentionLogTarget, "evict failed for {}: {}", file, removed.error().message);
  }
  return {};
}

std::vector<std::string> RetentionArchive::evict_locked(const RetentionCaps& caps, std::uint64_t now_ms) {
  // Both caps count what is listed: `max_days` archives (a day rotated by
  // size has several), `max_bytes` of them. Archives dated ahead of our own
  // clock go first, newest first: only a wrong clock of an earlier run (or a
  // file put there by hand) made them, since a stamp beyond the clock is
  // filed under the writer's day, and they must not hold the places of real
  // days. Then the oldest go.
  const std::string ahead = common::format_utc_date(now_ms + kRetentionClockToleranceMs);
  std::vector<std::size_t> order;
  order.reserve(entries_.size());
  for (std::size_t i = entries_.size(); i-- > 0;)
    if (entries_[i].date > ahead) order.push_back(i);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].date <= ahead) order.push_back(i);

  std::uint64_t sum = 0;
  for (const auto& e : entries_) sum += e.size_bytes;
  std::size_t count = entries_.size();
  std::vector<bool> drop(entries_.size(), false);
  for (const std::size_t i : order) {
    if (count <= caps.max_days && sum <= caps.max_bytes) break;
    drop[i] = true;
    --count;
    sum -= entries_[i].size_bytes;
  }
  std::vector<std::string> evicted;
  std::vector<ManifestEntry> kept;
  kept.reserve(count);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (drop[i]) {
      evicted.push_back(std::move(entries_[i].filename));
    } else {
      kept.push_back(std::move(entries_[i]));
    }
  }
  entries_ = std::move(kept);
  return evicted;
}

RetentionArchive::Reconciled RetentionArchive::reconcile() {
  Reconciled done;
  std::vector<std::string> listed_names;
  std::vector<std::string> to_recount;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      listed_names.push_back(e.filename);
      if (e.event_count == 0 || e.start_ms == 0) to_recount.push_back(e.filename);
    }
  }
  std::sort(listed_names.begin(), listed_names.end());
  std::vector<std::string> orphans;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(dir_.path(), ec)) {
    const std::string name = item.path().filename().string();
    if (is_seal_temporary(name)) {
      // The current file still holds those lines: the seal runs again.
      if (::unlinkat(dir_.fd(), name.c_str(), 0) == 0) ++done.temporaries_removed;
      continue;
    }
    if (is_archive_file_name(name) && !std::binary_search(listed_names.begin(), listed_names.end(), name) &&
        dir_.file_size(name))
      orphans.push_back(name);
  }
  std::sort(orphans.begin(), orphans.end(), [](const std::string& a, const std::string& b) {
    // Date, then the seal's counter as a number: ".2" before ".10".
    const auto counter = [](const std::string& n) -> std::uint64_t {
      const std::string_view rest = std::string_view(n).substr(10, n.size() - 10 - kArchiveSuffix.size());
      return rest.empty() ? 0 : std::stoull(std::string(rest.substr(1)));
    };
    if (a.compare(0, 10, b, 0, 10) != 0) return a < b;
    return counter(a) < counter(b);
  });
  const auto tally = [&](const std::string& name) -> std::optional<LineTally> {
    auto fd = dir_.open_archive(name);
    if (!fd) return std::nullopt;
    return tally_archive(fd->get());
  };
  std::vector<ManifestEntry> adopted;
  for (const auto& name : orphans) {
    const LineTally t = tally(name).value_or(LineTally{});
    adopted.push_back({name.substr(0, 10), name, t.start_ms, t.end_ms, t.events, dir_.file_size(name).value_or(0)});
  }
  std::vector<std::pair<std::string, LineTally>> recounted;
  for (const auto& name : to_recount) {
    if (auto t = tally(name); t && t->events > 0) recounted.emplace_back(name, *t);
  }
  // Rows whose file is gone (deleted by a purge or an eviction whose list
  // could not be saved): they would count toward the caps and take the
  // place of real archives.
  std::vector<std::string> gone;
  for (const auto& name : listed_names)
    if (!dir_.has_entry(name)) gone.push_back(name);
  if (adopted.empty() && recounted.empty() && gone.empty()) return done;

  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const ManifestEntry& e) {
    if (!std::binary_search(gone.begin(), gone.end(), e.filename) || dir_.has_entry(e.filename)) return false;
    LOG_WARN(kRetentionLogTarget, "{} is listed in {} but gone: its row is dropped", e.filename, kManifestFileName);
    ++done.dropped;
    return true;
  });
  for (auto& [name, t] : recounted) {
    for (auto& e : entries_) {
      if (e.filename != name) continue;
      e.event_count = t.events;
      e.start_ms = t.start_ms;
      e.end_ms = t.end_ms;
      ++done.recounted;
    }
  }
  for (auto& e : adopted) {
    // Listed or deleted meanwhile (a purge): left as it is.
    const bool listed = std::any_of(entries_.begin(), entries_.end(), [&](const ManifestEntry& l) { return l.filename == e.filename; });
    if (listed || !dir_.file_size(e.filename)) continue;
    LOG_WARN(kRetentionLogTarget, "{} was not listed in {}: adopted with {} event(s)", e.filename, kManifestFileName,
             e.event_count);
    entries_.push_back(std::move(e));
    ++done.adopted;
  }
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) { return a.date < b.date; });
  (void)save_locked();  // what could not be saved is mended again at the next start
  return done;
}

std::optional<std::string> RetentionArchive::holds_copy_of(int fd) const {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::optional<std::uint32_t> crc;  // of `fd`, computed once a trailer's size matches
  const auto crc_of_fd = [&]() -> std::optional<std::uint32_t> {
    std::vector<unsigned char> buf(kIoChunk);
    uLong c = crc32(0L, Z_NULL, 0);
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) return static_cast<std::uint32_t>(c);
      c = crc32(c, buf.data(), static_cast<uInt>(n));
      offset += n;
    }
  };
  for (const auto& e : entries()) {
    auto archive = dir_.open_archive(e.filename);
    if (!archive) continue;
    struct stat ast{};
    if (::fstat(archive->get(), &ast) != 0 || ast.st_size < 18) continue;
    std::array<unsigned char, 8> trailer{};
    if (::pread(archive->get(), trailer.data(), trailer.size(), ast.st_size - 8) != 8) continue;
    if (get_le32(trailer.data() + 4) != static_cast<std::uint32_t>(size & 0xffff'ffffu)) continue;
    if (!crc) crc = crc_of_fd();
    if (!crc) return std::nullopt;
    if (get_le32(trailer.data()) != *crc) continue;
    // Size and CRC only point at a candidate (both are easily matched by
    // other bytes): the file is emptied on the strength of this answer, so
    // the archive's content is compared with it byte by byte.
    if (inflates_to(archive->get(), fd, size)) return e.filename;
  }
  return std::nullopt;
}

PurgeOutcome RetentionArchive::purge_before(std::string_view cutoff_date) {
  PurgeOutcome out;
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(mu_);
    std::vector<ManifestEntry> kept;
    kept.reserve(entries_.size());
    for (auto& e : entries_) {
      if (e.date >= cutoff_date) {
        kept.push_back(std::move(e));
      } else {
        dropped.push_back(std::move(e.filename));
      }
    }
    entries_ = std::move(kept);
  }
  out.dropped = dropped.size();
  // The files go before the list is written: on a full disk the room they
  // leave is what lets it be written. A row left naming a deleted file (the
  // list could not be written, or a crash came first) is dropped at the
  // next start.
  for (const auto& file : dropped) {
    if (auto removed = dir_.remove_archive(file); !removed)
      LOG_ERROR(kRetentionLogTarget, "purge failed for {}: {}", file, removed.error().message);
  }
  {
    std::lock_guard lock(mu_);
    if (auto saved = save_locked(); !saved) out.unsaved = std::move(saved.error());
  }
  out.kept = figures();
  return out;
}

std::vector<ManifestEntry> RetentionArchive::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

ArchiveFigures RetentionArchive::figures() const {
  std::lock_guard lock(mu_);
  ArchiveFigures f;
  for (const auto& e : entries_) f.archive_bytes += e.size_bytes;
  f.count = static_cast<std::uint32_t>(std::min<std::size_t>(entries_.size(), UINT32_MAX));
  if (!entries_.empty()) {
    f.oldest_date = entries_.front().date;
    f.newest_date = entries_.back().date;
  }
  return f;
}

void store_archive_figures(RetentionStatusCell& status, const ArchiveFigures& figures, std::uint64_t current_bytes) {
  auto cell = status.lock();
  if (cell.poisoned()) return;
  cell->total_bytes = figures.archive_bytes + current_bytes;
  cell->sealed_days = figures.count;
  cell->oldest_date = figures.oldest_date;
  cell->newest_date = figures.newest_date;
}

// ---- reading --------------------------------------------------------------------------

LineTally tally_archive(int fd) {
  LineTally t;
  std::uint64_t budget = UINT64_MAX;
  (void)read_archive_lines(fd, ArchiveReadLimits{UINT64_MAX}, budget, [&](std::string_view line) {
    t.add_line(line);
    return true;
  });
  return t;
}

ArchiveReadEnd read_archive_lines(int fd, const ArchiveReadLimits& limits, std::uint64_t& budget,
                                  const std::function<bool(std::string_view line)>& on_line) {
  std::string carry;  // a line that spans chunks
  // One line out of the chunk (or out of the carry); false to end the file.
  enum class Step { go, stop, damaged, too_long };
  const auto emit = [&](std::string_view line) -> Step {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!common::valid_utf8(line)) return Step::damaged;
    return on_line(line) ? Step::go : Step::stop;
  };
  const auto take = [&](std::string_view chunk) -> Step {
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (carry.size() + chunk.size() > limits.max_line_bytes) return Step::too_long;
        carry.append(chunk);
        return Step::go;
      }
      Step s;
      if (carry.empty()) {
        if (nl > limits.max_line_bytes) return Step::too_long;
        s = emit(chunk.substr(0, nl));
      } else {
        if (carry.size() + nl > limits.max_line_bytes) return Step::too_long;
        carry.append(chunk.substr(0, nl));
        s = emit(carry);
        carry.clear();
      }
      if (s != Step::go) return s;
      chunk.remove_prefix(nl + 1);
    }
    return Step::go;
  };
  const auto ended = [](Step s) {
    if (s == Step::stop) return ArchiveReadEnd::stopped;
    return s == Step::too_long ? ArchiveReadEnd::line_too_long : ArchiveReadEnd::damaged;
  };

  // Each decompressed piece within the read's budget goes to the lines.
  Step last = Step::go;
  bool over_budget = false;
  const InflateEnd end = inflate_member(fd, [&](std::string_view piece) {
    if (piece.size() > budget) {
      piece = piece.substr(0, static_cast<std::size_t>(budget));
      over_budget = true;
    }
    budget -= piece.size();
    last = take(piece);
    return last == Step::go && !over_budget;
  });
  if (last != Step::go) return ended(last);
  if (over_budget) return ArchiveReadEnd::decompressed_cap;
  if (end != InflateEnd::end) return ArchiveReadEnd::damaged;
  // The last line may lack its line feed.
  if (!carry.empty()) {
    if (const Step s = emit(carry); s != Step::go) return ended(s);
  }
  return ArchiveReadEnd::end;
}

}  // namespace quarnel::monitors
