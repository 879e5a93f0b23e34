#include "state/status_records.h"

#include <array>
#include <limits>

#include "common/json_write_values.h"

namespace quarnel::state {

namespace {

using common::JsonWriter;

void optional_text_or_null(JsonWriter& out, std::string_view key, const std::optional<std::string>& value) {
  out.key(key);
  common::write_string_or_null(out, value);
}

void write_detected_firewall(JsonWriter& out, const DetectedFirewall& fw) {
  out.begin_object();
  out.key("name");
  out.string(fw.name);
  out.key("process_hint");
  out.string(fw.process_hint);
  optional_text_or_null(out, "api_endpoint", fw.api_endpoint);
  out.key("detected_at_ms");
  out.integer(fw.detected_at_ms);
  out.key("quarnel_overrides");
  out.boolean(fw.quarnel_overrides);
  out.end_object();
}

void write_windows_firewall(JsonWriter& out, const WindowsFirewallState& state) {
  out.begin_object();
  out.key("enabled_profiles");
  common::write_string_array(out, state.enabled_profiles);
  out.key("any_enabled");
  out.boolean(state.any_enabled);
  out.key("arbitration");
  out.string(state.arbitration);
  out.end_object();
}

void write_optional_process_entry(JsonWriter& out, const std::optional<ProcessEntry>& entry) {
  if (entry) serialize_process_entry(out, *entry);
  else out.null();
}

void write_process_entries(JsonWriter& out, const std::vector<ProcessEntry>& entries) {
  out.begin_array();
  for (const auto& e : entries) serialize_process_entry(out, e);
  out.end_array();
}

}  // namespace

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
  switch (mode) {
    case CoexistenceMode::standalone: return "standalone";
    case CoexistenceMode::observe_alongside: return "observe-alongside";
    case CoexistenceMode::cooperative: return "cooperative";
  }
  return "standalone";
}

// ---- text form ---------------------------------------------------------------

void serialize_engine_status(JsonWriter& out, const EngineStatus& s) {
  out.begin_object();
  out.key("engine_running");
  out.boolean(s.engine_running);
  out.key("rules_count");
  out.integer(s.rules_count);
  out.key("pipe_connected");
  out.boolean(s.pipe_connected);
  out.key("data_source");
  out.string(s.data_source);
  out.key("last_heartbeat_ms");
  out.integer(s.last_heartbeat_ms);
  out.key("pipe_dropped");
  out.integer(s.pipe_dropped);
  out.key("pipe_frames");
  out.integer(s.pipe_frames);
  out.end_object();
}

void serialize_engine_stats(JsonWriter& out, const EngineStats& s) {
  out.begin_object();
  out.key("packets_total");
  out.integer(s.packets_total);
  out.key("flows_active");
  out.integer(s.flows_active);
  out.key("blocklist_entries");
  out.integer(s.blocklist_entries);
  out.key("blocked_total");
  out.integer(s.blocked_total);
  out.key("allowed_total");
  out.integer(s.allowed_total);
  out.key("dns_proxy_ok");
  out.boolean(s.dns_proxy_ok);
  // Optional fields without a value are left out entirely.
  if (s.log_buffer_len) {
    out.key("log_buffer_len");
    out.integer(*s.log_buffer_len);
  }
  if (s.log_buffer_cap) {
    out.key("log_buffer_cap");
    out.integer(*s.log_buffer_cap);
  }
  if (s.capture_mode) {
    out.key("capture_mode");
    out.string(*s.capture_mode);
  }
  if (s.deep_inspection_degraded) {
    out.key("deep_inspection_degraded");
    out.boolean(*s.deep_inspection_degraded);
  }
  out.end_object();
}

void serialize_intel_stats(JsonWriter& out, std::uint64_t last_updated, std::uint32_t entry_count) {
  out.begin_object();
  out.key("entry_count");
  out.integer(entry_count);
  out.key("last_updated");
  out.integer(last_updated);
  out.end_object();
}

void serialize_etw_status(JsonWriter& out, const EtwStatus& s) {
  out.begin_object();
  out.key("active");
  out.boolean(s.active);
  out.key("dns_events_total");
  out.integer(s.dns_events_total);
  out.key("last_event_ms");
  out.integer(s.last_event_ms);
  optional_text_or_null(out, "last_error", s.last_error);
  out.key("udp_kernel_net_pending");
  out.boolean(s.udp_kernel_net_pending);
  out.key("udp_events_total");
  out.integer(s.udp_events_total);
  out.end_object();
}

void serialize_coexistence_status(JsonWriter& out, const CoexistenceStatus& s) {
  out.begin_object();
  out.key("mode");
  out.string(coexistence_mode_name(s.mode));
  out.key("detected");
  out.begin_array();
  for (const auto& fw : s.detected) write_detected_firewall(out, fw);
  out.end_array();
  out.key("last_checked_ms");
  out.integer(s.last_checked_ms);
  out.key("advised_action");
  out.string(s.advised_action);
  out.key("windows_firewall");
  if (s.windows_firewall) write_windows_firewall(out, *s.windows_firewall);
  else out.null();
  out.end_object();
}

void serialize_bridge_poller_status(JsonWriter& out, const ZephranBridgeStatus& s) {
  out.begin_object();
  out.key("connected");
  out.boolean(s.connected);
  out.key("last_check_ms");
  out.integer(s.last_check_ms);
  optional_text_or_null(out, "last_error", s.last_error);
  out.key("consecutive_failures");
  out.integer(s.consecutive_failures);
  out.key("poller_active");
  out.boolean(s.poller_active);
  out.key("decision_subscription_pending");
  out.boolean(s.decision_subscription_pending);
  out.end_object();
}

void serialize_ioc_auto_block_status(JsonWriter& out, const IocAutoBlockStatus& s) {
  out.begin_object();
  out.key("enabled");
  out.boolean(s.enabled);
  out.key("blocked_count");
  out.integer(s.blocked_count);
  out.key("cap");
  out.integer(s.cap);
  out.key("enforcement_active");
  out.boolean(s.enforcement_active);
  out.end_object();
}

void serialize_geo_info(JsonWriter& out, const GeoInfo& g) {
  out.begin_object();
  out.key("country");
  out.string(g.country);
  out.key("country_code");
  out.string(g.country_code);
  out.key("city");
  out.string(g.city);
  out.key("asn");
  out.integer(g.asn);
  out.key("asn_org");
  out.string(g.asn_org);
  out.key("lat");
  out.floating(g.lat);  // null when not finite
  out.key("lon");
  out.floating(g.lon);
  out.key("source");
  out.string(g.source);
  out.end_object();
}

void serialize_log_tail_entries(JsonWriter& out, std::span<const LogTailEntry> entries) {
  out.begin_array();
  for (const auto& e : entries) {
    out.begin_object();
    out.key("ts_ms");
    out.integer(e.ts_ms);
    out.key("level");
    out.string(e.level);
    out.key("target");
    out.string(e.target);
    out.key("message");
    out.string(e.message);
    out.end_object();
  }
  out.end_array();
}

void serialize_blocklist_categories(JsonWriter& out, std::span<const BlocklistCategory> categories) {
  out.begin_array();
  for (const auto& c : categories) {
    out.begin_object();
    out.key("id");
    out.string(c.id);
    out.key("label");
    out.string(c.label);
    out.key("enabled");
    out.boolean(c.enabled);
    out.key("domain_count");
    out.integer(c.domain_count);
    out.key("last_refresh_ms");
    out.integer(c.last_refresh_ms);
    out.end_object();
  }
  out.end_array();
}

void serialize_process_entry(JsonWriter& out, const ProcessEntry& e) {
  out.begin_object();
  out.key("pid");
  out.integer(e.pid);
  out.key("ppid");
  out.integer(e.ppid);
  out.key("name");
  out.string(e.name);
  out.end_object();
}

void serialize_process_lineage(JsonWriter& out, const ProcessLineage& l) {
  out.begin_object();
  out.key("target");
  write_optional_process_entry(out, l.target);
  out.key("parent");
  write_optional_process_entry(out, l.parent);
  out.key("children");
  write_process_entries(out, l.children);
  out.key("siblings");
  write_process_entries(out, l.siblings);
  out.end_object();
}

void serialize_blocklist_sources(JsonWriter& out, const BlocklistSourcesAnswer& a) {
  out.begin_object();
  out.key("enabled");
  out.boolean(a.enabled);
  out.key("primary_url");
  out.string(a.primary_url);
  out.key("extra_urls");
  common::write_string_array(out, a.extra_urls);
  out.key("last_refresh_ms");
  out.integer(a.last_refresh_ms);
  out.key("entry_count");
  out.integer(a.entry_count);
  out.key("categories");
  serialize_blocklist_categories(out, a.categories);
  out.end_object();
}

// ---- value trees -------------------------------------------------------------

nlohmann::json engine_status_to_value(const EngineStatus& s) {
  nlohmann::json v = nlohmann::json::object();
  v["engine_running"] = s.engine_running;
  v["rules_count"] = s.rules_count;
  v["pipe_connected"] = s.pipe_connected;
  v["data_source"] = std::string(s.data_source);
  v["last_heartbeat_ms"] = s.last_heartbeat_ms;
  v["pipe_dropped"] = s.pipe_dropped;
  v["pipe_frames"] = s.pipe_frames;
  return v;
}

nlohmann::json engine_stats_to_value(const EngineStats& s) {
  nlohmann::json v = nlohmann::json::object();
  v["packets_total"] = s.packets_total;
  v["flows_active"] = s.flows_active;
  v["blocklist_entries"] = s.blocklist_entries;
  v["blocked_total"] = s.blocked_total;
  v["allowed_total"] = s.allowed_total;
  v["dns_proxy_ok"] = s.dns_proxy_ok;
  if (s.log_buffer_len) v["log_buffer_len"] = *s.log_buffer_len;
  if (s.log_buffer_cap) v["log_buffer_cap"] = *s.log_buffer_cap;
  if (s.capture_mode) v["capture_mode"] = *s.capture_mode;
  if (s.deep_inspection_degraded) v["deep_inspection_degraded"] = *s.deep_inspection_degraded;
  return v;
}

nlohmann::json intel_stats_to_value(std::uint64_t last_updated, std::uint32_t entry_count) {
  nlohmann::json v = nlohmann::json::object();
  v["entry_count"] = entry_count;
  v["last_updated"] = last_updated;
  return v;
}

IocAutoBlockStatus ioc_auto_block_status(const std::function<bool()>& read_setting,
                                         const std::function<std::uint32_t()>& read_blocked_count) {
  IocAutoBlockStatus out;
  out.enabled = read_setting();
  out.blocked_count = read_blocked_count();
  return out;
}

}  // namespace quarnel::state
