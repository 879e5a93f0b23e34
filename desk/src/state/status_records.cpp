#include "state/status_records.h"

#include <array>
#include <limits>

#include "common/typed_read.h"

namespace quarnel::state {

// The records' declarations: one field list per record gives the key order
// of the written text (and reads the same text back).
namespace {

using common::JsonWriter;
using common::RecordSpec;
using common::Tag;

// A text member that holds one of a fixed set of constant texts.
template <std::optional<std::string_view> (*Lookup)(std::string_view)>
struct ConstantTextCodec {
  using value_type = std::string_view;
  static common::ReadStatus read(common::ValueSource& s, std::string_view& out) {
    std::string text;
    if (auto st = common::read_string_value(s, text); !st) return st;
    auto found = Lookup(text);
    if (!found) return common::read_fail(s.error(common::invalid_value_message(common::describe_string(text), "a known name")));
    out = *found;
    return {};
  }
  static void write(JsonWriter& out, std::string_view value) { out.string(value); }
};

std::optional<std::string_view> geo_source_name(std::string_view name) {
  if (name == "mmdb") return std::string_view("mmdb");
  if (name == "fallback") return std::string_view("fallback");
  return std::nullopt;
}

}  // namespace

const common::EnumSpec<CoexistenceMode>& enum_spec(Tag<CoexistenceMode>) {
  static const common::EnumSpec<CoexistenceMode> spec{{"standalone", CoexistenceMode::standalone},
                                                      {"observe-alongside", CoexistenceMode::observe_alongside},
                                                      {"cooperative", CoexistenceMode::cooperative}};
  return spec;
}

const RecordSpec<EngineStatus>& record_spec(Tag<EngineStatus>) {
  using S = EngineStatus;
  static const auto spec = RecordSpec<S>("EngineStatus")
                               .field("engine_running", &S::engine_running)
                               .field("rules_count", &S::rules_count)
                               .field("pipe_connected", &S::pipe_connected)
                               .field<ConstantTextCodec<data_source_name>>("data_source", &S::data_source)
                               .field("last_heartbeat_ms", &S::last_heartbeat_ms)
                               .field("pipe_dropped", &S::pipe_dropped)
                               .field("pipe_frames", &S::pipe_frames);
  return spec;
}

const RecordSpec<EngineStats>& record_spec(Tag<EngineStats>) {
  using S = EngineStats;
  // Optional fields without a value are left out entirely.
  static const auto spec = RecordSpec<S>("EngineStats")
                               .field("packets_total", &S::packets_total)
                               .field("flows_active", &S::flows_active)
                               .field("blocklist_entries", &S::blocklist_entries)
                               .field("blocked_total", &S::blocked_total)
                               .field("allowed_total", &S::allowed_total)
                               .field("dns_proxy_ok", &S::dns_proxy_ok)
                               .field("log_buffer_len", &S::log_buffer_len)
                               .omit_when_unset()
                               .field("log_buffer_cap", &S::log_buffer_cap)
                               .omit_when_unset()
                               .field("capture_mode", &S::capture_mode)
                               .omit_when_unset()
                               .field("deep_inspection_degraded", &S::deep_inspection_degraded)
                               .omit_when_unset();
  return spec;
}

const RecordSpec<IntelStats>& record_spec(Tag<IntelStats>) {
  static const auto spec = RecordSpec<IntelStats>("IntelStats")
                               .field("entry_count", &IntelStats::entry_count)
                               .field("last_updated", &IntelStats::last_updated);
  return spec;
}

const RecordSpec<EtwStatus>& record_spec(Tag<EtwStatus>) {
  using S = EtwStatus;
  static const auto spec = RecordSpec<S>("EtwStatus")
                               .field("active", &S::active)
                               .field("dns_events_total", &S::dns_events_total)
                               .field("last_event_ms", &S::last_event_ms)
                               .field("last_error", &S::last_error)
                               .field("udp_kernel_net_pending", &S::udp_kernel_net_pending)
                               .field("udp_events_total", &S::udp_events_total);
  return spec;
}

const RecordSpec<DetectedFirewall>& record_spec(Tag<DetectedFirewall>) {
  using S = DetectedFirewall;
  static const auto spec = RecordSpec<S>("DetectedFirewall")
                               .field("name", &S::name)
                               .field("process_hint", &S::process_hint)
                               .field("api_endpoint", &S::api_endpoint)
                               .field("detected_at_ms", &S::detected_at_ms)
                               .field("quarnel_overrides", &S::quarnel_overrides);
  return spec;
}

const RecordSpec<WindowsFirewallState>& record_spec(Tag<WindowsFirewallState>) {
  using S = WindowsFirewallState;
  static const auto spec = RecordSpec<S>("WindowsFirewallState")
                               .field("enabled_profiles", &S::enabled_profiles)
                               .field("any_enabled", &S::any_enabled)
                               .field("arbitration", &S::arbitration);
  return spec;
}

const RecordSpec<CoexistenceStatus>& record_spec(Tag<CoexistenceStatus>) {
  using S = CoexistenceStatus;
  static const auto spec = RecordSpec<S>("CoexistenceStatus")
                               .field("mode", &S::mode)
                               .field("detected", &S::detected)
                               .field("last_checked_ms", &S::last_checked_ms)
                               .field("advised_action", &S::advised_action)
                               .field("windows_firewall", &S::windows_firewall);
  return spec;
}

const RecordSpec<ZephranBridgeStatus>& record_spec(Tag<ZephranBridgeStatus>) {
  using S = ZephranBridgeStatus;
  static const auto spec = RecordSpec<S>("ZephranBridgeStatus")
                               .field("connected", &S::connected)
                               .field("last_check_ms", &S::last_check_ms)
                               .field("last_error", &S::last_error)
                               .field("consecutive_failures", &S::consecutive_failures)
                               .field("poller_active", &S::poller_active)
                               .field("decision_subscription_pending", &S::decision_subscription_pending);
  return spec;
}

const RecordSpec<IocAutoBlockStatus>& record_spec(Tag<IocAutoBlockStatus>) {
  using S = IocAutoBlockStatus;
  static const auto spec = RecordSpec<S>("IocAutoBlockStatus")
                               .field("enabled", &S::enabled)
                               .field("blocked_count", &S::blocked_count)
                               .field("cap", &S::cap)
                               .field("enforcement_active", &S::enforcement_active);
  return spec;
}

const RecordSpec<GeoInfo>& record_spec(Tag<GeoInfo>) {
  using S = GeoInfo;
  static const auto spec = RecordSpec<S>("GeoInfo")
                               .field("country", &S::country)
                               .field("country_code", &S::country_code)
                               .field("city", &S::city)
                               .field("asn", &S::asn)
                               .field("asn_org", &S::asn_org)
                               .field("lat", &S::lat)  // null when not finite
                               .field("lon", &S::lon)
                               .field<ConstantTextCodec<geo_source_name>>("source", &S::source);
  return spec;
}

const RecordSpec<LogTailEntry>& record_spec(Tag<LogTailEntry>) {
  using S = LogTailEntry;
  static const auto spec = RecordSpec<S>("LogTailEntry")
                               .field("ts_ms", &S::ts_ms)
                               .field("level", &S::level)
                               .field("target", &S::target)
                               .field("message", &S::message);
  return spec;
}

const RecordSpec<BlocklistCategory>& record_spec(Tag<BlocklistCategory>) {
  using S = BlocklistCategory;
  static const auto spec = RecordSpec<S>("BlocklistCategory")
                               .field("id", &S::id)
                               .field("label", &S::label)
                               .field("enabled", &S::enabled)
                               .field("domain_count", &S::domain_count)
                               .field("last_refresh_ms", &S::last_refresh_ms);
  return spec;
}

const RecordSpec<ProcessEntry>& record_spec(Tag<ProcessEntry>) {
  using S = ProcessEntry;
  static const auto spec =
      RecordSpec<S>("ProcessEntry").field("pid", &S::pid).field("ppid", &S::ppid).field("name", &S::name);
  return spec;
}

const RecordSpec<ProcessLineage>& record_spec(Tag<ProcessLineage>) {
  using S = ProcessLineage;
  static const auto spec = RecordSpec<S>("ProcessLineage")
                               .field("target", &S::target)
                               .field("parent", &S::parent)
                               .field("children", &S::children)
                               .field("siblings", &S::siblings);
  return spec;
}

const RecordSpec<BlocklistSourcesAnswer>& record_spec(Tag<BlocklistSourcesAnswer>) {
  using S = BlocklistSourcesAnswer;
  static const auto spec = RecordSpec<S>("BlocklistSourcesAnswer")
                               .field("enabled", &S::enabled)
                               .field("primary_url", &S::primary_url)
                               .field("extra_urls", &S::extra_urls)
                               .field("last_refresh_ms", &S::last_refresh_ms)
                               .field("entry_count", &S::entry_count)
                               .field("categories", &S::categories);
  return spec;
}

std::optional<std::string_view> data_source_name(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {"pipe",      "engine",     "observe",
                                                             "conntrack", "secure-dns", "stopped"};
  for (auto n : kNames)
    if (n == name) return n;
  return std::nullopt;
}

std::uint32_t saturate_u32(std::uint64_t value) {
  return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(value);
}

std::string_view coexistence_mode_name(CoexistenceMode mode) {
  auto name = enum_spec(Tag<CoexistenceMode>{}).name_of(mode);
  return name.empty() ? std::string_view("standalone") : name;
}

// ---- text form ---------------------------------------------------------------

void serialize_engine_status(JsonWriter& out, const EngineStatus& s) { common::write_value_as(out, s); }
void serialize_engine_stats(JsonWriter& out, const EngineStats& s) { common::write_value_as(out, s); }
void serialize_intel_stats(JsonWriter& out, std::uint64_t last_updated, std::uint32_t entry_count) {
  common::write_value_as(out, IntelStats{last_updated, entry_count});
}
void serialize_etw_status(JsonWriter& out, const EtwStatus& s) { common::write_value_as(out, s); }
void serialize_coexistence_status(JsonWriter& out, const CoexistenceStatus& s) { common::write_value_as(out, s); }
void serialize_bridge_poller_status(JsonWriter& out, const ZephranBridgeStatus& s) { common::write_value_as(out, s); }
void serialize_ioc_auto_block_status(JsonWriter& out, const IocAutoBlockStatus& s) { common::write_value_as(out, s); }
void serialize_geo_info(JsonWriter& out, const GeoInfo& g) { common::write_value_as(out, g); }
void serialize_log_tail_entries(JsonWriter& out, std::span<const LogTailEntry> entries) {
  out.begin_array();
  for (const auto& e : entries) common::write_value_as(out, e);
  out.end_array();
}
void serialize_blocklist_categories(JsonWriter& out, std::span<const BlocklistCategory> categories) {
  out.begin_array();
  for (const auto& c : categories) common::write_value_as(out, c);
  out.end_array();
}
void serialize_process_entry(JsonWriter& out, const ProcessEntry& e) { common::write_value_as(out, e); }
void serialize_process_lineage(JsonWriter& out, const ProcessLineage& l) { common::write_value_as(out, l); }
void serialize_blocklist_sources(JsonWriter& out, const BlocklistSourcesAnswer& a) { common::write_value_as(out, a); }

IocAutoBlockStatus ioc_auto_block_status(const std::function<bool()>& read_setting,
                                         const std::function<std::uint32_t()>& read_blocked_count) {
  IocAutoBlockStatus out;
  out.enabled = read_setting();
  out.blocked_count = read_blocked_count();
  return out;
}

}  // namespace quarnel::state
