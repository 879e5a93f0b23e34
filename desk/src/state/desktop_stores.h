// The desktop's small JSON stores in the data directory, besides the
// settings:
//
//   dns-lists.json             the operator's DNS block list and allow-list and
//                              the blocklist category switches
//   detection-overrides.json   per-detector overrides
//   webhooks.json              webhook destinations, auth headers protected
//   flow-resolutions.json      resolved held flows queued for the engine
//                              service (at most 32, with a running sequence)
//
// Each store is one pretty-printed object (two spaces a level, keys in the
// declared order, null for an absent optional) that carries `version` 1 and
// `saved_at_ms` (the queue carries `next_seq` instead). Loaders read the
// object form or the positional array form; unknown keys are skipped, a key
// given twice, a missing required key, a wrong type or trailing text refuse
// the file, and a `version` other than 1 is refused too. A missing file is
// not an error. Writers go through write_file_atomic under the store's
// ".tmp" name.
//
// Webhook auth headers are stored protected (secret_text.h). When a stored
// header cannot be unprotected (another user or machine, or a header once
// kept in clear) it is dropped with a warning rather than sent as stored; a
// header that cannot be protected makes the save fail, so it never reaches
// the disk in clear.
#pragma once

#include <cstdint>
#include <filesystem>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "common/read_error.h"
#include "common/result.h"
#include "common/typed_read.h"
#include "detection/detector_override.h"
#include "state/persist_error.h"

namespace quarnel::state {

inline constexpr std::uint32_t kStoreVersion = 1;
inline constexpr std::size_t kMaxQueuedFlowResolutions = 32;
// Size caps of the stores when read.
inline constexpr std::size_t kMaxStoreBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxFlowQueueBytes = 1024 * 1024;

struct PersistedCategoryToggle {
  std::string id;
  bool enabled = false;
  bool operator==(const PersistedCategoryToggle&) const = default;
};

struct OnDiskDnsLists {
  std::uint32_t version = kStoreVersion;
  std::uint64_t saved_at_ms = 0;
  std::vector<std::string> user_blocklist;
  std::vector<std::string> dns_allowlist;
  std::vector<PersistedCategoryToggle> blocklist_categories;
  bool operator==(const OnDiskDnsLists&) const = default;
};

struct DetectionOverride {
  std::string rule_id;
  bool disabled = false;
  std::optional<std::uint32_t> threshold;
  std::optional<std::uint32_t> window_secs;
  std::optional<std::string> severity;
  std::int64_t updated_at = 0;
  bool operator==(const DetectionOverride&) const = default;
};

struct OnDiskDetectionOverrides {
  std::uint32_t version = kStoreVersion;
  std::uint64_t saved_at_ms = 0;
  std::vector<DetectionOverride> overrides;
};

// One webhook destination of the forwarder.
struct WebhookConfig {
  bool enabled = false;
  std::string url;
  std::string auth_header;
  std::string event_filter;
  std::uint32_t batch_size = 0;
  bool operator==(const WebhookConfig&) const = default;
};

using WebhookMap = std::map<std::string, WebhookConfig>;

struct OnDiskWebhooks {
  std::uint32_t version = kStoreVersion;
  std::uint64_t saved_at_ms = 0;
  WebhookMap webhooks;
};

struct QueuedFlowResolution {
  std::uint64_t seq = 0;
  std::string src_ip;
  std::uint16_t src_port = 0;
  std::string dst_ip;
  std::uint16_t dst_port = 0;
  std::string protocol;
  std::uint64_t ts_ms = 0;
  bool operator==(const QueuedFlowResolution&) const = default;
};

struct FlowResolutionsFile {
  std::uint32_t version = kStoreVersion;
  std::uint64_t next_seq = 0;
  std::vector<QueuedFlowResolution> resolutions;
  bool operator==(const FlowResolutionsFile&) const = default;
};

// Record declarations for typed reading, found by argument-dependent lookup.
const common::RecordSpec<PersistedCategoryToggle>& record_spec(common::Tag<PersistedCategoryToggle>);
const common::RecordSpec<OnDiskDnsLists>& record_spec(common::Tag<OnDiskDnsLists>);
const common::RecordSpec<DetectionOverride>& record_spec(common::Tag<DetectionOverride>);
const common::RecordSpec<OnDiskDetectionOverrides>& record_spec(common::Tag<OnDiskDetectionOverrides>);
const common::RecordSpec<WebhookConfig>& record_spec(common::Tag<WebhookConfig>);
const common::RecordSpec<OnDiskWebhooks>& record_spec(common::Tag<OnDiskWebhooks>);
const common::RecordSpec<QueuedFlowResolution>& record_spec(common::Tag<QueuedFlowResolution>);
const common::RecordSpec<FlowResolutionsFile>& record_spec(common::Tag<FlowResolutionsFile>);

// ---- list readers (JSON text of an array of objects or of value arrays) ------

common::ReadResult<std::vector<PersistedCategoryToggle>> deserialize_persisted_category_toggles(std::string_view json);
common::ReadResult<std::vector<DetectionOverride>> deserialize_detection_override_list(std::string_view json);
common::ReadResult<QueuedFlowResolution> deserialize_queued_flow_resolution(std::string_view json);

// ---- loaders: nothing when the file does not exist ----------------------------

template <typename T>
using StoreLoad = std::expected<std::optional<T>, PersistError>;

StoreLoad<OnDiskDnsLists> load_dns_lists();
// Keyed by rule_id; a later entry of the same id replaces an earlier one.
StoreLoad<std::map<std::string, DetectionOverride>> load_detection_overrides();
// Auth headers unprotected; one that does not unprotect is dropped (empty).
StoreLoad<WebhookMap> load_webhooks();

// The same from an explicit path (the loaders above take the data
// directory's path of each store).
StoreLoad<OnDiskDnsLists> load_dns_lists_from(const std::filesystem::path& path);
StoreLoad<std::map<std::string, DetectionOverride>> load_detection_overrides_from(const std::filesystem::path& path);
StoreLoad<WebhookMap> load_webhooks_from(const std::filesystem::path& path);

// ---- writers -------------------------------------------------------------------

void serialize_dns_lists_file(common::JsonWriter& out, const OnDiskDnsLists& lists);
// The overrides are written sorted by rule_id (ascending bytes, stable).
void serialize_detection_overrides_file(common::JsonWriter& out, const OnDiskDetectionOverrides& file);
// Protects every non-empty auth header; fails, naming the webhook, when one
// cannot be protected.
common::Result<void> serialize_webhooks_file(common::JsonWriter& out, const OnDiskWebhooks& file);
void serialize_flow_resolutions_file(common::JsonWriter& out, const FlowResolutionsFile& file);

// Build the envelope (version 1, saved_at_ms = now_ms), write it pretty and
// replace the store.
std::expected<void, PersistError> save_dns_lists(std::vector<std::string> user_blocklist,
                                                 std::vector<std::string> dns_allowlist,
                                                 std::vector<PersistedCategoryToggle> categories, std::uint64_t now_ms);
std::expected<void, PersistError> save_detection_overrides(const std::map<std::string, DetectionOverride>& overrides,
                                                           std::uint64_t now_ms);
// A header that cannot be protected fails the save with an I/O error naming
// the webhook; nothing is written.
std::expected<void, PersistError> save_webhooks(const WebhookMap& webhooks, std::uint64_t now_ms);

// ---- the held-flow queue -----------------------------------------------------------

// The queue as found at `path`: an absent, unreadable or unparsable file (a
// missing version included) gives an empty queue with next_seq 0.
FlowResolutionsFile read_flow_resolution_queue(const std::filesystem::path& path);
// Appends an entry (seq = next_seq, ts_ms = now_ms), keeps the newest 32 and
// writes the queue. A failure is logged under prompt-mode and returned.
common::Result<void> queue_flow_resolution(const std::filesystem::path& path, QueuedFlowResolution entry,
                                           std::uint64_t now_ms);

// ---- the override table -------------------------------------------------------------

// The running detectors read the desktop state's table
// (bridge::EngineParts::detector_overrides). Makes `table` hold exactly the
// overrides of `overrides`: new entries are in place before stale ones go,
// so a reader never meets an emptied table.
void fill_detection_override_table(detection::DetectorOverrideTable& table,
                                   const std::map<std::string, DetectionOverride>& overrides);

}  // namespace quarnel::state
