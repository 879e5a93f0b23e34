#include "shell/update_package.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/unique_fd.h"
#include "interception/etw_dns_listener.h"
#include "os/divert.h"
#include "shell/app_context.h"

namespace quarnel::shell {

static_assert(kShippedFiles[0] == os::kDivertLibraryFileName);
static_assert(kShippedFiles[1] == interception::kEtwHelperFileName);
static_assert(kShippedFiles[2] == kPackageName);

namespace {

constexpr std::size_t kBlock = 512;

// Outside bytes shown in an error: printable ASCII, the rest as '?'.
std::string shown(std::string_view text) {
  std::string out(text.substr(0, 100));
  for (char& c : out)
    if (c < 0x20 || c > 0x7e) c = '?';
  return out;
}

std::string_view field_text(std::string_view header, std::size_t at, std::size_t len) {
  std::string_view f = header.substr(at, len);
  return f.substr(0, f.find('\0'));
}

// A tar number: octal digits, optionally led by spaces and ended by a NUL
// or space. The base-256 form (sizes past 8 GiB) is not for us.
std::optional<std::uint64_t> octal_field(std::string_view header, std::size_t at, std::size_t len) {
  std::string_view f = header.substr(at, len);
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
    if (v > (UINT64_MAX >> 3)) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(f[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  for (; i < f.size(); ++i)
    if (f[i] != '\0' && f[i] != ' ') return std::nullopt;
  return v;
}

bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

std::string os_text(int err) { return std::strerror(err); }

// Staged files of one installation, removed unless kept.
struct Staged {
  int dir = -1;
  std::vector<std::string> names;
  bool keep = false;
  ~Staged() {
    if (keep) return;
    for (const auto& n : names) ::unlinkat(dir, n.c_str(), 0);
  }
};

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min<std::size_t>(bytes.size(), std::size_t{1} << 20));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<std::vector<PackageMember>, std::string> read_update_package(std::string_view archive) {
  std::array<std::optional<std::string_view>, kShippedFiles.size()> found;
  std::size_t at = 0;
  for (;;) {
    if (archive.size() - at < kBlock) {
      if (at == archive.size()) break;
      return std::unexpected(std::string("the package ends inside a member header"));
    }
    const std::string_view header = archive.substr(at, kBlock);
    if (all_zero(header)) {
      // The end: only padding may follow.
      if (!all_zero(archive.substr(at))) return std::unexpected(std::string("the package has data after its end"));
      break;
    }
    const std::string_view magic = header.substr(257, 8);
    const bool posix = magic.substr(0, 6) == std::string_view("ustar\0", 6) && magic.substr(6, 2) == "00";
    const bool gnu = magic == std::string_view("ustar  \0", 8);
    if (!posix && !gnu) return std::unexpected(std::string("the package is not a tar archive"));
    const auto checksum = octal_field(header, 148, 8);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
      sum += (i >= 148 && i < 156) ? static_cast<std::uint64_t>(' ') : static_cast<std::uint8_t>(header[i]);
    if (!checksum || *checksum != sum) return std::unexpected(std::string("a member header's checksum is wrong"));

    const std::string_view name = field_text(header, 0, 100);
    if (posix && !field_text(header, 345, 155).empty())
      return std::unexpected(fmt::format("the package holds a foreign member \"{}/{}\"",
                                         shown(field_text(header, 345, 155)), shown(name)));
    const char type = header[156];
    if (type != '0' && type != '\0')
      return std::unexpected(fmt::format("the package member \"{}\" is not a regular file", shown(name)));
    const auto slot = std::find(kShippedFiles.begin(), kShippedFiles.end(), name);
    if (slot == kShippedFiles.end())
      return std::unexpected(fmt::format("the package holds a foreign member \"{}\"", shown(name)));
    const auto size = octal_field(header, 124, 12);
    if (!size) return std::unexpected(fmt::format("the package member \"{}\" has no size", shown(name)));
    at += kBlock;
    if (*size > archive.size() - at)
      return std::unexpected(fmt::format("the package member \"{}\" runs past the package's end", shown(name)));
    auto& place = found[static_cast<std::size_t>(slot - kShippedFiles.begin())];
    if (place) return std::unexpected(fmt::format("the package holds \"{}\" twice", shown(name)));
    place = archive.substr(at, *size);
    const std::uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    at += std::min<std::uint64_t>(padded, archive.size() - at);
  }
  std::vector<PackageMember> members;
  for (std::size_t i = 0; i < kShippedFiles.size(); ++i) {
    if (!found[i]) return std::unexpected(fmt::format("the package lacks \"{}\"", kShippedFiles[i]));
    members.push_back({kShippedFiles[i], *found[i]});
  }
  return members;
}

std::expected<void, std::string> install_package_members(const std::filesystem::path& program_dir,
                                                         const std::vector<PackageMember>& members,
                                                         const InstallSwapOptions& options) {
  const std::string dir_text = program_dir.string();
  common::UniqueFd dir(::open(dir_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(fmt::format("the program directory {} cannot be opened: {}", dir_text, os_text(errno)));

  // Every target is a regular file or absent: a link or directory there is
  // not ours to replace.
  for (const auto& m : members) {
    struct stat st{};
    const std::string name(m.name);
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode))
        return std::unexpected(fmt::format("{} in the program directory is not a regular file", name));
    } else if (errno != ENOENT) {
      return std::unexpected(fmt::format("{} in the program directory cannot be read: {}", name, os_text(errno)));
    }
  }

  std::uint32_t tag = 0;
  if (::getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag)) tag = static_cast<std::uint32_t>(::getpid());
  Staged staged{dir.get(), {}, false};
  std::vector<std::string> staged_names;
  for (const auto& m : members) {
    std::string staged_name = fmt::format(".{}.update-{}-{:08x}", m.name, ::getpid(), tag);
    common::UniqueFd fd(::openat(dir.get(), staged_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 0600));
    if (!fd.valid()) {
      const int err = errno;
      if (err == EACCES || err == EPERM || err == EROFS)
        return std::unexpected(fmt::format("the program directory {} is not writable: {}", dir_text, os_text(err)));
      return std::unexpected(fmt::format("staging {} failed: {}", m.name, os_text(err)));
    }
    staged.names.push_back(staged_name);
    staged_names.push_back(std::move(staged_name));
    if (auto w = write_all(fd.get(), m.bytes); !w)
      return std::unexpected(fmt::format("staging {} failed: {}", m.name, w.error()));
    if (::fsync(fd.get()) != 0) return std::unexpected(fmt::format("staging {} failed: {}", m.name, os_text(errno)));
  }
  // Verified and whole: now the staged files may run.
  for (const auto& n : staged_names)
    if (::fchmodat(dir.get(), n.c_str(), 0755, 0) != 0)
      return std::unexpected(fmt::format("staging {} failed: {}", n, os_text(errno)));

  // Exchanged: the staged name now holds the previous file. Moved: there was
  // no previous file, the staged name is gone. Replaced (a file system
  // without exchange): the previous file was linked to a name of its own
  // first, then the staged file renamed over the target.
  enum class Done { exchanged, moved, replaced };
  std::vector<Done> done;
  const auto previous_name = [&](std::size_t i) { return staged_names[i] + ".previous"; };
  const auto swap_in = [&](std::size_t i) -> int {
    const std::string target(members[i].name);
    const char* from = staged_names[i].c_str();
    if (options.swap_error) {
      if (const int injected = options.swap_error(members[i].name); injected != 0) return injected;
    }
    int err = EINVAL;
    if (options.exchange) {
      if (::renameat2(dir.get(), from, dir.get(), target.c_str(), RENAME_EXCHANGE) == 0) {
        done.push_back(Done::exchanged);
        return 0;
      }
      err = errno;
    }
    if (err == EINVAL) {
      // No exchange here: keep the previous file under a name of its own
      // (a second link, so the target never goes missing), then replace.
      const std::string previous = previous_name(i);
      if (::linkat(dir.get(), target.c_str(), dir.get(), previous.c_str(), 0) == 0) {
        staged.names.push_back(previous);
        if (::renameat(dir.get(), from, dir.get(), target.c_str()) != 0) return errno;
        done.push_back(Done::replaced);
        return 0;
      }
      err = errno;
      // No previous file: a link never replaces one that came meanwhile.
      if (err == ENOENT && ::linkat(dir.get(), from, dir.get(), target.c_str(), 0) == 0) {
        ::unlinkat(dir.get(), from, 0);
        done.push_back(Done::moved);
        return 0;
      }
      return err == ENOENT ? errno : err;
    }
    if (err == ENOENT) {
      if (::renameat2(dir.get(), from, dir.get(), target.c_str(), RENAME_NOREPLACE) != 0) return errno;
      done.push_back(Done::moved);
      return 0;
    }
    return err;
  };
  // Puts back every member swapped so far; a name that still holds a
  // previous file because its way back failed is kept, and said.
  const auto roll_back = [&]() -> std::string {
    std::string failures;
    for (std::size_t i = done.size(); i-- > 0;) {
      const std::string target(members[i].name);
      bool ok = true;
      std::string kept;
      switch (done[i]) {
        case Done::exchanged:
          ok = ::renameat2(dir.get(), staged_names[i].c_str(), dir.get(), target.c_str(), RENAME_EXCHANGE) == 0;
          kept = staged_names[i];
          break;
        case Done::moved:
          ok = ::renameat(dir.get(), target.c_str(), dir.get(), staged_names[i].c_str()) == 0;
          break;
        case Done::replaced:
          ok = ::renameat(dir.get(), previous_name(i).c_str(), dir.get(), target.c_str()) == 0;
          kept = previous_name(i);
          break;
      }
      if (ok) continue;
      const int err = errno;
      if (!kept.empty()) std::erase(staged.names, kept);
      failures += fmt::format("; putting {} back failed: {}", target, os_text(err));
      if (!kept.empty()) failures += fmt::format(" (the previous file is kept as {})", kept);
    }
    return failures;
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (const int err = swap_in(i); err != 0) {
      // The member that failed may have left its previous file's second
      // name behind; that goes with the staged files.
      const std::string back = roll_back();
      return std::unexpected(fmt::format("replacing {} failed: {}{}", members[i].name, os_text(err), back));
    }
  }
  ::fsync(dir.get());
  // What remains under the staged and previous names are the previous files.
  return {};
}

}  // namespace quarnel::shell
