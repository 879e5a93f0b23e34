// The machine-wide data directory of the desktop application, the names of
// the files kept in it, its marker files, the first-run DNS-pin consent and
// the per-user pin of the data source.
//
// The directory is %ProgramData%\Quarnel (os/paths.h maps it). On Windows it
// carries an access list that leaves changes to administrators; here that is
// owner root and mode 0700 (os/private_dir.h), checked and re-applied on every
// call. The owner is root, or the user this process runs as when it is not
// root; tests name the owner they expect. A directory that is a symbolic link
// or belongs to anyone else is refused, and so is one with such a folder
// anywhere between it and the ProgramData root (os/trusted_path.h); every
// store path is then none: whoever owns it could read or replace every store.
//
// Markers are ordinary files whose existence is the whole message; readers
// test existence only and never read them. A marker that cannot be examined
// counts as absent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quarnel::state {

inline constexpr std::string_view kDataDirLogTarget = "data-dir";

// The data directory, created and locked down; an error when it cannot be
// created or is refused (symbolic link, not a directory, another owner). A
// mode that cannot be narrowed is logged and the directory used as it is.
common::Result<std::filesystem::path> ensure_data_dir();

// The owner the data directory must have; none restores the default (root,
// or this process's user when it is not root). For tests and for a service
// account that administers the directory.
void set_data_dir_owner(std::optional<uid_t> owner);
uid_t data_dir_owner();

// Why the data directory is unavailable (ensure_data_dir's error, naming
// the link or owner that refused it); empty when it is available.
std::string data_dir_unavailable_reason();

// `name` inside the data directory; none when ensure_data_dir fails (its
// error is dropped without a log line; data_dir_unavailable_reason says it).
std::optional<std::filesystem::path> data_dir_file(std::string_view name);

std::optional<std::filesystem::path> settings_json_path();        // settings.json
std::optional<std::filesystem::path> dns_lists_path();            // dns-lists.json
std::optional<std::filesystem::path> detection_overrides_path();  // detection-overrides.json
std::optional<std::filesystem::path> webhooks_json_path();        // webhooks.json
std::optional<std::filesystem::path> custom_feeds_path();         // custom_feeds.json
std::optional<std::filesystem::path> custom_indicators_path();    // custom_indicators.json
std::optional<std::filesystem::path> threat_intel_marker_path();  // threat-intel-disabled
std::optional<std::filesystem::path> dns_pin_declined_path();     // dns-pin-declined
std::optional<std::filesystem::path> dns_pin_consent_path();      // dns-pin-consent-recorded

// ---- marker files -----------------------------------------------------------

enum class Marker : std::uint8_t {
  ThreatIntelDisabled,
  DnsPinDeclined,
  DnsPinConsentRecorded,
  DeepInspectionDisabled,
  PromptInteractiveEnabled,
  CaptureTerminateOnBlockEnabled,
  CaptureAllIpEnabled,
  CaptureLoopbackEnabled,
};

// "threat-intel-disabled", "dns-pin-declined", ...
std::string_view marker_file_name(Marker marker);
std::optional<std::filesystem::path> marker_path(Marker marker);
// Whether the marker's metadata can be read; false without a data directory.
bool marker_exists(Marker marker);
// Writes the marker with `content` (present) or removes it (absent; a
// missing marker is no error).
common::Result<void> set_marker(Marker marker, bool present, std::string_view content);

// The texts the writers put into the markers.
inline constexpr std::string_view kThreatIntelDisabledContent = "threat-intel feeds disabled by the user (Settings)\n";
inline constexpr std::string_view kDeepInspectionDisabledContent = "deep inspection disabled by the user (Settings)\n";
inline constexpr std::string_view kCaptureSwitchContent = "enabled by the user (Settings)\n";
inline constexpr std::string_view kPromptInteractiveContent =
    "interactive ask-to-connect enabled by the user (Settings)\n";
// "system-DNS pin declined by the user (first-run consent), unix=<secs>\n"
std::string dns_pin_declined_content(std::int64_t unix_secs);
// "dns-pin consent answered: allow|decline, unix=<secs>\n"
std::string dns_pin_consent_content(bool allow, std::int64_t unix_secs);

// ---- DNS-pin consent ----------------------------------------------------------

// "decline" while dns-pin-declined exists (whatever the other marker),
// else "allow" while dns-pin-consent-recorded exists, else "unset".
std::string_view read_dns_pin_consent();

// Why an answer to the first-run question was not recorded, by the step
// that failed:
// - record: the consent marker's new text could not be written (a full
//   disk); nothing was changed;
// - decisive: dns-pin-declined could not be written (decline) or removed
//   (allow); nothing was changed;
// - record_rename: the decisive marker was changed but the consent marker
//   could not be put in place.
struct DnsConsentFailure {
  enum class Step : std::uint8_t { record, decisive, record_rename };
  Step step = Step::decisive;
  common::Error error;
};

// The operator's answer to the first-run question. The consent marker's new
// text is written beside it first; then the decisive marker changes (decline
// writes dns-pin-declined, allow removes it); then the consent marker is
// renamed into place. So an answer whose record cannot be written (a full
// disk) changes nothing, and neither does one whose decisive step fails.
std::expected<void, DnsConsentFailure> record_dns_pin_consent(bool allow, std::int64_t unix_secs);

// ---- pinned data source -------------------------------------------------------

inline constexpr std::string_view kDataSourcePinFileName = "data-source.pin";
// The largest pin file read: a name is a few bytes.
inline constexpr std::size_t kDataSourcePinMaxBytes = 4096;

// data-source.pin inside the application's own per-user data directory (the
// desktop framework names it); none when there is none.
std::optional<std::filesystem::path> data_source_pin_path(const std::optional<std::filesystem::path>& app_data_dir);

// White space trimmed, ASCII letters lower-cased; one of "synth", "engine",
// "observe", "conntrack", else none (the empty text included).
std::optional<std::string> normalize_data_source_name(std::string_view text);

// The pinned name, or none when there is no pin file, it cannot be read, is
// not UTF-8 or holds another name.
std::optional<std::string> load_pinned_data_source(const std::optional<std::filesystem::path>& app_data_dir);

}  // namespace quarnel::state
