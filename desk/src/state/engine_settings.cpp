#include "state/engine_settings.h"

#include "common/json_read.h"
#include "common/json_write_values.h"

namespace quarnel::state {

const common::RecordSpec<EngineSettings>& record_spec(common::Tag<EngineSettings>) {
  using common::Presence;
  using S = EngineSettings;
  static const auto spec = common::RecordSpec<S>("EngineSettings")
                               .field("dns_provider", &S::dns_provider, Presence::required)
                               .field("dns_profile_id", &S::dns_profile_id, Presence::required)
                               .field("dns_dot_servers", &S::dns_dot_servers, Presence::required)
                               .field("dns_doq_servers", &S::dns_doq_servers, Presence::required)
                               .field("dns_doh_servers", &S::dns_doh_servers, Presence::required)
                               .field("log_level", &S::log_level, Presence::required)
                               .field("conflict_policy", &S::conflict_policy, Presence::required)
                               .field("bypass_prevention_enabled", &S::bypass_prevention_enabled)
                               .field("bypass_allowlist", &S::bypass_allowlist)
                               .field("ioc_auto_block_enabled", &S::ioc_auto_block_enabled)
                               .field("persistent_blocks_enabled", &S::persistent_blocks_enabled)
                               .field("deep_inspection_enabled", &S::deep_inspection_enabled)
                               .field("terminate_on_block_enabled", &S::terminate_on_block_enabled)
                               .field("capture_all_ip_enabled", &S::capture_all_ip_enabled)
                               .field("capture_loopback_enabled", &S::capture_loopback_enabled);
  return spec;
}

const common::RecordSpec<OnDiskSettings>& record_spec(common::Tag<OnDiskSettings>) {
  using common::Presence;
  using D = OnDiskSettings;
  static const auto spec = common::RecordSpec<D>("OnDiskSettings")
                               .field("version", &D::version, Presence::required)
                               .field("saved_at_ms", &D::saved_at_ms, Presence::required)
                               .field("settings", &D::settings, Presence::required)
                               .field("active_profile_id", &D::active_profile_id);
  return spec;
}

EngineSettings default_engine_settings() { return EngineSettings{}; }

void serialize_engine_settings(const EngineSettings& s, common::JsonWriter& out) {
  out.begin_object();
  out.key("dns_provider");
  out.string(s.dns_provider);
  out.key("dns_profile_id");
  out.string(s.dns_profile_id);
  out.key("dns_dot_servers");
  common::write_string_array(out, s.dns_dot_servers);
  out.key("dns_doq_servers");
  common::write_string_array(out, s.dns_doq_servers);
  out.key("dns_doh_servers");
  common::write_string_array(out, s.dns_doh_servers);
  out.key("log_level");
  out.string(s.log_level);
  out.key("conflict_policy");
  out.string(s.conflict_policy);
  out.key("bypass_prevention_enabled");
  out.boolean(s.bypass_prevention_enabled);
  out.key("bypass_allowlist");
  common::write_string_array(out, s.bypass_allowlist);
  out.key("ioc_auto_block_enabled");
  out.boolean(s.ioc_auto_block_enabled);
  out.key("persistent_blocks_enabled");
  out.boolean(s.persistent_blocks_enabled);
  out.key("deep_inspection_enabled");
  out.boolean(s.deep_inspection_enabled);
  out.key("terminate_on_block_enabled");
  out.boolean(s.terminate_on_block_enabled);
  out.key("capture_all_ip_enabled");
  out.boolean(s.capture_all_ip_enabled);
  out.key("capture_loopback_enabled");
  out.boolean(s.capture_loopback_enabled);
  out.end_object();
}

common::Result<EngineSettings> deserialize_engine_settings(std::string_view text) {
  return common::read_json<EngineSettings>(text);
}

std::string render_on_disk_settings(const OnDiskSettings& d) {
  common::JsonWriter out(common::JsonWriter::Style::pretty);
  out.begin_object();
  out.key("version");
  out.unsigned_integer(d.version);
  out.key("saved_at_ms");
  out.unsigned_integer(d.saved_at_ms);
  out.key("settings");
  serialize_engine_settings(d.settings, out);
  out.key("active_profile_id");
  common::write_string_or_null(out, d.active_profile_id);
  out.end_object();
  return out.take();
}

common::Result<OnDiskSettings> parse_on_disk_settings(std::string_view text) {
  return common::read_json<OnDiskSettings>(text);
}

std::string settings_changed_payload(const EngineSettings& settings, const std::optional<std::string>& active) {
  common::JsonWriter out;
  out.begin_object();
  out.key("settings");
  serialize_engine_settings(settings, out);
  out.key("active_profile_id");
  common::write_string_or_null(out, active);
  out.end_object();
  return out.take();
}

}  // namespace quarnel::state
