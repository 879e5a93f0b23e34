#include "state/data_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/core.h>

#include "common/ascii.h"
#include "common/atomic_file.h"
#include "common/bytes.h"
#include "common/file_read.h"
#include "common/log.h"
#include "common/utf8.h"
#include "os/elevation.h"
#include "os/paths.h"
#include "os/private_dir.h"

namespace quarnel::state {
namespace fs = std::filesystem;

namespace {

// -1: the default owner.
std::atomic<std::int64_t> g_owner_override{-1};

struct MarkerInfo {
  Marker marker;
  std::string_view file_name;
};

constexpr std::array<MarkerInfo, 8> kMarkers{{
    {Marker::ThreatIntelDisabled, "threat-intel-disabled"},
    {Marker::DnsPinDeclined, "dns-pin-declined"},
    {Marker::DnsPinConsentRecorded, "dns-pin-consent-recorded"},
    {Marker::DeepInspectionDisabled, "deep-inspection-disabled"},
    {Marker::PromptInteractiveEnabled, "prompt-interactive-enabled"},
    {Marker::CaptureTerminateOnBlockEnabled, "capture-terminate-on-block-enabled"},
    {Marker::CaptureAllIpEnabled, "capture-all-ip-enabled"},
    {Marker::CaptureLoopbackEnabled, "capture-loopback-enabled"},
}};

bool metadata_readable(const std::optional<fs::path>& path) {
  struct stat st{};
  return path && ::lstat(path->c_str(), &st) == 0;
}

}  // namespace

void set_data_dir_owner(std::optional<uid_t> owner) {
  g_owner_override.store(owner ? static_cast<std::int64_t>(*owner) : -1, std::memory_order_relaxed);
}

uid_t data_dir_owner() {
  const std::int64_t o = g_owner_override.load(std::memory_order_relaxed);
  return o >= 0 ? static_cast<uid_t>(o) : ::geteuid();
}

common::Result<fs::path> ensure_data_dir() {
  const fs::path dir = os::program_data_dir();
  auto report = os::ensure_private_dir(os::program_data_root(), dir, data_dir_owner());
  if (!report) return std::unexpected(std::move(report.error()));
  if (report->locked_create_error)
    LOG_WARN(kDataDirLogTarget, "born-locked create of {} failed ({}); falling back to plain create", dir.string(),
             report->locked_create_error->message);
  if (report->harden_error) {
    // Root may change any owner and mode: failing to is a real fault then.
    if (os::is_elevated())
      LOG_ERROR(kDataDirLogTarget,
                "FAILED to lock rule store {} ({}) — running UNHARDENED (same-user tamper possible); rules still "
                "load/save",
                dir.string(), report->harden_error->message);
    else
      LOG_WARN(kDataDirLogTarget,
               "rule store {} not hardened ({}) — an unelevated session cannot apply the admin-only DACL",
               dir.string(), report->harden_error->message);
  }
  return dir;
}

std::string data_dir_unavailable_reason() {
  auto dir = ensure_data_dir();
  return dir ? std::string() : dir.error().full_text();
}

std::optional<fs::path> data_dir_file(std::string_view name) {
  auto dir = ensure_data_dir();
  if (!dir) return std::nullopt;
  return *dir / name;
}

std::optional<fs::path> settings_json_path() { return data_dir_file("settings.json"); }
std::optional<fs::path> dns_lists_path() { return data_dir_file("dns-lists.json"); }
std::optional<fs::path> detection_overrides_path() { return data_dir_file("detection-overrides.json"); }
std::optional<fs::path> webhooks_json_path() { return data_dir_file("webhooks.json"); }
std::optional<fs::path> custom_feeds_path() { return data_dir_file("custom_feeds.json"); }
std::optional<fs::path> custom_indicators_path() { return data_dir_file("custom_indicators.json"); }
std::optional<fs::path> threat_intel_marker_path() { return marker_path(Marker::ThreatIntelDisabled); }
std::optional<fs::path> dns_pin_declined_path() { return marker_path(Marker::DnsPinDeclined); }
std::optional<fs::path> dns_pin_consent_path() { return marker_path(Marker::DnsPinConsentRecorded); }

std::string_view marker_file_name(Marker marker) {
  for (const auto& m : kMarkers)
    if (m.marker == marker) return m.file_name;
  return {};
}

std::optional<fs::path> marker_path(Marker marker) { return data_dir_file(marker_file_name(marker)); }

bool marker_exists(Marker marker) { return metadata_readable(marker_path(marker)); }

common::Result<void> set_marker(Marker marker, bool present, std::string_view content) {
  auto dir = ensure_data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const fs::path path = *dir / marker_file_name(marker);
  if (present) return common::write_file_atomic(path, content);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return common::fail_errno(fmt::format("cannot remove {}", path.string()), errno);
  return {};
}

std::string dns_pin_declined_content(std::int64_t unix_secs) {
  return fmt::format("system-DNS pin declined by the user (first-run consent), unix={}\n", unix_secs);
}

std::string dns_pin_consent_content(bool allow, std::int64_t unix_secs) {
  return fmt::format("dns-pin consent answered: {}, unix={}\n", allow ? "allow" : "decline", unix_secs);
}

std::string_view read_dns_pin_consent() {
  const bool declined = metadata_readable(dns_pin_declined_path());
  const bool recorded = metadata_readable(dns_pin_consent_path());
  if (declined) return "decline";
  if (recorded) return "allow";
  return "unset";
}

std::expected<void, DnsConsentFailure> record_dns_pin_consent(bool allow, std::int64_t unix_secs) {
  using Step = DnsConsentFailure::Step;
  const auto failed = [](Step step, common::Error error) {
    return std::unexpected(DnsConsentFailure{step, std::move(error)});
  };
  auto dir = ensure_data_dir();
  if (!dir) return failed(Step::decisive, std::move(dir.error()));
  const fs::path record = *dir / marker_file_name(Marker::DnsPinConsentRecorded);
  // The marker writer's own kind of temporary, swept should a kill leave it.
  const fs::path staged = common::swept_temp_path(*dir, record.filename().string());
  const std::string text = dns_pin_consent_content(allow, unix_secs);
  if (auto r = common::stage_file(staged, common::as_bytes(text)); !r) return failed(Step::record, std::move(r.error()));
  if (auto r = set_marker(Marker::DnsPinDeclined, !allow, dns_pin_declined_content(unix_secs)); !r) {
    ::unlink(staged.c_str());
    return failed(Step::decisive, std::move(r.error()));
  }
  if (auto r = common::commit_staged_file(staged, record); !r) {
    ::unlink(staged.c_str());
    return failed(Step::record_rename, std::move(r.error()));
  }
  return {};
}

std::optional<fs::path> data_source_pin_path(const std::optional<fs::path>& app_data_dir) {
  if (!app_data_dir || app_data_dir->empty()) return std::nullopt;
  return *app_data_dir / kDataSourcePinFileName;
}

std::optional<std::string> normalize_data_source_name(std::string_view text) {
  const std::string name = common::ascii_lowercase(common::trim_unicode_space(text));
  for (std::string_view accepted : {"synth", "engine", "observe", "conntrack"})
    if (name == accepted) return name;
  return std::nullopt;
}

std::optional<std::string> load_pinned_data_source(const std::optional<fs::path>& app_data_dir) {
  const auto path = data_source_pin_path(app_data_dir);
  if (!path) return std::nullopt;
  auto text = common::read_file_bytes<std::string>(*path, kDataSourcePinMaxBytes);
  if (!text || !common::valid_utf8(*text)) return std::nullopt;
  return normalize_data_source_name(*text);
}

}  // namespace quarnel::state
