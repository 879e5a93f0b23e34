// The Windows Filtering Platform management calls, as the engine makes them.
//
// The WFP application enforcer, its sweeps and its drop narration talk to the
// base filtering engine through a handful of management calls: open an engine
// handle (optionally a dynamic session, whose objects vanish when the handle
// closes), add the product sublayer (where "already exists" is fine), turn a
// file name into an application id, add a filter and get its 64-bit id,
// delete a filter by id, enumerate filters in batches, delete a sublayer,
// read and set the net-event collection option, and enumerate net events
// over a time window. This interface has exactly those calls; each returns
// the engine's status code (0 for success, the FWP_E_* and Win32 codes below
// otherwise) and fills its out-parameters only on success.
//
// Records are plain values rather than the engine's C structures: results
// come back by value, so there is no FwpmFreeMemory0 to call. Texts are
// UTF-8 here; the engine's UTF-16 forms are a detail of the real binding.
//
// Linux has no filtering engine of this kind, so the process-wide engine
// (`wfp_engine()`) is the in-memory simulation of os/wfp_sim.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::os {

using WfpStatus = std::uint32_t;

// Status codes the callers tell apart or write into their messages.
namespace wfp_status {
inline constexpr WfpStatus kOk = 0;
inline constexpr WfpStatus kFileNotFound = 2;         // ERROR_FILE_NOT_FOUND
inline constexpr WfpStatus kAccessDenied = 5;         // ERROR_ACCESS_DENIED
inline constexpr WfpStatus kInvalidHandle = 6;        // ERROR_INVALID_HANDLE
inline constexpr WfpStatus kInvalidParameter = 87;    // ERROR_INVALID_PARAMETER
inline constexpr WfpStatus kFilterNotFound = 0x80320003;
inline constexpr WfpStatus kLayerNotFound = 0x80320004;
inline constexpr WfpStatus kInUse = 0x80320006;
inline constexpr WfpStatus kSublayerNotFound = 0x80320007;
inline constexpr WfpStatus kAlreadyExists = 0x80320009;
inline constexpr WfpStatus kDynamicSessionInProgress = 0x8032000B;
inline constexpr WfpStatus kNetEventsDisabled = 0x80320013;
inline constexpr WfpStatus kInvalidEnumerator = 0x8032001D;
}  // namespace wfp_status

// RPC_C_AUTHN_WINNT: the authentication service every engine open names.
inline constexpr std::uint32_t kRpcAuthnWinNt = 10;

// FILETIME count (100 ns since 1601-01-01) of 1970-01-01 00:00 UTC.
inline constexpr std::uint64_t kFiletimeUnixEpoch = 116'444'736'000'000'000ULL;

// Unix nanoseconds as a FILETIME count; times before 1970 become 1970.
constexpr std::uint64_t filetime_from_unix_ns(std::int64_t unix_ns) noexcept {
  return unix_ns <= 0 ? kFiletimeUnixEpoch : kFiletimeUnixEpoch + static_cast<std::uint64_t>(unix_ns) / 100;
}

struct WfpGuid {
  std::array<std::uint8_t, 16> bytes{};  // Data1..Data3 big-endian here, as written

  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in either letter case.
  static std::optional<WfpGuid> parse(std::string_view text);
  std::string text() const;  // lower-case, with braces
  bool is_zero() const;
  bool operator==(const WfpGuid&) const = default;
};

// The four ALE layers the product filters on.
enum class WfpLayer : std::uint8_t { AleAuthConnectV4, AleAuthConnectV6, AleAuthRecvAcceptV4, AleAuthRecvAcceptV6 };
// "FWPM_LAYER_ALE_AUTH_CONNECT_V4" and so on.
std::string_view wfp_layer_name(WfpLayer layer);
bool wfp_layer_is_v6(WfpLayer layer);

enum class WfpConditionField : std::uint8_t { AleAppId, IpRemoteAddress, IpRemotePort, IpProtocol };
enum class WfpMatch : std::uint8_t { Equal, Range };

enum class WfpValueType : std::uint8_t {
  Empty,        // FWP_EMPTY
  Uint8,        // FWP_UINT8
  Uint16,       // FWP_UINT16
  Uint32,       // FWP_UINT32
  ByteBlob,     // FWP_BYTE_BLOB_TYPE
  ByteArray16,  // FWP_BYTE_ARRAY16_TYPE
  V4AddrMask,   // FWP_V4_ADDR_MASK
  V6AddrMask,   // FWP_V6_ADDR_MASK
  Range,        // FWP_RANGE_TYPE of two FWP_UINT16 ends
};

// One typed value; only the members of its type are meaningful.
struct WfpValue {
  WfpValueType type = WfpValueType::Empty;
  std::uint32_t number = 0;               // Uint8, Uint16, Uint32
  std::vector<std::uint8_t> blob;         // ByteBlob
  std::array<std::uint8_t, 16> bytes{};   // ByteArray16, V6AddrMask address
  std::uint32_t v4_addr = 0;              // V4AddrMask, host order
  std::uint32_t v4_mask = 0;              // V4AddrMask, host order
  std::uint8_t v6_prefix = 0;             // V6AddrMask
  std::uint16_t range_low = 0;            // Range
  std::uint16_t range_high = 0;           // Range

  static WfpValue of(WfpValueType type, std::uint32_t number) {
    WfpValue v;
    v.type = type;
    v.number = number;
    return v;
  }
  static WfpValue uint8(std::uint8_t v) { return of(WfpValueType::Uint8, v); }
  static WfpValue uint16(std::uint16_t v) { return of(WfpValueType::Uint16, v); }
  static WfpValue uint32(std::uint32_t v) { return of(WfpValueType::Uint32, v); }
  bool operator==(const WfpValue&) const = default;
};

struct WfpCondition {
  WfpConditionField field = WfpConditionField::AleAppId;
  WfpMatch match = WfpMatch::Equal;
  WfpValue value;
  bool operator==(const WfpCondition&) const = default;
};

enum class WfpActionType : std::uint32_t { Block = 0x1001, Permit = 0x1002 };

inline constexpr std::uint32_t kWfpFilterFlagPersistent = 0x1;    // FWPM_FILTER_FLAG_PERSISTENT
inline constexpr std::uint32_t kWfpSublayerFlagPersistent = 0x1;  // FWPM_SUBLAYER_FLAG_PERSISTENT
inline constexpr std::uint32_t kWfpSessionFlagDynamic = 0x1;      // FWPM_SESSION_FLAG_DYNAMIC

struct WfpFilterRecord {
  WfpGuid key;  // zero: the engine assigns one
  std::string display_name;
  std::uint32_t flags = 0;
  WfpLayer layer = WfpLayer::AleAuthConnectV4;
  WfpGuid sublayer_key;
  std::optional<std::uint8_t> weight;  // FWP_UINT8 weight; absent = FWP_EMPTY (engine-assigned)
  std::vector<WfpCondition> conditions;
  WfpActionType action = WfpActionType::Block;
  std::uint64_t filter_id = 0;  // set by the engine; ignored by filter_add
  bool operator==(const WfpFilterRecord&) const = default;
};

struct WfpSublayerRecord {
  WfpGuid key;
  std::string display_name;
  std::uint32_t flags = 0;
  std::uint16_t weight = 0;
  bool operator==(const WfpSublayerRecord&) const = default;
};

// FWPM_SESSION0 reduced to what is ever set: its flags.
struct WfpSessionRecord {
  std::uint32_t flags = 0;
};

using WfpHandle = std::uint64_t;

enum class WfpEngineOption : std::uint8_t { CollectNetEvents };  // FWPM_ENGINE_COLLECT_NET_EVENTS

enum class WfpNetEventType : std::uint32_t { ClassifyDrop = 3, ClassifyAllow = 6 };
enum class WfpIpVersion : std::uint8_t { V4 = 0, V6 = 1 };

// FWPM_NET_EVENT_FLAG_* bits of a net-event header.
namespace wfp_net_event_flag {
inline constexpr std::uint32_t kIpProtocolSet = 0x1;
inline constexpr std::uint32_t kLocalAddrSet = 0x2;
inline constexpr std::uint32_t kRemoteAddrSet = 0x4;
inline constexpr std::uint32_t kLocalPortSet = 0x8;
inline constexpr std::uint32_t kRemotePortSet = 0x10;
inline constexpr std::uint32_t kAppIdSet = 0x20;
inline constexpr std::uint32_t kIpVersionSet = 0x100;
}  // namespace wfp_net_event_flag

struct WfpNetEventHeader {
  std::uint64_t time = 0;  // FILETIME count
  std::uint32_t flags = 0;
  WfpIpVersion ip_version = WfpIpVersion::V4;
  std::uint8_t ip_protocol = 0;
  std::uint32_t local_v4 = 0;   // host order
  std::uint32_t remote_v4 = 0;  // host order
  std::array<std::uint8_t, 16> local_v6{};
  std::array<std::uint8_t, 16> remote_v6{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::vector<std::uint8_t> app_id;
  bool operator==(const WfpNetEventHeader&) const = default;
};

struct WfpNetEvent {
  WfpNetEventHeader header;
  WfpNetEventType type = WfpNetEventType::ClassifyDrop;
  std::uint64_t filter_id = 0;  // classify drop / allow: the deciding filter
  WfpLayer layer = WfpLayer::AleAuthConnectV4;
  bool operator==(const WfpNetEvent&) const = default;
};

// FWPM_NET_EVENT_ENUM_TEMPLATE0 without conditions: a time window.
struct WfpNetEventTemplate {
  std::uint64_t start_time = 0;  // FILETIME, inclusive
  std::uint64_t end_time = 0;    // FILETIME, inclusive
};

class WfpEngine {
 public:
  virtual ~WfpEngine() = default;

  // FwpmEngineOpen0 with no server name, RPC_C_AUTHN_WINNT and no identity.
  virtual WfpStatus engine_open(const WfpSessionRecord& session, WfpHandle& engine) = 0;
  // FwpmEngineClose0; a dynamic session's objects are deleted.
  virtual WfpStatus engine_close(WfpHandle engine) = 0;
  // FwpmEngineGetOption0: `value` is absent when the engine returns none.
  virtual WfpStatus engine_get_option(WfpHandle engine, WfpEngineOption option, std::optional<WfpValue>& value) = 0;
  // FwpmEngineSetOption0.
  virtual WfpStatus engine_set_option(WfpHandle engine, WfpEngineOption option, const WfpValue& value) = 0;
  // FwpmSubLayerAdd0 (no security descriptor): kAlreadyExists for a known key.
  virtual WfpStatus sublayer_add(WfpHandle engine, const WfpSublayerRecord& sublayer) = 0;
  // FwpmSubLayerDeleteByKey0.
  virtual WfpStatus sublayer_delete_by_key(WfpHandle engine, const WfpGuid& key) = 0;
  // FwpmGetAppIdFromFileName0: the application id blob of an executable.
  virtual WfpStatus get_app_id_from_file_name(std::string_view path, std::optional<std::vector<std::uint8_t>>& blob) = 0;
  // FwpmFilterAdd0 (no security descriptor).
  virtual WfpStatus filter_add(WfpHandle engine, const WfpFilterRecord& filter, std::uint64_t& id) = 0;
  // FwpmFilterDeleteById0.
  virtual WfpStatus filter_delete_by_id(WfpHandle engine, std::uint64_t id) = 0;
  // FwpmFilterCreateEnumHandle0 without a template (every filter).
  virtual WfpStatus filter_create_enum_handle(WfpHandle engine, WfpHandle& enumeration) = 0;
  // FwpmFilterEnum0: at most `requested` filters, continuing where the last call stopped.
  virtual WfpStatus filter_enum(WfpHandle engine, WfpHandle enumeration, std::uint32_t requested,
                                std::vector<WfpFilterRecord>& filters) = 0;
  virtual WfpStatus filter_destroy_enum_handle(WfpHandle engine, WfpHandle enumeration) = 0;
  // FwpmNetEventCreateEnumHandle0: kNetEventsDisabled while collection is off.
  virtual WfpStatus net_event_create_enum_handle(WfpHandle engine, const WfpNetEventTemplate& window,
                                                 WfpHandle& enumeration) = 0;
  // FwpmNetEventEnum0: at most `requested` events of the window, oldest first.
  virtual WfpStatus net_event_enum(WfpHandle engine, WfpHandle enumeration, std::uint32_t requested,
                                   std::vector<WfpNetEvent>& events) = 0;
  virtual WfpStatus net_event_destroy_enum_handle(WfpHandle engine, WfpHandle enumeration) = 0;
};

// The process-wide filtering engine: on Linux, one SimulatedWfpEngine.
std::shared_ptr<WfpEngine> wfp_engine();

}  // namespace quarnel::os
