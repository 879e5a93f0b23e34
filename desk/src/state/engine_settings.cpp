#include "state/engine_settings.h"

#include "common/json_read.h"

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

void serialize_engine_settings(const EngineSettings& s, common::JsonWriter& out) { common::write_value_as(out, s); }

common::Result<EngineSettings> deserialize_engine_settings(std::string_view text) {
  return common::read_json<EngineSettings>(text);
}

std::string render_on_disk_settings(const OnDiskSettings& d) {
  return common::write_json(d, common::JsonWriter::Style::pretty);
}

common::Result<OnDiskSettings> parse_on_disk_settings(std::string_view text) {
  return common::read_json<OnDiskSettings>(text);
}

namespace {

// The payload of "settings-changed", over the caller's values.
struct SettingsChanged {
  const EngineSettings* settings;
  const std::optional<std::string>* active_profile_id;
};

const common::RecordSpec<SettingsChanged>& record_spec(common::Tag<SettingsChanged>) {
  static const auto spec = common::RecordSpec<SettingsChanged>("SettingsChanged")
                               .field<common::Pointee<EngineSettings>>("settings", &SettingsChanged::settings)
                               .field<common::Pointee<std::optional<std::string>>>("active_profile_id",
                                                                                    &SettingsChanged::active_profile_id);
  return spec;
}

}  // namespace

std::string settings_changed_payload(const EngineSettings& settings, const std::optional<std::string>& active) {
  return common::write_json(SettingsChanged{&settings, &active});
}

}  // namespace quarnel::state
