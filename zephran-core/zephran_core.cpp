// The seven exports of zephran-core over the ETW calls of os/etw_session.h.
//
// Each export does exactly one ETW step and passes the operating system's
// status through unchanged; the library never retries and never logs, so
// the caller decides what a failure means. The state is one zero-filled
// C allocation per caller; the event callback reads it through the
// consumer's context, so no global state exists here.
#include "zephran-core/zephran_core.h"

#include <cstdlib>
#include <cstring>

#include "os/etw_provider.h"
#include "os/etw_session.h"

namespace {

namespace etw = quarnel::os::etw;

constexpr char16_t kSessionName[] = u"ZephranDNSEventListener";
constexpr std::size_t kSessionNameUnits = sizeof(kSessionName) / sizeof(char16_t);  // with the terminator
constexpr std::size_t kPropertiesBytes = sizeof(etw::EventTraceProperties) + kSessionNameUnits * sizeof(char16_t);
static_assert(kPropertiesBytes == 168);

// The library's own session GUID, the same in every properties block.
constexpr etw::Guid kSessionGuid{0x5A3C2B1E, 0x6F4D, 0x4E8A, {0x9B, 0x71, 0x2C, 0x0D, 0x7E, 0x5F, 0x9A, 0x13}};
constexpr std::uint32_t kClockQueryPerformanceCounter = 1;

constexpr char16_t kQueryName[] = u"QueryName";
constexpr char16_t kQueryResults[] = u"QueryResults";

struct EtwSessionState {
  etw::TraceHandle session_handle;
  etw::EventTraceProperties* properties;
  etw::TraceHandle consumer_handle;
  EtwDnsEventCallback callback;
};

// A zero-filled block with the fields the session needs; the name itself is
// written by start_trace at LoggerNameOffset.
etw::EventTraceProperties* new_properties(std::uint32_t log_file_mode) {
  auto* p = static_cast<etw::EventTraceProperties*>(std::calloc(1, kPropertiesBytes));
  if (p == nullptr) return nullptr;
  p->Wnode.BufferSize = kPropertiesBytes;
  p->Wnode.Guid = kSessionGuid;
  p->Wnode.ClientContext = kClockQueryPerformanceCounter;
  p->Wnode.Flags = etw::kWnodeFlagTracedGuid;
  p->LogFileMode = log_file_mode;
  p->LogFileNameOffset = 0;
  p->LoggerNameOffset = sizeof(etw::EventTraceProperties);
  return p;
}

// Fetches one property into an exactly sized heap buffer; null when the
// event lacks it or it cannot be read. A text that does not end in a zero
// unit is refused too, so the callback can rely on the terminator.
zp_char16* fetch_text(etw::EventRecord* record, const char16_t* name) {
  etw::PropertyDataDescriptor desc{};
  desc.PropertyName = name;
  desc.ArrayIndex = 0;
  std::uint32_t size = 0;
  if (etw::tdh_get_property_size(record, 0, nullptr, 1, &desc, &size) != etw::kErrorSuccess) return nullptr;
  if (size < sizeof(char16_t) || size % sizeof(char16_t) != 0) return nullptr;
  auto* buf = static_cast<std::uint8_t*>(std::malloc(size));
  if (buf == nullptr) return nullptr;
  if (etw::tdh_get_property(record, 0, nullptr, 1, &desc, size, buf) != etw::kErrorSuccess ||
      buf[size - 1] != 0 || buf[size - 2] != 0) {
    std::free(buf);
    return nullptr;
  }
  return reinterpret_cast<zp_char16*>(buf);
}

void etw_event_record_callback(etw::EventRecord* record) {
  if (record == nullptr) return;
  auto* state = static_cast<EtwSessionState*>(record->UserContext);
  if (state == nullptr || state->callback == nullptr) return;
  zp_char16* name = fetch_text(record, kQueryName);
  zp_char16* results = fetch_text(record, kQueryResults);
  if (name != nullptr && results != nullptr) {
    state->callback(name, record->EventHeader.ProcessId, results);
  }
  std::free(name);
  std::free(results);
}

}  // namespace

extern "C" ZP_API void* ZP_ETWCreateState(EtwDnsEventCallback callback) {
  if (callback == nullptr) return nullptr;
  etw::EventTraceProperties* props = new_properties(etw::kEventTraceRealTimeMode);
  if (props == nullptr) return nullptr;
  auto* state = static_cast<EtwSessionState*>(std::calloc(1, sizeof(EtwSessionState)));
  if (state == nullptr) {
    std::free(props);
    return nullptr;
  }
  state->properties = props;
  state->consumer_handle = etw::kInvalidProcessTraceHandle;
  state->callback = callback;
  return state;
}

extern "C" ZP_API uint32_t ZP_ETWInitializeSession(void* opaque) {
  auto* state = static_cast<EtwSessionState*>(opaque);
  if (state == nullptr) return ZP_E_NULL_STATE;
  return etw::start_trace(&state->session_handle, kSessionName, state->properties);
}

extern "C" ZP_API uint32_t ZP_ETWStartTrace(void* opaque) {
  auto* state = static_cast<EtwSessionState*>(opaque);
  if (state == nullptr) return ZP_E_NULL_STATE;
  const etw::Status enabled = etw::enable_trace_ex2(state->session_handle, etw::kDnsClientProvider,
                                                    etw::kEventControlCodeEnableProvider,
                                                    etw::kTraceLevelInformation, 0, 0, 0, nullptr);
  if (enabled != etw::kErrorSuccess) return enabled;

  etw::EventTraceLogfile logfile{};
  logfile.LoggerName = kSessionName;
  logfile.LogFileName = nullptr;
  logfile.ProcessTraceMode = etw::kProcessTraceModeEventRecord | etw::kProcessTraceModeRealTime;
  logfile.EventRecordCallback = etw_event_record_callback;
  logfile.Context = state;
  state->consumer_handle = etw::open_trace(&logfile);
  if (state->consumer_handle == etw::kInvalidProcessTraceHandle) return ZP_E_OPEN_TRACE;
  return etw::process_trace(&state->consumer_handle, 1, nullptr, nullptr);
}

extern "C" ZP_API uint32_t ZP_ETWFlushTrace(void* opaque) {
  auto* state = static_cast<EtwSessionState*>(opaque);
  if (state == nullptr) return ZP_E_NULL_STATE;
  return etw::control_trace(state->session_handle, kSessionName, state->properties, etw::kEventTraceControlFlush);
}

extern "C" ZP_API uint32_t ZP_ETWStopTrace(void* opaque) {
  auto* state = static_cast<EtwSessionState*>(opaque);
  if (state == nullptr) return ZP_E_NULL_STATE;
  return etw::control_trace(state->session_handle, kSessionName, state->properties, etw::kEventTraceControlStop);
}

extern "C" ZP_API uint32_t ZP_ETWDestroySession(void* opaque) {
  auto* state = static_cast<EtwSessionState*>(opaque);
  if (state == nullptr) return ZP_E_NULL_STATE;
  etw::Status status = etw::kErrorSuccess;
  if (state->consumer_handle != etw::kInvalidProcessTraceHandle) status = etw::close_trace(state->consumer_handle);
  std::free(state->properties);
  std::free(state);
  return status;
}

extern "C" ZP_API uint32_t ZP_ETWStopOldSession(void) {
  etw::EventTraceProperties* props = new_properties(0);
  if (props == nullptr) return ZP_E_OUT_OF_MEMORY;
  const etw::Status status = etw::control_trace(0, kSessionName, props, etw::kEventTraceControlStop);
  std::free(props);
  return status;
}
