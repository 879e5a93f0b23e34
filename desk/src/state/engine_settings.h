// The operator's engine settings (`EngineSettings`), their JSON forms, and
// the content of settings.json (`OnDiskSettings`).
//
// Fifteen fields; their order is the key order of every written object and
// the element order of the array form that is also read. The first seven are
// required when read; an absent `bypass_allowlist` is the empty list and an
// absent switch takes its default, so the member initialisers below are both
// the default record and the values of absent optional keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "common/read_error.h"
#include "common/result.h"
#include "common/typed_read.h"

namespace quarnel::state {

struct EngineSettings {
  std::string dns_provider = "system";
  std::string dns_profile_id = "system";
  std::vector<std::string> dns_dot_servers;
  std::vector<std::string> dns_doq_servers;
  std::vector<std::string> dns_doh_servers;
  std::string log_level = "info";
  std::string conflict_policy = "first-match";
  bool bypass_prevention_enabled = true;
  std::vector<std::string> bypass_allowlist;
  bool ioc_auto_block_enabled = false;
  bool persistent_blocks_enabled = true;
  bool deep_inspection_enabled = false;
  bool terminate_on_block_enabled = false;
  bool capture_all_ip_enabled = false;
  bool capture_loopback_enabled = false;

  bool operator==(const EngineSettings&) const = default;
};

// The content of settings.json.
struct OnDiskSettings {
  std::uint32_t version = 1;
  std::uint64_t saved_at_ms = 0;
  EngineSettings settings;
  std::optional<std::string> active_profile_id;

  bool operator==(const OnDiskSettings&) const = default;
};

const common::RecordSpec<EngineSettings>& record_spec(common::Tag<EngineSettings>);
const common::RecordSpec<OnDiskSettings>& record_spec(common::Tag<OnDiskSettings>);

EngineSettings default_engine_settings();

// The record as one JSON object, fifteen keys in order, lists as arrays of
// strings; in the writer's layout (compact for replies and events, pretty in
// the file).
void serialize_engine_settings(const EngineSettings& settings, common::JsonWriter& out);
// Strict reading from text: unknown keys skipped, a repeated key refused,
// nothing but white space after the value. The error's message carries the
// line and column.
common::Result<EngineSettings> deserialize_engine_settings(std::string_view text);

// settings.json's text: pretty JSON with two-space indent, keys `version`,
// `saved_at_ms`, `settings`, `active_profile_id` (null when none).
std::string render_on_disk_settings(const OnDiskSettings& on_disk);
common::Result<OnDiskSettings> parse_on_disk_settings(std::string_view text);

// The payload of "settings-changed": compact {"settings":{...},"active_profile_id":...}.
std::string settings_changed_payload(const EngineSettings& settings, const std::optional<std::string>& active_profile_id);

}  // namespace quarnel::state
