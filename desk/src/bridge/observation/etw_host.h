// The ETW host: kernel network and process events for the desktop.
//
// The connection tables do not say how many UDP bytes a local endpoint has
// moved, nor which image a process that has already exited ran. One
// real-time session, "QuarnelEtw", with the kernel's network and process
// providers gives both: the network callback adds each UDP payload's size to
// UdpEndpointBytes under the local endpoint, and the process callback writes
// each process start and stop into the process-name cache
// (bridge/process/process_name_cache.h). The connection-table poller reads the
// first through lookup_udp_endpoint_bytes, everyone who names processes the
// second.
//
// start_etw_host runs once per process (later calls return at once, also
// after a refused or failed start, which is never retried). It needs
// administrator rights; without them it logs one warning and does nothing.
// A session left by an earlier run (a real-time session outlives its
// process) is stopped by name first, together with "QuarnelUdpBytes", the
// name an older build used. The running session is kept in a process-wide
// slot and never stopped by the application.
//
// The callbacks run on the session's event-processing thread, one event at a
// time. They never let an error or exception out: an event whose properties
// cannot be read, a poisoned lock or a failed allocation drops that one
// event. Both tables stay within 8,192 entries whatever the event rate: the
// UDP table stops admitting new endpoints (their events are still counted in
// udp_events_total) and counts saturate; the process cache evicts exited
// processes and never running ones. A UDP event of a known endpoint
// allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/process/process_name_cache.h"
#include "common/clock.h"
#include "config/ip_address.h"
#include "core/domain_maps.h"
#include "common/poison_lock.h"
#include "os/etw_session.h"

namespace quarnel::bridge {

inline constexpr std::string_view kEtwHostLogTarget = "etw-host";
inline constexpr char16_t kEtwHostSessionName[] = u"QuarnelEtw";
// Only ever stopped: the session name of an older build.
inline constexpr char16_t kLegacyUdpSessionName[] = u"QuarnelUdpBytes";
inline constexpr std::size_t kUdpEndpointCapacity = 8'192;
inline constexpr std::uint8_t kEtwHostProviderLevel = 5;  // verbose

// A local UDP endpoint: address and host-order port.
struct UdpEndpoint {
  config::IpAddress address;
  std::uint16_t port = 0;
  bool operator==(const UdpEndpoint&) const = default;
};
struct UdpEndpointHash {
  std::size_t operator()(const UdpEndpoint& e) const noexcept;
};

// Cumulative UDP bytes per local endpoint, at most kUdpEndpointCapacity
// endpoints, never cleared. Room for every endpoint is reserved up front.
class UdpEndpointBytes {
 public:
  explicit UdpEndpointBytes(std::size_t capacity = kUdpEndpointCapacity);
  // Adds `size` to the endpoint's count (stopping at the largest value); a
  // new endpoint is admitted only while the table has room. False when the
  // bytes were not recorded.
  bool add(const UdpEndpoint& endpoint, std::uint64_t size);
  std::optional<std::uint64_t> lookup(const UdpEndpoint& endpoint) const;
  std::size_t size() const { return counts_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::unordered_map<UdpEndpoint, std::uint64_t, UdpEndpointHash> counts_;
};
using UdpEndpointBytesLock = common::PoisonMutex<UdpEndpointBytes>;

// The NT device names behind the drive letters, in letter order A to Z.
struct DosDevice {
  std::string device;  // "\Device\HarddiskVolume3"
  std::string drive;   // "C:"
  bool operator==(const DosDevice&) const = default;
};
using DosDeviceMap = std::vector<DosDevice>;

// Asks `query` for each letter A to Z and keeps the non-empty answers.
DosDeviceMap build_dos_device_map(const std::function<std::optional<std::string>(char letter)>& query);
// The process-wide map, built once on first use from os::query_dos_device.
const DosDeviceMap& dos_device_map();
// The path with the first device that prefixes it (ASCII case ignored, and
// followed by a backslash) replaced by its drive; unchanged when none does.
std::string nt_path_to_dos_path(const DosDeviceMap& devices, std::string_view path);
std::string nt_path_to_dos_path(std::string_view path);

// What the callbacks write into. The session's consumer uses the
// process-wide tables (a record whose user context is null); tests and
// benchmarks pass their own through the record's user context.
struct EtwHostTables {
  UdpEndpointBytesLock* udp = nullptr;
  std::atomic<std::uint64_t>* udp_events = nullptr;
  ProcessNameCacheLock* processes = nullptr;
  const common::Clock* clock = nullptr;
  const DosDeviceMap* devices = nullptr;
};

// ---- process-wide state ------------------------------------------------------

UdpEndpointBytesLock& udp_endpoint_bytes();
// Accounted UDP events (also those of endpoints past the bound).
std::uint64_t udp_events_total();
// True once the session runs.
bool etw_host_live();
// The cumulative bytes of a local endpoint; none when unknown or when the
// table's lock is poisoned.
std::optional<std::uint64_t> lookup_udp_endpoint_bytes(const config::IpAddress& address, std::uint16_t port);

// Starts the host on the first call; every later call returns at once.
void start_etw_host();

// The callbacks; `record->UserContext` is an EtwHostTables* or null.
void on_kernel_network_event(os::etw::EventRecord* record) noexcept;
void on_kernel_process_event(os::etw::EventRecord* record) noexcept;
// The session's one event callback: hands each event to the callback of its
// provider.
void on_etw_host_event(os::etw::EventRecord* record) noexcept;

// Tests: stops a running session (waiting for its thread) and forgets that
// the host was started. Tables are left as they are.
void reset_etw_host_for_testing();

}  // namespace quarnel::bridge
