// The readers of nl80211's replies over arbitrary datagrams: they read only
// within the datagram, keep only client-mode interfaces with an index, and
// never report an SSID longer than the bytes that carried it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "os/wlan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::os;
  const std::span<const std::uint8_t> datagram(data, size);
  (void)read_nl80211_family(datagram, 1);
  std::vector<Nl80211Interface> rows;
  (void)read_nl80211_interfaces(datagram, 28, 2, rows);
  // Each interface comes from a message of its own: a netlink and a
  // generic-netlink header, 20 bytes, before any attribute.
  if (rows.size() > size / 20) std::abort();
  for (const auto& row : rows) {
    if (row.iftype != 2 && row.iftype != 8) std::abort();  // station, P2P client
    if (row.ssid && row.ssid->length > size) std::abort();
  }
  return 0;
}
