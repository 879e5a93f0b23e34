#include "bridge/observation/etw_host.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

#include "common/ascii.h"
#include "common/log.h"
#include "common/result.h"
#include "common/utf16.h"
#include "os/dos_devices.h"
#include "os/elevation.h"
#include "os/etw_provider.h"

namespace quarnel::bridge {
namespace etw = os::etw;
namespace {

// Longest image name read from an event, in UTF-16 units (the longest
// Windows path, with its terminator).
constexpr std::uint32_t kMaxImageNameUnits = 32'768;

// ---- property reading ----------------------------------------------------------

bool read_property_bytes(const etw::EventRecord* record, const char16_t* name, std::uint8_t* buffer,
                         std::uint32_t capacity, std::uint32_t& size) {
  const etw::PropertyDataDescriptor descriptor{name, ~std::uint32_t{0}, 0};
  if (etw::tdh_get_property_size(record, 0, nullptr, 1, &descriptor, &size) != etw::kErrorSuccess) return false;
  if (size > capacity) return false;
  return etw::tdh_get_property(record, 0, nullptr, 1, &descriptor, size, buffer) == etw::kErrorSuccess;
}

template <typename T>
std::optional<T> read_scalar(const etw::EventRecord* record, const char16_t* name) {
  std::uint8_t bytes[sizeof(T)];
  std::uint32_t size = 0;
  if (!read_property_bytes(record, name, bytes, sizeof bytes, size) || size != sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

std::optional<std::string> read_text(const etw::EventRecord* record, const char16_t* name) {
  const etw::PropertyDataDescriptor descriptor{name, ~std::uint32_t{0}, 0};
  std::uint32_t size = 0;
  if (etw::tdh_get_property_size(record, 0, nullptr, 1, &descriptor, &size) != etw::kErrorSuccess) return std::nullopt;
  if (size % 2 != 0 || size > kMaxImageNameUnits * 2) return std::nullopt;
  std::u16string units(size / 2, u'\0');
  if (size != 0 && etw::tdh_get_property(record, 0, nullptr, 1, &descriptor, size,
                                         reinterpret_cast<std::uint8_t*>(units.data())) != etw::kErrorSuccess) {
    return std::nullopt;
  }
  const auto end = units.find(u'\0');
  if (end != std::u16string::npos) units.resize(end);
  return common::utf16_to_utf8_lossy(units);
}

std::uint64_t now_unix_ms(const common::Clock& clock) {
  const std::int64_t ms = clock.wall_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// ---- the two event handlers ------------------------------------------------------

void account_udp_event(const EtwHostTables& t, const etw::EventRecord* record) {
  const char16_t* address_name = nullptr;
  const char16_t* port_name = nullptr;
  switch (record->EventHeader.EventDescriptor.Id) {
    case etw::kKernelUdpSentV4Id:
    case etw::kKernelUdpSentV6Id:
      address_name = u"saddr";
      port_name = u"sport";
      break;
    case etw::kKernelUdpReceivedV4Id:
    case etw::kKernelUdpReceivedV6Id:
      address_name = u"daddr";
      port_name = u"dport";
      break;
    default: return;
  }
  const auto size = read_scalar<std::uint32_t>(record, u"size");
  if (!size) return;
  std::uint8_t raw[16];
  std::uint32_t raw_size = 0;
  if (!read_property_bytes(record, address_name, raw, sizeof raw, raw_size)) return;
  UdpEndpoint endpoint;
  if (raw_size == 4) {
    endpoint.address = config::IpAddress::v4(raw[0], raw[1], raw[2], raw[3]);
  } else if (raw_size == 16) {
    std::array<std::uint8_t, 16> octets;
    std::memcpy(octets.data(), raw, 16);
    endpoint.address = config::IpAddress::v6(octets);
  } else {
    return;
  }
  const auto port = read_scalar<std::uint16_t>(record, port_name);
  if (!port) return;
  endpoint.port = ntohs(*port);

  t.udp_events->fetch_add(1, std::memory_order_relaxed);
  auto table = t.udp->lock();
  if (table.poisoned()) return;
  table->add(endpoint, *size);
}

void record_process_event(const EtwHostTables& t, const etw::EventRecord* record) {
  const std::uint16_t id = record->EventHeader.EventDescriptor.Id;
  if (id != etw::kKernelProcessStartId && id != etw::kKernelProcessStopId) return;
  const auto pid = read_scalar<std::uint32_t>(record, u"ProcessID");
  if (!pid) return;
  auto name = read_text(record, u"ImageName");
  std::optional<std::string> path;
  if (name) path = nt_path_to_dos_path(*t.devices, *name);
  const std::uint64_t now = now_unix_ms(*t.clock);

  if (id == etw::kKernelProcessStartId) {
    if (!path) return;
    const std::uint32_t parent = read_scalar<std::uint32_t>(record, u"ParentProcessID").value_or(0);
    auto cache = t.processes->lock();
    if (cache.poisoned()) return;
    // A reused pid replaces its entry in place and needs no room; asking for
    // room at the capacity could refuse it and leave the old process's path
    // answering for the new one.
    if (!cache->entries.contains(*pid) && !process_cache_make_room(*cache, now)) return;
    process_cache_insert(*cache, *pid, ProcessNameEntry{ProcessNameEntry::State::Running, 0, std::move(*path), parent});
    return;
  }

  auto cache = t.processes->lock();
  if (cache.poisoned()) return;
  if (auto it = cache->entries.find(*pid); it != cache->entries.end()) {
    it->second.state = ProcessNameEntry::State::Exited;
    it->second.exited_at_ms = now;
    return;
  }
  if (!path || !process_cache_make_room(*cache, now)) return;
  process_cache_insert(*cache, *pid, ProcessNameEntry{ProcessNameEntry::State::Exited, now, std::move(*path), 0});
}

std::atomic<std::uint64_t>& udp_events_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

std::atomic<bool>& live_flag() {
  static std::atomic<bool> live{false};
  return live;
}

std::atomic<bool>& started_flag() {
  static std::atomic<bool> started{false};
  return started;
}

const EtwHostTables& process_tables() {
  static const EtwHostTables tables{&udp_endpoint_bytes(), &udp_events_counter(), &process_name_cache(),
                                    common::system_clock().get(), &dos_device_map()};
  return tables;
}

const EtwHostTables& tables_of(const etw::EventRecord* record) {
  if (record->UserContext != nullptr) return *static_cast<const EtwHostTables*>(record->UserContext);
  return process_tables();
}

// ---- the session ---------------------------------------------------------------

std::string_view windows_error_name(etw::Status status) {
  switch (status) {
    case etw::kErrorAccessDenied: return "ERROR_ACCESS_DENIED";
    case etw::kErrorInvalidHandle: return "ERROR_INVALID_HANDLE";
    case etw::kErrorBadLength: return "ERROR_BAD_LENGTH";
    case etw::kErrorNotSupported: return "ERROR_NOT_SUPPORTED";
    case etw::kErrorInvalidParameter: return "ERROR_INVALID_PARAMETER";
    case etw::kErrorAlreadyExists: return "ERROR_ALREADY_EXISTS";
    case etw::kErrorFilenameTooLong: return "ERROR_FILENAME_EXCED_RANGE";
    case etw::kErrorNoSystemResources: return "ERROR_NO_SYSTEM_RESOURCES";
    case etw::kErrorWmiInstanceNotFound: return "ERROR_WMI_INSTANCE_NOT_FOUND";
    default: return "unknown";
  }
}

common::Error windows_error(std::string_view call, etw::Status status) {
  return common::Error(fmt::format("{} failed: Windows error {} ({})", call, status, windows_error_name(status)));
}

void stop_session_by_name(const char16_t* name) {
  etw::SessionPropertiesBlock block;
  (void)etw::control_trace(0, name, block.get(), etw::kEventTraceControlStop);
}

class KernelSession {
 public:
  static common::Result<std::unique_ptr<KernelSession>> start() {
    auto s = std::unique_ptr<KernelSession>(new KernelSession);
    etw::SessionPropertiesBlock block;
    if (const auto status = etw::start_trace(&s->session_, kEtwHostSessionName, block.get());
        status != etw::kErrorSuccess) {
      s->session_ = 0;
      return std::unexpected(windows_error("StartTraceW", status));
    }
    struct Provider {
      const etw::Guid& guid;
      std::uint64_t match_any;
      std::string_view name;
    };
    const Provider providers[] = {
        {etw::kKernelNetworkProvider, 0, "Kernel-Network"},
        {etw::kKernelProcessProvider, etw::kKernelProcessKeywordProcess, "Kernel-Process"},
    };
    for (const Provider& p : providers) {
      const auto status = etw::enable_trace_ex2(s->session_, p.guid, etw::kEventControlCodeEnableProvider,
                                                kEtwHostProviderLevel, p.match_any, 0, 0, nullptr);
      if (status != etw::kErrorSuccess)
        return std::unexpected(windows_error(fmt::format("EnableTraceEx2 ({})", p.name), status));
    }
    etw::EventTraceLogfile logfile{};
    logfile.LoggerName = kEtwHostSessionName;
    logfile.ProcessTraceMode = etw::kProcessTraceModeRealTime | etw::kProcessTraceModeEventRecord;
    logfile.EventRecordCallback = [](etw::EventRecord* record) { on_etw_host_event(record); };
    s->consumer_ = etw::open_trace(&logfile);
    if (s->consumer_ == etw::kInvalidProcessTraceHandle)
      return std::unexpected(windows_error("OpenTraceW", etw::kErrorInvalidHandle));
    try {
      const etw::TraceHandle consumer = s->consumer_;
      s->thread_ = std::thread([consumer] { (void)etw::process_trace(&consumer, 1, nullptr, nullptr); });
    } catch (const std::system_error& e) {
      return common::fail(fmt::format("cannot start the event-processing thread: {}", e.what()));
    }
    return s;
  }

  KernelSession(const KernelSession&) = delete;
  KernelSession& operator=(const KernelSession&) = delete;
  // Whatever was set up is taken down: a half-made session is not left running.
  ~KernelSession() {
    if (session_ != 0) {
      etw::SessionPropertiesBlock block;
      (void)etw::control_trace(session_, nullptr, block.get(), etw::kEventTraceControlStop);
    }
    if (consumer_ != etw::kInvalidProcessTraceHandle) (void)etw::close_trace(consumer_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  KernelSession() = default;
  etw::TraceHandle session_ = 0;
  etw::TraceHandle consumer_ = etw::kInvalidProcessTraceHandle;
  std::thread thread_;
};

// The slot that keeps the running session alive. Never destroyed: the
// session runs until the process ends.
using SessionSlot = common::PoisonMutex<std::unique_ptr<KernelSession>>;

SessionSlot& session_slot() {
  static auto* slot = new SessionSlot;
  return *slot;
}

std::string_view start_failure_hint(std::string_view error) {
  const auto has = [&](std::string_view s) { return error.find(s) != std::string_view::npos; };
  if (has("183") || has("ALREADY_EXISTS")) return " (stale session present — check prior sweep)";
  if (has("1450") || has("NO_SYSTEM_RESOURCES"))
    return " (ETW session pool full — run `tracelog -l` as admin to audit open sessions)";
  return "";
}

}  // namespace

// ---- tables -------------------------------------------------------------------

std::size_t UdpEndpointHash::operator()(const UdpEndpoint& e) const noexcept {
  return core::IpAddressHash{}(e.address) ^ (std::size_t{e.port} * 0x9E37'79B9'7F4A'7C15ull);
}

UdpEndpointBytes::UdpEndpointBytes(std::size_t capacity) : capacity_(capacity) { counts_.reserve(capacity); }

bool UdpEndpointBytes::add(const UdpEndpoint& endpoint, std::uint64_t size) {
  if (auto it = counts_.find(endpoint); it != counts_.end()) {
    const std::uint64_t room = UINT64_MAX - it->second;
    it->second = size > room ? UINT64_MAX : it->second + size;
    return true;
  }
  if (counts_.size() >= capacity_) return false;
  counts_.emplace(endpoint, size);
  return true;
}

std::optional<std::uint64_t> UdpEndpointBytes::lookup(const UdpEndpoint& endpoint) const {
  auto it = counts_.find(endpoint);
  if (it == counts_.end()) return std::nullopt;
  return it->second;
}

UdpEndpointBytesLock& udp_endpoint_bytes() {
  static UdpEndpointBytesLock table{UdpEndpointBytes(kUdpEndpointCapacity)};
  return table;
}

std::uint64_t udp_events_total() { return udp_events_counter().load(std::memory_order_relaxed); }

bool etw_host_live() { return live_flag().load(std::memory_order_acquire); }

std::optional<std::uint64_t> lookup_udp_endpoint_bytes(const config::IpAddress& address, std::uint16_t port) {
  auto table = udp_endpoint_bytes().lock();
  if (table.poisoned()) return std::nullopt;
  return table->lookup(UdpEndpoint{address, port});
}

// ---- path translation ------------------------------------------------------------

DosDeviceMap build_dos_device_map(const std::function<std::optional<std::string>(char letter)>& query) {
  DosDeviceMap map;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    auto device = query(letter);
    if (device && !device->empty()) map.push_back(DosDevice{std::move(*device), std::string{letter, ':'}});
  }
  return map;
}

const DosDeviceMap& dos_device_map() {
  static const DosDeviceMap map = build_dos_device_map(os::query_dos_device);
  return map;
}

std::string nt_path_to_dos_path(const DosDeviceMap& devices, std::string_view path) {
  for (const DosDevice& d : devices) {
    const std::size_t n = d.device.size();
    if (path.size() > n && path[n] == '\\' && common::eq_ignore_case(path.substr(0, n), d.device))
      return d.drive + std::string(path.substr(n));
  }
  return std::string(path);
}

std::string nt_path_to_dos_path(std::string_view path) { return nt_path_to_dos_path(dos_device_map(), path); }

// ---- callbacks ----------------------------------------------------------------------

void on_kernel_network_event(etw::EventRecord* record) noexcept {
  if (record == nullptr) return;
  try {
    account_udp_event(tables_of(record), record);
  } catch (...) {
    // One event lost (out of memory); the consumer thread goes on.
  }
}

void on_kernel_process_event(etw::EventRecord* record) noexcept {
  if (record == nullptr) return;
  try {
    record_process_event(tables_of(record), record);
  } catch (...) {
  }
}

void on_etw_host_event(etw::EventRecord* record) noexcept {
  if (record == nullptr) return;
  const etw::Guid& provider = record->EventHeader.ProviderId;
  if (provider == etw::kKernelNetworkProvider)
    on_kernel_network_event(record);
  else if (provider == etw::kKernelProcessProvider)
    on_kernel_process_event(record);
}

// ---- start ---------------------------------------------------------------------------

void start_etw_host() {
  if (started_flag().exchange(true)) return;
  if (!os::is_elevated()) {
    LOG_WARN(kEtwHostLogTarget, "not elevated — UDP bytes stay n/a, short-lived PID attribution off (honest)");
    return;
  }
  stop_session_by_name(kEtwHostSessionName);
  stop_session_by_name(kLegacyUdpSessionName);

  auto session = KernelSession::start();
  if (!session) {
    const std::string text = session.error().full_text();
    LOG_WARN(kEtwHostLogTarget, "session start failed ({}){} — UDP bytes stay n/a, PID attribution stays OS-only",
             text, start_failure_hint(text));
    return;
  }
  std::unique_ptr<KernelSession> previous;
  {
    auto slot = session_slot().lock();
    previous = std::exchange(*slot, std::move(*session));
  }
  previous.reset();  // stopped outside the slot's lock
  live_flag().store(true, std::memory_order_release);
  LOG_INFO(kEtwHostLogTarget,
           "Kernel-Network + Kernel-Process session live — real UDP byte accounting + short-lived PID attribution on");
}

void reset_etw_host_for_testing() {
  std::unique_ptr<KernelSession> running;
  {
    running = std::move(*session_slot().lock());
  }
  running.reset();
  live_flag().store(false, std::memory_order_release);
  started_flag().store(false, std::memory_order_release);
}

}  // namespace quarnel::bridge
