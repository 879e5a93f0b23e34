// Fuzz target: the connection tables read from /proc/net/tcp, tcp6, udp and
// udp6 (text another process's kernel view hands us, read every poll). Checks
// that no table text reads out of bounds and that every row taken comes from
// a line of its own (malformed lines are skipped, never split into rows).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "os/conn_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::os;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::map<std::uint64_t, std::uint32_t> pids{{0, 1}, {12345, 42}, {~std::uint64_t{0}, 7}};
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  for (AddrFamily family : {AddrFamily::V4, AddrFamily::V6}) {
    if (parse_proc_net_tcp(text, family, pids).size() > lines) std::abort();
    if (parse_proc_net_udp(text, family, pids).size() > lines) std::abort();
  }
  return 0;
}
