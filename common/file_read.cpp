#include "common/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarnel::common::detail {

Result<std::size_t> read_file_grow(const std::filesystem::path& path,
                                   const std::function<std::uint8_t*(std::size_t)>& grow) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail(std::strerror(err), err);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return fail(std::strerror(err), err);
  }
  if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR), EISDIR);
  // One byte beyond the reported size, so that the usual case ends with a
  // short read and a file that grew meanwhile is still read whole.
  std::size_t capacity = (S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0) + 1;
  std::uint8_t* data = grow(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == capacity) {
      capacity *= 2;
      data = grow(capacity);
    }
    const ssize_t n = ::read(fd, data + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return fail(std::strerror(err), err);
    }
    if (n == 0) return used;
    used += static_cast<std::size_t>(n);
  }
}

}  // namespace quarnel::common::detail
