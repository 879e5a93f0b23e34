#include "shell/ui_host/secret.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "os/trusted_path.h"

namespace quarnel::shell {

common::Result<std::string> make_ui_secret() {
  std::uint8_t raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail_errno("getrandom", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return common::hex_encode(raw);
}

common::Result<void> write_ui_address_file(const std::filesystem::path& file, std::string_view line) {
  const std::filesystem::path dir = file.parent_path();
  if (auto made = os::create_dir_below(os::app_data_trusted_root(dir), dir, ::geteuid(), 0700); !made)
    return common::fail_with("the folder " + dir.string() + " is refused", made.error());
  common::AtomicWriteOptions mode;
  mode.mode = 0600;
  return common::write_file_atomic(file, line, mode);
}

}  // namespace quarnel::shell
