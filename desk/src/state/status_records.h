// The desktop's status records and their JSON forms.
//
// The desktop reports its state to the user interface, the read-only control
// pipe and the local API through these small records. Each is declared once
// (common/typed_read.h) and written from that declaration: keys in declared
// order for the user interface, in ascending byte order for the control
// pipe's and the local API's replies (state/sorted_json.h), which embed or
// extend EngineStatus, EngineStats and IntelStats. Which optional fields are
// left out and which are written as null is fixed per record and is the same
// in every form.
//
// The member initialisers are the records' initial values when the shared
// state is created, so a record that nothing has filled yet reports them.
// The records are filled elsewhere (data sources, monitors, the indicator
// refresh); the writers keep no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"

namespace quarnel::common {
template <typename T>
class RecordSpec;
template <typename T>
struct Tag;
}  // namespace quarnel::common

namespace quarnel::state {

// Liveness of the engine connection.
struct EngineStatus {
  bool engine_running = true;
  std::uint32_t rules_count = 3;  // the three seed rules
  bool pipe_connected = false;
  // "pipe", "engine", "observe", "conntrack", "secure-dns" or "stopped":
  // always one of the constant texts of data_source_name.
  std::string_view data_source = "pipe";
  std::uint64_t last_heartbeat_ms = 0;
  std::uint64_t pipe_dropped = 0;
  std::uint64_t pipe_frames = 0;

  bool operator==(const EngineStatus&) const = default;
};

// The constant text for a data-source name ("pipe", "engine", "observe",
// "conntrack", "secure-dns", "stopped"), or none for any other text.
std::optional<std::string_view> data_source_name(std::string_view name);

// The engine's counters. packets_total, blocked_total and allowed_total stop
// at their largest value (saturating_add).
struct EngineStats {
  std::uint64_t packets_total = 0;
  std::uint32_t flows_active = 0;
  std::uint32_t blocklist_entries = 0;
  std::uint64_t blocked_total = 0;
  std::uint64_t allowed_total = 0;
  bool dns_proxy_ok = false;
  std::optional<std::uint32_t> log_buffer_len = 0;
  std::optional<std::uint32_t> log_buffer_cap = 50'000;
  std::optional<std::string> capture_mode;  // "windivert-enforce", "windivert-sniff", "monitor-only", "bypassed"
  std::optional<bool> deep_inspection_degraded;

  bool operator==(const EngineStats&) const = default;
};

// Adds one to a counter that stops at its largest value.
inline void saturating_increment(std::uint64_t& counter) {
  if (counter != UINT64_MAX) ++counter;
}
// A length held in a 32-bit field: saturated at 4294967295.
std::uint32_t saturate_u32(std::uint64_t value);

// The indicator-registry summary; ShellState holds the two values directly.
struct IntelStats {
  std::uint64_t last_updated = 0;  // Unix ms of the last refresh
  std::uint32_t entry_count = 0;

  bool operator==(const IntelStats&) const = default;
};

struct EtwStatus {
  bool active = false;
  std::uint64_t dns_events_total = 0;
  std::uint64_t last_event_ms = 0;
  std::optional<std::string> last_error;  // null when none
  bool udp_kernel_net_pending = false;
  std::uint64_t udp_events_total = 0;

  bool operator==(const EtwStatus&) const = default;
};

enum class CoexistenceMode : std::uint8_t { standalone = 0, observe_alongside = 1, cooperative = 2 };
// "standalone", "observe-alongside", "cooperative".
std::string_view coexistence_mode_name(CoexistenceMode mode);

struct DetectedFirewall {
  std::string name;
  std::string process_hint;
  std::optional<std::string> api_endpoint;  // null when none
  std::uint64_t detected_at_ms = 0;
  bool quarnel_overrides = false;

  bool operator==(const DetectedFirewall&) const = default;
};

struct WindowsFirewallState {
  std::vector<std::string> enabled_profiles;
  bool any_enabled = false;
  std::string arbitration;

  bool operator==(const WindowsFirewallState&) const = default;
};

struct CoexistenceStatus {
  CoexistenceMode mode = CoexistenceMode::standalone;
  std::vector<DetectedFirewall> detected;
  std::uint64_t last_checked_ms = 0;
  std::string advised_action;
  std::optional<WindowsFirewallState> windows_firewall;  // null when none

  bool operator==(const CoexistenceStatus&) const = default;
};

struct ZephranBridgeStatus {
  bool connected = false;
  std::uint64_t last_check_ms = 0;
  std::optional<std::string> last_error;  // null when none
  std::uint32_t consecutive_failures = 0;
  bool poller_active = false;
  bool decision_subscription_pending = false;

  bool operator==(const ZephranBridgeStatus&) const = default;
};

inline constexpr std::uint32_t kIocAutoBlockCap = 256;

struct IocAutoBlockStatus {
  bool enabled = false;
  std::uint32_t blocked_count = 0;
  std::uint32_t cap = kIocAutoBlockCap;
  bool enforcement_active = true;

  bool operator==(const IocAutoBlockStatus&) const = default;
};

struct GeoInfo {
  std::string country;
  std::string country_code;
  std::string city;
  std::uint32_t asn = 0;
  std::string asn_org;
  double lat = 0;  // null when not finite
  double lon = 0;
  std::string_view source = "fallback";  // "mmdb" or "fallback"

  bool operator==(const GeoInfo&) const = default;
};

struct LogTailEntry {
  std::uint64_t ts_ms = 0;
  std::string level;
  std::string target;
  std::string message;

  bool operator==(const LogTailEntry&) const = default;
};

struct BlocklistCategory {
  std::string id;
  std::string label;
  bool enabled = false;
  std::uint32_t domain_count = 0;
  std::int64_t last_refresh_ms = 0;

  bool operator==(const BlocklistCategory&) const = default;
};

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::string name;

  bool operator==(const ProcessEntry&) const = default;
};

// The process-lineage answer.
struct ProcessLineage {
  std::optional<ProcessEntry> target;  // null when none
  std::optional<ProcessEntry> parent;
  std::vector<ProcessEntry> children;
  std::vector<ProcessEntry> siblings;
};

// The blocklist-sources answer.
struct BlocklistSourcesAnswer {
  bool enabled = false;
  std::string primary_url;
  std::vector<std::string> extra_urls;
  std::int64_t last_refresh_ms = 0;
  std::uint32_t entry_count = 0;
  std::vector<BlocklistCategory> categories;
};

// The declarations of the records that replies embed or extend (the
// control pipe, the local API); common/typed_read.h writes them.
const common::RecordSpec<EngineStatus>& record_spec(common::Tag<EngineStatus>);
const common::RecordSpec<EngineStats>& record_spec(common::Tag<EngineStats>);
const common::RecordSpec<IntelStats>& record_spec(common::Tag<IntelStats>);

// ---- text form: compact, keys in declared order -------------------------------

void serialize_engine_status(common::JsonWriter& out, const EngineStatus& status);
void serialize_engine_stats(common::JsonWriter& out, const EngineStats& stats);
void serialize_intel_stats(common::JsonWriter& out, std::uint64_t last_updated, std::uint32_t entry_count);
void serialize_etw_status(common::JsonWriter& out, const EtwStatus& status);
void serialize_coexistence_status(common::JsonWriter& out, const CoexistenceStatus& status);
void serialize_bridge_poller_status(common::JsonWriter& out, const ZephranBridgeStatus& status);
void serialize_ioc_auto_block_status(common::JsonWriter& out, const IocAutoBlockStatus& status);
void serialize_geo_info(common::JsonWriter& out, const GeoInfo& info);
void serialize_log_tail_entries(common::JsonWriter& out, std::span<const LogTailEntry> entries);
void serialize_blocklist_categories(common::JsonWriter& out, std::span<const BlocklistCategory> categories);
void serialize_process_entry(common::JsonWriter& out, const ProcessEntry& entry);
void serialize_process_lineage(common::JsonWriter& out, const ProcessLineage& lineage);
void serialize_blocklist_sources(common::JsonWriter& out, const BlocklistSourcesAnswer& answer);

// Any of the writers above into a fresh compact text.
template <typename Fn, typename... Args>
std::string status_json_text(Fn&& write, const Args&... args) {
  common::JsonWriter out;
  write(out, args...);
  return out.take();
}

// ---- IOC auto-block answer -----------------------------------------------------

// Reads the operator's setting, then the number of auto-blocked addresses,
// each through its own reader, which takes and releases its own lock (the
// ShellState lock, then the auto-block state's), so the two are never held
// together.
IocAutoBlockStatus ioc_auto_block_status(const std::function<bool()>& read_setting,
                                         const std::function<std::uint32_t()>& read_blocked_count);

}  // namespace quarnel::state
