// Event Tracing for Windows, as far as a real-time DNS-event session needs it,
// simulated over the files and datagrams of os/etw_wire.h.
//
// The calls keep ETW's contract: a named session is machine-wide (any
// process can stop it by name, it outlives the process that started it, and
// only one session of a name runs at a time); providers are enabled on the
// session with a level and keyword filters; a real-time consumer opened on
// the session receives each event through its event-record callback on the
// thread blocked in process_trace, which returns once the session is
// stopped or the consumer is closed. Status codes are the Win32 ones the
// callers test for. Consumers of one process are found through a small
// handle table of this module; sessions live only in the ETW directory,
// which must be a directory of ours (or root's) that no other user can
// write, else starting and consuming are refused with access denied.
//
// Limits of the simulation: only real-time sessions (no log files); one
// consumer per session and one handle per process_trace call; the event
// properties are self-describing in the datagram, so the simulated TDH
// needs no manifest. Events are filtered by the publisher against the
// session record (os/etw_provider.h), as a provider checks whether it is
// enabled before it writes.
//
// A consumer of a session that enables the kernel's process provider also
// receives the machine's real process starts and exits when the program
// runs as root: open_trace subscribes it to the kernel's process connector
// (os/proc_connector.h), and process_trace turns each start or exit queued
// there since into the provider's event, beside the session's datagrams.
// Without root only published events arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "os/etw_wire.h"

namespace quarnel::os::etw {

using Status = std::uint32_t;
using TraceHandle = std::uint64_t;

inline constexpr Status kErrorSuccess = 0;
inline constexpr Status kErrorAccessDenied = 5;
inline constexpr Status kErrorInvalidHandle = 6;
inline constexpr Status kErrorInvalidData = 13;
inline constexpr Status kErrorBadLength = 24;
inline constexpr Status kErrorNotSupported = 50;
inline constexpr Status kErrorInvalidParameter = 87;
inline constexpr Status kErrorInsufficientBuffer = 122;
inline constexpr Status kErrorAlreadyExists = 183;
inline constexpr Status kErrorFilenameTooLong = 206;
inline constexpr Status kErrorNotFound = 1168;
inline constexpr Status kErrorNoSystemResources = 1450;
inline constexpr Status kErrorWmiInstanceNotFound = 4201;

inline constexpr TraceHandle kInvalidProcessTraceHandle = ~TraceHandle{0};

inline constexpr std::uint32_t kWnodeFlagTracedGuid = 0x0002'0000;
inline constexpr std::uint32_t kEventTraceRealTimeMode = 0x0000'0100;
inline constexpr std::uint32_t kEventTraceControlQuery = 0;
inline constexpr std::uint32_t kEventTraceControlStop = 1;
inline constexpr std::uint32_t kEventTraceControlFlush = 3;
inline constexpr std::uint32_t kEventControlCodeDisableProvider = 0;
inline constexpr std::uint32_t kEventControlCodeEnableProvider = 1;
inline constexpr std::uint32_t kEventControlCodeCaptureState = 2;
inline constexpr std::uint8_t kTraceLevelInformation = 4;
inline constexpr std::uint32_t kProcessTraceModeRealTime = 0x0000'0100;
inline constexpr std::uint32_t kProcessTraceModeEventRecord = 0x1000'0000;

// The header of a session properties block. Callers allocate it followed by
// room for the session name (UTF-16, zero-terminated) and give the whole
// size in Wnode.BufferSize; start_trace writes the name at LoggerNameOffset
// and every control call writes the session's settings back into the block.
struct WnodeHeader {
  std::uint32_t BufferSize;
  std::uint32_t ProviderId;
  std::uint64_t HistoricalContext;
  std::int64_t TimeStamp;
  etw::Guid Guid;
  std::uint32_t ClientContext;
  std::uint32_t Flags;
};

struct EventTraceProperties {
  WnodeHeader Wnode;
  std::uint32_t BufferSize;
  std::uint32_t MinimumBuffers;
  std::uint32_t MaximumBuffers;
  std::uint32_t MaximumFileSize;
  std::uint32_t LogFileMode;
  std::uint32_t FlushTimer;
  std::uint32_t EnableFlags;
  std::int32_t AgeLimit;
  std::uint32_t NumberOfBuffers;
  std::uint32_t FreeBuffers;
  std::uint32_t EventsLost;
  std::uint32_t BuffersWritten;
  std::uint32_t LogBuffersLost;
  std::uint32_t RealTimeBuffersLost;
  std::uint64_t LoggerThreadId;
  std::uint32_t LogFileNameOffset;
  std::uint32_t LoggerNameOffset;
};
static_assert(sizeof(EventTraceProperties) == 120);

struct EventHeader {
  std::uint16_t Size;
  std::uint16_t HeaderType;
  std::uint16_t Flags;
  std::uint16_t EventProperty;
  std::uint32_t ThreadId;
  std::uint32_t ProcessId;
  std::int64_t TimeStamp;
  Guid ProviderId;
  etw::EventDescriptor EventDescriptor;
};

// One delivered event. UserData points at the event's property area, valid
// only during the callback; read it through tdh_get_property*.
struct EventRecord {
  etw::EventHeader EventHeader;
  std::uint16_t UserDataLength;
  const void* UserData;
  void* UserContext;  // the Context of the consumer's EventTraceLogfile
};

using EventRecordCallback = void (*)(EventRecord* record);

struct EventTraceLogfile {
  const char16_t* LogFileName;  // must be null: only real-time sessions
  const char16_t* LoggerName;
  std::uint32_t ProcessTraceMode;
  etw::EventRecordCallback EventRecordCallback;
  void* Context;
};

struct PropertyDataDescriptor {
  const char16_t* PropertyName;
  std::uint32_t ArrayIndex;  // properties of the simulation are scalars: ignored
  std::uint32_t Reserved;
};

// A properties block for a real-time session, with room for the longest
// session name: what every controller call here is given.
struct SessionPropertiesBlock {
  alignas(8) std::uint8_t bytes[sizeof(EventTraceProperties) + (kMaxSessionNameUnits + 1) * sizeof(char16_t)]{};

  SessionPropertiesBlock() {
    auto* p = get();
    p->Wnode.BufferSize = sizeof bytes;
    p->Wnode.Flags = kWnodeFlagTracedGuid;
    p->LogFileMode = kEventTraceRealTimeMode;
    p->LoggerNameOffset = sizeof(EventTraceProperties);
  }
  EventTraceProperties* get() { return reinterpret_cast<EventTraceProperties*>(bytes); }
};

// Controller side.
Status start_trace(TraceHandle* session_handle, const char16_t* session_name, EventTraceProperties* properties);
// Finds the session by handle when the handle is non-zero, else by name.
Status control_trace(TraceHandle session_handle, const char16_t* session_name, EventTraceProperties* properties,
                     std::uint32_t control_code);
Status enable_trace_ex2(TraceHandle session_handle, const Guid& provider, std::uint32_t control_code,
                        std::uint8_t level, std::uint64_t match_any_keyword, std::uint64_t match_all_keyword,
                        std::uint32_t timeout_ms, const void* enable_parameters);

// Consumer side. open_trace returns kInvalidProcessTraceHandle on failure.
TraceHandle open_trace(EventTraceLogfile* logfile);
Status process_trace(const TraceHandle* handles, std::uint32_t handle_count, const void* start_time,
                     const void* end_time);
Status close_trace(TraceHandle consumer_handle);

// Simulated TDH: the size of a property's value in bytes (for a UTF-16
// string, up to and including its first zero unit) and the value itself.
// The context arguments of TDH are taken and must be empty.
Status tdh_get_property_size(const EventRecord* record, std::uint32_t context_count, const void* context,
                             std::uint32_t descriptor_count, const PropertyDataDescriptor* descriptors,
                             std::uint32_t* property_size);
Status tdh_get_property(const EventRecord* record, std::uint32_t context_count, const void* context,
                        std::uint32_t descriptor_count, const PropertyDataDescriptor* descriptors,
                        std::uint32_t buffer_size, std::uint8_t* buffer);

// For tests and the demo mode: whether a consumer is attached to the named
// session right now (its socket accepts datagrams).
bool consumer_attached(const char16_t* session_name);

// For tests and the demo mode: the next start_trace of this session name in
// this process fails with `status` (for example kErrorAlreadyExists or
// kErrorNoSystemResources) and creates nothing. Once only.
void inject_start_trace_failure(std::u16string_view session_name, Status status);

// An event record made in memory from a message, as a consumer's callback
// receives it, for driving event callbacks directly (tests, benchmarks).
// The record points into this object: keep it alive while the record is used.
class LocalEventRecord {
 public:
  // Nothing when the message cannot be encoded.
  static std::optional<LocalEventRecord> make(const EventMessage& event, void* user_context = nullptr);

  LocalEventRecord(LocalEventRecord&&) noexcept;
  LocalEventRecord& operator=(LocalEventRecord&&) = delete;
  LocalEventRecord(const LocalEventRecord&) = delete;
  LocalEventRecord& operator=(const LocalEventRecord&) = delete;

  EventRecord* get() { return &record_; }

 private:
  LocalEventRecord() = default;
  std::vector<std::uint8_t> bytes_;
  EventRecord record_{};
};

}  // namespace quarnel::os::etw
