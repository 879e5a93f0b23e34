#include "state/desktop_stores.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "common/file_read.h"
#include "common/json_read.h"
#include "common/log.h"
#include "state/data_dir.h"
#include "state/secret_text.h"

namespace quarnel::state {

namespace {

using common::Presence;

// The `webhooks` object: webhook id → destination. A repeated id keeps the
// later destination, as a map read from JSON does.
struct WebhookMapCodec {
  using value_type = WebhookMap;
  static common::ReadStatus read(common::ValueSource& s, WebhookMap& out) {
    if (s.kind() != common::ValueKind::table)
      return common::read_fail(s.error(common::invalid_type_message(s.describe(), "a map")));
    struct Visitor final : common::EntryVisitor {
      WebhookMap items;
      common::ReadStatus entry(std::string_view key, common::ValueSource& v) override {
        WebhookConfig config;
        auto st = common::read_value_as(v, config);
        if (!st) return st;
        items.insert_or_assign(std::string(key), std::move(config));
        return {};
      }
    } visitor;
    auto st = s.read_entries(visitor);
    if (!st) return st;
    out = std::move(visitor.items);
    return {};
  }
  static void write(common::JsonWriter& out, const WebhookMap& map) {
    out.begin_object();
    for (const auto& [id, config] : map) {
      out.key(id);
      common::write_value_as(out, config);
    }
    out.end_object();
  }
};

// The overrides list, written in ascending rule id (a stable order, so the
// file does not change when nothing in it did) and read as any list.
struct OverridesByRuleIdCodec {
  using value_type = std::vector<DetectionOverride>;
  static common::ReadStatus read(common::ValueSource& s, value_type& out) {
    return common::DefaultCodec<value_type>::read(s, out);
  }
  static void write(common::JsonWriter& out, const value_type& overrides) {
    std::vector<const DetectionOverride*> sorted;
    sorted.reserve(overrides.size());
    for (const auto& o : overrides) sorted.push_back(&o);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const DetectionOverride* a, const DetectionOverride* b) { return a->rule_id < b->rule_id; });
    out.begin_array();
    for (const DetectionOverride* o : sorted) common::write_value_as(out, *o);
    out.end_array();
  }
};

// Reads a whole store: nothing when the file does not exist.
std::expected<std::optional<std::string>, PersistError> read_store_text(const std::filesystem::path& path,
                                                                        std::size_t cap) {
  auto bytes = common::read_file_bytes<std::string>(path, cap);
  if (!bytes) {
    if (bytes.error().os_code == ENOENT) return std::optional<std::string>();
    return std::unexpected(PersistError::read(bytes.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

// What every loader shares: read, parse the envelope, check the version.
template <typename Envelope>
StoreLoad<Envelope> load_envelope(const std::filesystem::path& path) {
  auto text = read_store_text(path, kMaxStoreBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<Envelope>();
  auto parsed = common::read_json_record<Envelope>(**text);
  if (!parsed) return std::unexpected(PersistError::json(common::json_error_text(parsed.error())));
  if (parsed->version != kStoreVersion) return std::unexpected(PersistError::unsupported_version(parsed->version));
  return std::optional<Envelope>(std::move(*parsed));
}

template <typename T>
StoreLoad<T> no_data_dir() {
  return std::unexpected(PersistError::data_dir(data_dir_unavailable_reason()));
}

std::expected<void, PersistError> write_store(const std::optional<std::filesystem::path>& path,
                                              std::string_view tmp_name, const std::string& text, mode_t mode) {
  if (!path) return std::unexpected(PersistError::data_dir(data_dir_unavailable_reason()));
  auto written = write_file_atomic(*path, tmp_name, common::as_bytes(text), mode);
  if (!written) return std::unexpected(PersistError::io(written.error()));
  return {};
}

}  // namespace

// ---- record declarations -----------------------------------------------------

const common::RecordSpec<PersistedCategoryToggle>& record_spec(common::Tag<PersistedCategoryToggle>) {
  static const auto spec = common::RecordSpec<PersistedCategoryToggle>("PersistedCategoryToggle")
                               .field("id", &PersistedCategoryToggle::id, Presence::required)
                               .field("enabled", &PersistedCategoryToggle::enabled, Presence::required);
  return spec;
}

const common::RecordSpec<OnDiskDnsLists>& record_spec(common::Tag<OnDiskDnsLists>) {
  static const auto spec = common::RecordSpec<OnDiskDnsLists>("OnDiskDnsLists")
                               .field("version", &OnDiskDnsLists::version, Presence::required)
                               .field("saved_at_ms", &OnDiskDnsLists::saved_at_ms, Presence::required)
                               .field("user_blocklist", &OnDiskDnsLists::user_blocklist)
                               .field("dns_allowlist", &OnDiskDnsLists::dns_allowlist)
                               .field("blocklist_categories", &OnDiskDnsLists::blocklist_categories);
  return spec;
}

const common::RecordSpec<DetectionOverride>& record_spec(common::Tag<DetectionOverride>) {
  static const auto spec = common::RecordSpec<DetectionOverride>("DetectionOverride")
                               .field("rule_id", &DetectionOverride::rule_id, Presence::required)
                               .field("disabled", &DetectionOverride::disabled, Presence::required)
                               .field("threshold", &DetectionOverride::threshold, Presence::required_in_array)
                               .field("window_secs", &DetectionOverride::window_secs, Presence::required_in_array)
                               .field("severity", &DetectionOverride::severity, Presence::required_in_array)
                               .field("updated_at", &DetectionOverride::updated_at, Presence::required);
  return spec;
}

const common::RecordSpec<OnDiskDetectionOverrides>& record_spec(common::Tag<OnDiskDetectionOverrides>) {
  static const auto spec =
      common::RecordSpec<OnDiskDetectionOverrides>("OnDiskDetectionOverrides")
          .field("version", &OnDiskDetectionOverrides::version, Presence::required)
          .field("saved_at_ms", &OnDiskDetectionOverrides::saved_at_ms, Presence::required)
          .field<OverridesByRuleIdCodec>("overrides", &OnDiskDetectionOverrides::overrides);
  return spec;
}

const common::RecordSpec<WebhookConfig>& record_spec(common::Tag<WebhookConfig>) {
  static const auto spec = common::RecordSpec<WebhookConfig>("WebhookConfig")
                               .field("enabled", &WebhookConfig::enabled, Presence::required)
                               .field("url", &WebhookConfig::url, Presence::required)
                               .field("auth_header", &WebhookConfig::auth_header, Presence::required)
                               .field("event_filter", &WebhookConfig::event_filter, Presence::required)
                               .field("batch_size", &WebhookConfig::batch_size, Presence::required);
  return spec;
}

const common::RecordSpec<OnDiskWebhooks>& record_spec(common::Tag<OnDiskWebhooks>) {
  static const auto spec = common::RecordSpec<OnDiskWebhooks>("OnDiskWebhooks")
                               .field("version", &OnDiskWebhooks::version, Presence::required)
                               .field("saved_at_ms", &OnDiskWebhooks::saved_at_ms, Presence::required)
                               .field<WebhookMapCodec>("webhooks", &OnDiskWebhooks::webhooks, Presence::required);
  return spec;
}

const common::RecordSpec<QueuedFlowResolution>& record_spec(common::Tag<QueuedFlowResolution>) {
  static const auto spec = common::RecordSpec<QueuedFlowResolution>("QueuedFlowResolution")
                               .field("seq", &QueuedFlowResolution::seq, Presence::required)
                               .field("src_ip", &QueuedFlowResolution::src_ip, Presence::required)
                               .field("src_port", &QueuedFlowResolution::src_port, Presence::required)
                               .field("dst_ip", &QueuedFlowResolution::dst_ip, Presence::required)
                               .field("dst_port", &QueuedFlowResolution::dst_port, Presence::required)
                               .field("protocol", &QueuedFlowResolution::protocol, Presence::required)
                               .field("ts_ms", &QueuedFlowResolution::ts_ms, Presence::required);
  return spec;
}

const common::RecordSpec<FlowResolutionsFile>& record_spec(common::Tag<FlowResolutionsFile>) {
  static const auto spec = common::RecordSpec<FlowResolutionsFile>("FlowResolutionsFile")
                               .field("version", &FlowResolutionsFile::version, Presence::required)
                               .field("next_seq", &FlowResolutionsFile::next_seq)
                               .field("resolutions", &FlowResolutionsFile::resolutions);
  return spec;
}

// ---- list readers --------------------------------------------------------------

common::ReadResult<std::vector<PersistedCategoryToggle>> deserialize_persisted_category_toggles(std::string_view json) {
  return common::read_json_record<std::vector<PersistedCategoryToggle>>(json);
}

common::ReadResult<std::vector<DetectionOverride>> deserialize_detection_override_list(std::string_view json) {
  return common::read_json_record<std::vector<DetectionOverride>>(json);
}

common::ReadResult<QueuedFlowResolution> deserialize_queued_flow_resolution(std::string_view json) {
  return common::read_json_record<QueuedFlowResolution>(json);
}

// ---- loaders ---------------------------------------------------------------------

StoreLoad<OnDiskDnsLists> load_dns_lists_from(const std::filesystem::path& path) {
  return load_envelope<OnDiskDnsLists>(path);
}

StoreLoad<std::map<std::string, DetectionOverride>> load_detection_overrides_from(const std::filesystem::path& path) {
  auto file = load_envelope<OnDiskDetectionOverrides>(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::optional<std::map<std::string, DetectionOverride>>();
  std::map<std::string, DetectionOverride> out;
  for (auto& o : (*file)->overrides) {
    std::string key = o.rule_id;
    out.insert_or_assign(std::move(key), std::move(o));  // the later entry wins
  }
  return std::optional(std::move(out));
}

StoreLoad<WebhookMap> load_webhooks_from(const std::filesystem::path& path) {
  auto file = load_envelope<OnDiskWebhooks>(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::optional<WebhookMap>();
  WebhookMap out = std::move((*file)->webhooks);
  for (auto& [id, config] : out) {
    if (config.auth_header.empty()) continue;
    if (auto plain = dpapi_unprotect(config.auth_header)) {
      config.auth_header = std::move(*plain);
    } else {
      // Never sent as stored: a header that does not open here is either
      // someone else's secret or one that was once kept in clear.
      config.auth_header.clear();
      LOG_WARN("webhooks", "auth header of webhook {} could not be unprotected; dropped (enter it again to send it)",
               id);
    }
  }
  return std::optional(std::move(out));
}

StoreLoad<OnDiskDnsLists> load_dns_lists() {
  auto path = dns_lists_path();
  if (!path) return no_data_dir<OnDiskDnsLists>();
  return load_dns_lists_from(*path);
}

StoreLoad<std::map<std::string, DetectionOverride>> load_detection_overrides() {
  auto path = detection_overrides_path();
  if (!path) return no_data_dir<std::map<std::string, DetectionOverride>>();
  return load_detection_overrides_from(*path);
}

StoreLoad<WebhookMap> load_webhooks() {
  auto path = webhooks_json_path();
  if (!path) return no_data_dir<WebhookMap>();
  return load_webhooks_from(*path);
}

// ---- writers -----------------------------------------------------------------------

void serialize_dns_lists_file(common::JsonWriter& out, const OnDiskDnsLists& lists) {
  common::write_value_as(out, lists);
}

void serialize_detection_overrides_file(common::JsonWriter& out, const OnDiskDetectionOverrides& file) {
  common::write_value_as(out, file);
}

common::Result<void> serialize_webhooks_file(common::JsonWriter& out, const OnDiskWebhooks& file) {
  // Every header is protected before anything is written, so a failure
  // leaves no partial text behind in the caller's writer either.
  OnDiskWebhooks stored = file;
  for (auto& [id, config] : stored.webhooks) {
    if (config.auth_header.empty()) continue;
    auto sealed = dpapi_protect(config.auth_header);
    if (!sealed) return common::fail("could not protect the auth header of webhook " + id);
    config.auth_header = std::move(*sealed);
  }
  common::write_value_as(out, stored);
  return {};
}

void serialize_flow_resolutions_file(common::JsonWriter& out, const FlowResolutionsFile& file) {
  common::write_value_as(out, file);
}

std::expected<void, PersistError> save_dns_lists(std::vector<std::string> user_blocklist,
                                                 std::vector<std::string> dns_allowlist,
                                                 std::vector<PersistedCategoryToggle> categories, std::uint64_t now_ms) {
  OnDiskDnsLists file{kStoreVersion, now_ms, std::move(user_blocklist), std::move(dns_allowlist),
                      std::move(categories)};
  common::JsonWriter out(common::JsonWriter::Style::pretty);
  serialize_dns_lists_file(out, file);
  return write_store(dns_lists_path(), "dns-lists.json.tmp", out.text(), 0644);
}

std::expected<void, PersistError> save_detection_overrides(const std::map<std::string, DetectionOverride>& overrides,
                                                           std::uint64_t now_ms) {
  OnDiskDetectionOverrides file;
  file.saved_at_ms = now_ms;
  for (const auto& [id, o] : overrides) file.overrides.push_back(o);
  common::JsonWriter out(common::JsonWriter::Style::pretty);
  serialize_detection_overrides_file(out, file);
  return write_store(detection_overrides_path(), "detection-overrides.json.tmp", out.text(), 0644);
}

std::expected<void, PersistError> save_webhooks(const WebhookMap& webhooks, std::uint64_t now_ms) {
  OnDiskWebhooks file;
  file.saved_at_ms = now_ms;
  file.webhooks = webhooks;
  common::JsonWriter out(common::JsonWriter::Style::pretty);
  if (auto st = serialize_webhooks_file(out, file); !st) return std::unexpected(PersistError::io(st.error()));
  // Owner-only: the headers are protected, the destinations need not be public.
  return write_store(webhooks_json_path(), "webhooks.json.tmp", out.text(), 0600);
}

// ---- the held-flow queue ------------------------------------------------------------

FlowResolutionsFile read_flow_resolution_queue(const std::filesystem::path& path) {
  auto bytes = common::read_file_bytes<std::string>(path, kMaxFlowQueueBytes);
  if (!bytes) return {};
  auto parsed = common::read_json_record<FlowResolutionsFile>(*bytes);
  if (!parsed) return {};
  return std::move(*parsed);
}

common::Result<void> queue_flow_resolution(const std::filesystem::path& path, QueuedFlowResolution entry,
                                           std::uint64_t now_ms) {
  // Read, append and write are one step: two commands queueing at once would
  // otherwise both take the same sequence number and one entry would be lost.
  static std::mutex queue_mu;
  std::lock_guard lock(queue_mu);
  FlowResolutionsFile queue = read_flow_resolution_queue(path);
  entry.seq = queue.next_seq;
  entry.ts_ms = now_ms;
  queue.resolutions.push_back(std::move(entry));
  ++queue.next_seq;
  if (queue.resolutions.size() > kMaxQueuedFlowResolutions)
    queue.resolutions.erase(queue.resolutions.begin(),
                            queue.resolutions.end() - static_cast<std::ptrdiff_t>(kMaxQueuedFlowResolutions));
  queue.version = kStoreVersion;
  common::JsonWriter out(common::JsonWriter::Style::pretty);
  serialize_flow_resolutions_file(out, queue);
  auto written = write_file_atomic(path, "flow-resolutions.json.tmp", common::as_bytes(out.text()), 0644);
  if (!written) {
    LOG_ERROR("prompt-mode", "flow-resolution queue write failed ({}): {}", path.string(), written.error().message);
    return written;
  }
  return {};
}

// ---- the override table -----------------------------------------------------------------

void fill_detection_override_table(detection::DetectorOverrideTable& table,
                                   const std::map<std::string, DetectionOverride>& overrides) {
  for (const auto& [id, o] : overrides)
    table.insert_or_assign(id, detection::DetectorOverride{o.disabled, o.threshold, o.window_secs, o.severity});
  std::vector<std::string> stale;
  table.for_each([&](const std::string& id, const detection::DetectorOverride&) {
    if (!overrides.contains(id)) stale.push_back(id);
  });
  for (const auto& id : stale) table.erase(id);
}

}  // namespace quarnel::state
