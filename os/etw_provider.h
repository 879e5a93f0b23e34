// The provider side of the simulated Event Tracing for Windows, and the
// Windows DNS client as a provider of it.
//
// publish_event writes one event to every running session that has its
// provider enabled at the event's level and keywords, as ETW routes a
// provider's event to each session that enabled it. A session whose
// real-time consumer is not attached, or whose socket buffer is full,
// loses the event, as a real-time session without a reader does; the
// publisher never waits. Tests and the demo mode use this to play the part
// of the operating system's DNS client: each resolution becomes one
// DNS-client event carrying the query name, the asking process and the
// answers. In the same way they play the kernel: process starts and stops
// and UDP payloads sent and received, with the properties the kernel's
// providers write (addresses as raw bytes, ports in network byte order).
// An event whose properties a consumer cannot read is made by taking one of
// these messages and removing or reshaping a property before publishing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"
#include "os/etw_wire.h"

namespace quarnel::os::etw {

// Microsoft-Windows-DNS-Client, {1C95126E-7EEA-49A9-A3FE-A378B03DDB4D}.
inline constexpr Guid kDnsClientProvider{0x1C95126E, 0x7EEA, 0x49A9, {0xA3, 0xFE, 0xA3, 0x78, 0xB0, 0x3D, 0xDB, 0x4D}};

struct PublishOutcome {
  std::size_t sessions_enabled = 0;  // running sessions that take the event
  std::size_t delivered = 0;         // of those, the ones whose consumer got it queued
};

// Now as an event's time stamp: 100 ns units since 1601.
std::int64_t event_timestamp_now();

// Fails only when the event cannot be encoded (too large, too many or
// malformed properties). The thread id and time stamp are filled in when zero.
common::Result<PublishOutcome> publish_event(EventMessage event);

// One DNS-client query-completed event (id 3008, level 4) with the
// properties QueryName, QueryType, QueryOptions, QueryStatus and
// QueryResults. `query_results` is the answer text as the DNS client writes
// it, for example "93.184.216.34;::ffff:93.184.216.34;".
struct DnsClientEvent {
  std::u16string query_name;
  std::uint32_t process_id = 0;
  std::u16string query_results;
  std::uint32_t query_type = 1;
  std::uint64_t query_options = 0;
  std::uint32_t query_status = 0;
};

EventMessage dns_client_event_message(const DnsClientEvent& event);
common::Result<PublishOutcome> publish_dns_client_event(const DnsClientEvent& event);

// Microsoft-Windows-Kernel-Network, {7DD42A49-5329-4832-8DFD-43D979153A88}.
inline constexpr Guid kKernelNetworkProvider{
    0x7DD42A49, 0x5329, 0x4832, {0x8D, 0xFD, 0x43, 0xD9, 0x79, 0x15, 0x3A, 0x88}};
// Microsoft-Windows-Kernel-Process, {22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716}.
inline constexpr Guid kKernelProcessProvider{
    0x22FB2CD6, 0x0E7B, 0x422B, {0xA0, 0xC7, 0x2F, 0xAD, 0x1F, 0xD0, 0xE7, 0x16}};

// Kernel-Process: events carry the process keyword; ids 1 start, 2 stop.
inline constexpr std::uint64_t kKernelProcessKeywordProcess = 0x10;
inline constexpr std::uint16_t kKernelProcessStartId = 1;
inline constexpr std::uint16_t kKernelProcessStopId = 2;
// Kernel-Network UDP payload events: sent 42 (IPv4) and 58 (IPv6), received
// 43 (IPv4) and 59 (IPv6). IPv4 events carry keyword 0x10, IPv6 ones 0x20.
inline constexpr std::uint16_t kKernelUdpSentV4Id = 42;
inline constexpr std::uint16_t kKernelUdpReceivedV4Id = 43;
inline constexpr std::uint16_t kKernelUdpSentV6Id = 58;
inline constexpr std::uint16_t kKernelUdpReceivedV6Id = 59;
inline constexpr std::uint64_t kKernelNetworkKeywordIpv4 = 0x10;
inline constexpr std::uint64_t kKernelNetworkKeywordIpv6 = 0x20;

// Process start (id 1): ProcessID, CreateTime, ParentProcessID, SessionID,
// ImageName (the NT path, e.g. \Device\HarddiskVolume3\Windows\notepad.exe).
struct KernelProcessStart {
  std::uint32_t process_id = 0;
  std::uint32_t parent_process_id = 0;
  std::u16string image_name;
};
// Process stop (id 2): ProcessID, ExitCode and, when known, ImageName.
struct KernelProcessStop {
  std::uint32_t process_id = 0;
  std::uint32_t exit_code = 0;
  std::optional<std::u16string> image_name;
};

enum class UdpDirection : std::uint8_t { Sent, Received };

// One UDP payload. Addresses are 4 bytes (IPv4) or 16 (IPv6), in network
// order; the event's id and keyword follow the local address's length.
// Ports are given in host order and written in network order, as the kernel
// writes them. The local end is "saddr"/"sport" of a sent event and
// "daddr"/"dport" of a received one.
struct KernelUdpEvent {
  UdpDirection direction = UdpDirection::Sent;
  std::vector<std::uint8_t> local_address;
  std::uint16_t local_port = 0;
  std::vector<std::uint8_t> remote_address;
  std::uint16_t remote_port = 0;
  std::uint32_t size = 0;
  std::uint32_t process_id = 0;
};

EventMessage kernel_process_start_message(const KernelProcessStart& event);
EventMessage kernel_process_stop_message(const KernelProcessStop& event);
EventMessage kernel_udp_event_message(const KernelUdpEvent& event);
common::Result<PublishOutcome> publish_kernel_process_start(const KernelProcessStart& event);
common::Result<PublishOutcome> publish_kernel_process_stop(const KernelProcessStop& event);
common::Result<PublishOutcome> publish_kernel_udp_event(const KernelUdpEvent& event);

// Removes the named property from a message (an event a consumer cannot
// read); true when there was one.
bool remove_property(EventMessage& event, std::u16string_view name);

}  // namespace quarnel::os::etw
