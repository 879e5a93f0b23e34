// Fuzz target: datagrams of the kernel's process connector as the simulated
// kernel session reads them. Checks that no input reads out of bounds, that
// every event names a process (pid above 0), and that a datagram yields no
// more events than it has room for messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "os/proc_connector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::os;
  constexpr std::size_t kSmallestEventMessage = 16 + 20 + 16 + 8;
  std::size_t seen = 0;
  const std::size_t count =
      parse_proc_connector_datagram(std::span<const std::uint8_t>(data, size), [&](const ProcConnectorEvent& e) {
        if (e.pid == 0) std::abort();
        ++seen;
      });
  if (count != seen || count > size / kSmallestEventMessage) std::abort();
  return 0;
}
