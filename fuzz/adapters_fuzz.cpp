// The adapter listing's readers of the resolver configuration over arbitrary
// file contents: resolv.conf, systemd-resolved's link state of the loopback
// interface, the kernel's route table and the interface's uevent, written
// into a scratch folder of this process. Checks that reading stays in
// bounds, that every DNS server found is an IPv4 or IPv6 address on port 53,
// and that a listing asked for with the size it said it needs is given
// (the same size the listing itself counts).
//
// Input: the four files' contents in that order, separated by NUL bytes.
#include <net/if.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "os/adapters.h"

using namespace quarnel;

namespace {

std::filesystem::path scratch;

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/adapters_fuzz.XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  scratch = dir;
  std::filesystem::create_directories(scratch / "links");
  std::filesystem::create_directories(scratch / "net" / "lo");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view parts[4];
  for (auto& part : parts) {
    const std::size_t end = rest.find('\0');
    part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  const unsigned lo = ::if_nametoindex("lo");
  write_file(scratch / "resolv.conf", parts[0]);
  if (lo != 0) write_file(scratch / "links" / std::to_string(lo), parts[1]);
  write_file(scratch / "route", parts[2]);
  write_file(scratch / "net" / "lo" / "uevent", parts[3]);

  os::LinuxResolverFiles files;
  files.resolv_conf = scratch / "resolv.conf";
  files.resolved_links = scratch / "links";
  files.route_table = scratch / "route";
  files.sys_class_net = scratch / "net";
  const auto table = os::linux_adapter_table(files);
  auto first = table->get_adapters_addresses(0, 0, 0);
  std::uint32_t asked = 0;
  if (first.rc == os::kErrorBufferOverflow) {
    if (first.required_size == 0 || !first.adapters.empty()) std::abort();
    asked = first.required_size;
    first = table->get_adapters_addresses(0, 0, asked);
  }
  if (first.rc != os::kErrorSuccess) return 0;
  if (asked != 0 && os::adapters_buffer_size(first.adapters) != asked) std::abort();
  for (const auto& adapter : first.adapters) {
    for (const auto& server : adapter.dns_servers) {
      if (!server) continue;
      if (server->port != 53) std::abort();
      if (!(server->family == os::kAfInet && server->address.size() == 4) &&
          !(server->family == os::kAfInet6 && server->address.size() == 16))
        std::abort();
    }
  }
  return 0;
}
