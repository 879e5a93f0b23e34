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
#include "common/typed_read.h"
#include "common/utf8.h"
#include "os/paths.h"
#include "os/trusted_path.h"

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

}  // namespace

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

void RetentionArchive::save_locked() {
  // Errors are not reported: the list in memory stays right and the next
  // save writes it whole.
  common::AtomicWriteOptions options;
  options.mode = 0600;
  (void)common::write_file_atomic(dir_.path() / kManifestFileName, retention_manifest_json(entries_), options);
}

common::Result<void> RetentionArchive::seal(int current_fd, std::string_view date, std::uint64_t start_ms,
                                            std::uint64_t end_ms, std::uint64_t event_count,
                                            const RetentionCaps& caps) {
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
  // Never over an entry that appeared meanwhile: take the next free name.
  while (::renameat2(dfd, tmp.c_str(), dfd, name.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST || ++n > 999'999'999) return discard(common::Error(os_error_text(errno), errno));
    name = archive_file_name(date, n);
  }
  (void)::fsync(dfd);

  std::vector<std::string> evicted;
  {
    std::lock_guard lock(mu_);
    entries_.push_back({std::string(date), name, start_ms, end_ms, event_count, size});
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const ManifestEntry& a, const ManifestEntry& b) { return a.date < b.date; });
    // Oldest first until both caps hold; the current file counts toward
    // neither. The age cap counts days, not archives: the seals of one day
    // (the rotation size reached twice) are one day, and a day with many
    // archives must not push out days of their own.
    std::uint64_t sum = 0;
    std::size_t days = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      sum += entries_[i].size_bytes;
      if (i == 0 || entries_[i].date != entries_[i - 1].date) ++days;
    }
    std::size_t drop = 0;
    while (drop < entries_.size() && (sum > caps.max_bytes || days > caps.max_days)) {
      sum -= entries_[drop].size_bytes;
      if (drop + 1 == entries_.size() || entries_[drop + 1].date != entries_[drop].date) --days;
      evicted.push_back(std::move(entries_[drop].filename));
      ++drop;
    }
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
    save_locked();
  }
  // Deleted only once the saved list no longer names them.
  for (const auto& file : evicted) {
    if (auto removed = dir_.remove_archive(file); !removed)
      LOG_ERROR(kRetentionLogTarget, "evict failed for {}: {}", file, removed.error().message);
  }
  return {};
}

ArchiveFigures RetentionArchive::purge_before(std::string_view cutoff_date) {
  std::vector<std::string> dropped;
  ArchiveFigures figures;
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
    save_locked();
  }
  for (const auto& file : dropped) {
    if (auto removed = dir_.remove_archive(file); !removed)
      LOG_ERROR(kRetentionLogTarget, "purge failed for {}: {}", file, removed.error().message);
  }
  return this->figures();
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

ArchiveReadEnd read_archive_lines(int fd, const ArchiveReadLimits& limits, std::uint64_t& budget,
                                  const std::function<bool(std::string_view line)>& on_line) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return ArchiveReadEnd::damaged;  // gzip wrapper only
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  std::vector<unsigned char> in(kReadInputChunk), out(kIoChunk);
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

  for (;;) {
    const ssize_t n = ::read(fd, in.data(), in.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ArchiveReadEnd::damaged;
    }
    if (n == 0) return ArchiveReadEnd::damaged;  // the member never ended
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(n);
    while (zs.avail_in > 0) {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return ArchiveReadEnd::damaged;
      std::size_t produced = out.size() - zs.avail_out;
      bool over_budget = false;
      if (produced > budget) {
        produced = static_cast<std::size_t>(budget);
        over_budget = true;
      }
      budget -= produced;
      if (const Step s = take({reinterpret_cast<const char*>(out.data()), produced}); s != Step::go) return ended(s);
      if (over_budget) return ArchiveReadEnd::decompressed_cap;
      if (rc == Z_STREAM_END) {
        // The last line may lack its line feed.
        if (!carry.empty()) {
          if (const Step s = emit(carry); s != Step::go) return ended(s);
        }
        return ArchiveReadEnd::end;
      }
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
  }
}

}  // namespace quarnel::monitors
