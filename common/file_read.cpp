#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "common/unique_fd.h"

namespace quarnel::common::detail {

namespace {

Error system_error(int err) { return Error(std::strerror(err), err); }

Error too_large(std::size_t max_bytes) {
  return Error(fmt::format("file is larger than the {}-byte limit", max_bytes), EFBIG);
}

}  // namespace

Result<std::size_t> read_fd_grow(int fd, std::size_t max_bytes, const std::function<std::uint8_t*(std::size_t)>& grow) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error(errno));
  const auto reported = static_cast<std::size_t>(st.st_size < 0 ? 0 : st.st_size);
  // One byte beyond the reported size, so that the usual case ends with a
  // short read and a file that grew meanwhile is still read whole (up to the
  // cap: one byte past it is enough to know it is too large).
  std::size_t capacity = std::min(reported, max_bytes) + 1;
  std::uint8_t* data = grow(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == capacity) {
      if (used > max_bytes) return std::unexpected(too_large(max_bytes));
      capacity = std::min(capacity > max_bytes / 2 ? max_bytes + 1 : capacity * 2, max_bytes + 1);
      data = grow(capacity);
    }
    const ssize_t n = ::read(fd, data + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) return std::unexpected(too_large(max_bytes));
  return used;
}

Result<std::size_t> read_file_grow(const std::filesystem::path& path, std::size_t max_bytes, FileLinks links,
                                   const std::function<std::uint8_t*(std::size_t)>& grow) {
  auto fd = open_regular_file(path, max_bytes, links);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_fd_grow(fd->get(), max_bytes, grow);
}

}  // namespace quarnel::common::detail

namespace quarnel::common {

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, std::size_t max_bytes, FileLinks links) {
  const int nofollow = links == FileLinks::refuse ? O_NOFOLLOW : 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | nofollow));
  if (!fd.valid()) return std::unexpected(detail::system_error(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(detail::system_error(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(detail::system_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", EINVAL);
  const auto reported = static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size);
  if (reported > max_bytes) return std::unexpected(detail::too_large(max_bytes));
  return fd;
}

}  // namespace quarnel::common
