// The machine's network adapters as the IP Helper adapter listing reports
// them: operational state, friendly name, description and DNS servers.
//
// The call keeps the shape its callers expect of GetAdaptersAddresses: the
// caller names the address family, the flags and the size of the buffer it
// offers; a list that does not fit fails with ERROR_BUFFER_OVERFLOW (111)
// and reports the size it needs, so a caller retries once with that size.
// Names are UTF-16 units as the system hands them over (not necessarily
// zero-terminated within a caller's limit, and possibly absent), and DNS
// server entries are socket addresses with the Windows family numbers
// (AF_INET 2, AF_INET6 23), possibly absent.
//
// On Linux the adapters come from getifaddrs (up = IFF_UP and IFF_RUNNING;
// friendly name = the interface name; description = the kernel's device type
// from /sys/class/net/<name>/uevent) and the DNS servers from the resolver
// configuration: a link's own servers from systemd-resolved's per-link state
// when present, else the nameservers of /etc/resolv.conf on the interface
// that carries the default route. ScriptedAdapterTable serves the tests with
// canned answers and records the buffer sizes it was offered.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/poison_lock.h"

namespace quarnel::os {

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorBufferOverflow = 111;
inline constexpr std::uint32_t kErrorNoData = 232;
inline constexpr std::uint16_t kAfUnspec = 0;
inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint16_t kAfInet6 = 23;
inline constexpr std::uint32_t kGaaFlagSkipAnycast = 0x2;
inline constexpr std::uint32_t kGaaFlagSkipMulticast = 0x4;
inline constexpr std::uint32_t kIfOperStatusUp = 1;
inline constexpr std::uint32_t kIfOperStatusDown = 2;

// One DNS server entry: the socket address it points to (none when the
// entry carries no address). `address` holds 4 bytes for AF_INET, 16 for
// AF_INET6, nothing for another family.
struct DnsServerSocketAddress {
  std::uint16_t family = kAfInet;
  std::vector<std::uint8_t> address;
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;
  std::uint32_t flow_info = 0;

  bool operator==(const DnsServerSocketAddress&) const = default;
};

struct AdapterRecord {
  std::uint32_t oper_status = kIfOperStatusDown;
  std::optional<std::u16string> friendly_name;  // none: a missing pointer
  std::optional<std::u16string> description;
  // Empty: FirstDnsServerAddress is absent. An entry without a socket
  // address is a none.
  std::vector<std::optional<DnsServerSocketAddress>> dns_servers;

  bool operator==(const AdapterRecord&) const = default;
};

struct AdaptersAnswer {
  std::uint32_t rc = kErrorSuccess;
  std::uint32_t required_size = 0;     // with rc 111: the size the list needs
  std::vector<AdapterRecord> adapters; // with rc 0: the list in the system's order
};

class AdapterTable {
 public:
  virtual ~AdapterTable() = default;
  virtual AdaptersAnswer get_adapters_addresses(std::uint16_t family, std::uint32_t flags,
                                                std::uint32_t buffer_size) = 0;
};

// The running system's adapters (see above).
std::shared_ptr<AdapterTable> system_adapter_table();

// Where the Linux listing reads the resolver configuration; tests point it
// at files of their own.
struct LinuxResolverFiles {
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  std::filesystem::path resolved_links = "/run/systemd/resolve/netif";
  std::filesystem::path route_table = "/proc/net/route";
  std::filesystem::path sys_class_net = "/sys/class/net";
};
std::shared_ptr<AdapterTable> linux_adapter_table(LinuxResolverFiles files);

// The size a listing takes in the caller's buffer: a fixed record per
// adapter, the names as zero-terminated UTF-16 and one entry per DNS server,
// close to what the Windows call needs for the same list.
std::uint32_t adapters_buffer_size(const std::vector<AdapterRecord>& adapters);

// Answers from a script, one answer per call (the last one repeats), and
// records the buffer sizes it was offered.
class ScriptedAdapterTable final : public AdapterTable {
 public:
  void push(AdaptersAnswer answer);
  // An answer that fits: rc 0 with these adapters.
  void push_adapters(std::vector<AdapterRecord> adapters);
  AdaptersAnswer get_adapters_addresses(std::uint16_t family, std::uint32_t flags,
                                        std::uint32_t buffer_size) override;

  struct Call {
    std::uint16_t family;
    std::uint32_t flags;
    std::uint32_t buffer_size;
  };
  std::vector<Call> calls() const;

 private:
  struct Script {
    std::deque<AdaptersAnswer> answers;
    std::vector<Call> calls;
  };
  mutable common::PoisonMutex<Script> script_;
};

}  // namespace quarnel::os
