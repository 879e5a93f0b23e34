#include "os/random.h"

#include <sys/random.h>

#include <cerrno>

namespace quarnel::os {

common::Result<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail_errno("getrandom", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace quarnel::os
