// The MaxMind DB reader over arbitrary file contents: opening checks the
// metadata and the tree's size, and every lookup and key path then stays
// inside the mapping whatever the tree and the data section hold.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "bridge/geo/mmdb_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  const int fd = ::memfd_create("mmdb", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  auto reader = bridge::MmdbReader::open("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!reader) return 0;
  const auto& r = **reader;
  for (const auto& address : {config::IpAddress::v4(81, 2, 69, 160), config::IpAddress::v4(1, 1, 1, 1),
                              config::IpAddress::v6_groups({0x2a02, 0xff00, 0, 0, 0, 0, 0, 1})}) {
    const auto entry = r.lookup(address);
    if (!entry) continue;
    (void)r.text(*entry, {"country", "iso_code"});
    (void)r.text(*entry, {"city", "names", "en"});
    (void)r.real(*entry, {"location", "latitude"});
    (void)r.integer(*entry, {"autonomous_system_number"});
  }
  return 0;
}
