// The signed-update component: the "updater" plugin of the desktop.
//
// Three operations. `Updater::check` reads the release manifest from the
// channel's endpoints (the first that answers wins) and offers an `Update`
// only when its version is newer than the running one in semantic-version
// order. `Update::download` fetches the package, reporting each chunk, and
// verifies its minisign signature against the configured key before the
// bytes are handed out; the version its signed comment names must be the
// offered one, so an older package the key once signed cannot be replayed
// under a newer manifest. `Update::install` checks the version and the
// signature once more (so no caller can install bytes that did not come
// from this update) and installs the package's files (update_package.h).
//
// The manifest is a JSON object:
//   {"version": "1.0.4", "notes": "…" or null, "date": RFC 3339 text or null,
//    "url": "https://…/package.tar", "signature": Base64 of the .minisig file}
// An answer of 204 means "nothing offered". Transfers are https only, follow
// no redirects, have a time limit, and are capped as the bytes arrive
// (manifest 1 MiB, package 256 MiB), not by what Content-Length claims. A
// package transfer under 1 KiB a second for 30 seconds is stopped.
//
// The blocking forms run on the caller's thread; the `_async` forms run the
// same work on a thread of its own and hand the result back to the awaiting
// coroutine, so a transfer never holds a runtime worker, and a cancelled or
// timed-out wait aborts the transfer.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/update_progress.h"
#include "common/task.h"

namespace quarnel::shell {

struct AppContext;

template <typename T>
using UpdateResult = std::expected<T, std::string>;

inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPackageBytes = std::size_t{256} << 20;

// Semantic versions 2.0.0: MAJOR.MINOR.PATCH, an optional pre-release after
// "-" and optional build metadata after "+" (ignored in comparisons).
struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;
  std::string build;
  std::string text() const;
};
UpdateResult<SemanticVersion> parse_semantic_version(std::string_view text);
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// The release a package was signed as: scripts/make-release signs it with
// the trusted comment "quarnel-desk <version>", which the signature covers.
// The version named there, or none when the comment names none.
inline constexpr std::string_view kReleaseCommentPrefix = "quarnel-desk ";
std::optional<std::string> release_version_in_comment(std::string_view comment);

// An RFC 3339 time as the manifest gives it.
struct ReleaseDate {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;
};
UpdateResult<ReleaseDate> parse_release_date(std::string_view text);
// "2025-03-01 9:05:00.0 +00:00:00": the form the update commands answer with.
std::string release_date_text(const ReleaseDate& date);

struct UpdaterOptions {
  std::chrono::milliseconds manifest_timeout{30'000};
  std::chrono::milliseconds package_timeout{15 * 60'000};
  // A package transfer that stays under this rate for the window is
  // stopped: the long limit above is for slow links, not for a trickle.
  std::size_t package_min_bytes_per_second = 1024;
  std::chrono::seconds package_stall_window{30};
  std::size_t max_manifest_bytes = kMaxManifestBytes;
  std::size_t max_package_bytes = kMaxPackageBytes;
  // Roots in PEM trusted instead of the system store: only tests' own CAs.
  std::string ca_pem;
};

// What the running "updater" plugin holds: its settings from the
// application configuration and the facts of this installation.
// The optional key of the updater's settings that pins the release signing
// certificate: its SHA-1 thumbprint, 40 hexadecimal digits in any case,
// colons or white space allowed between them. With it set, the install
// command refuses a package whose code signature is not that certificate's.
inline constexpr std::string_view kReleaseCertPinKey = "release_cert_thumbprint";

struct UpdaterPluginConfig {
  std::string settings_json;  // {"endpoints": [...], "pubkey": "...", "release_cert_thumbprint"?: "..."}
  SemanticVersion current;
  std::filesystem::path program_dir;
  UpdaterOptions options;
};
// From the application context, for the program running from os::program_dir().
UpdateResult<UpdaterPluginConfig> updater_plugin_config(const AppContext& context);

// Set when a transfer should end early.
using AbortFlag = std::shared_ptr<std::atomic<bool>>;
// One chunk of the package: its size and the announced total (0: none).
using ChunkFn = std::function<void(std::size_t chunk_bytes, std::uint64_t announced_total)>;

struct UpdaterCore;

class Update {
 public:
  const std::string& version() const { return version_text_; }
  const SemanticVersion& semantic_version() const { return version_; }
  const std::optional<std::string>& notes() const { return notes_; }
  const std::optional<std::string>& date_text() const { return date_text_; }
  const std::optional<ReleaseDate>& date() const { return date_; }
  const std::string& package_url() const { return url_; }

  // The package's bytes, verified.
  UpdateResult<std::string> download(const ChunkFn& on_chunk, const AbortFlag& abort) const;
  common::Task<UpdateResult<std::string>> download_async(ChunkFn on_chunk) const;
  // Installs verified bytes of this update into the program directory.
  UpdateResult<void> install(std::string_view package) const;
  common::Task<UpdateResult<void>> install_async(std::string package) const;

 private:
  friend class Updater;
  std::shared_ptr<const UpdaterCore> core_;
  std::string version_text_;
  SemanticVersion version_;
  std::optional<std::string> notes_;
  std::optional<std::string> date_text_;
  std::optional<ReleaseDate> date_;
  std::string url_;
  std::string signature_;  // the signature file's text
};

class Updater {
 public:
  const std::vector<std::string>& endpoints() const;
  const SemanticVersion& current_version() const;
  // The offered update, or none when the manifest offers nothing newer.
  UpdateResult<std::optional<Update>> check(const AbortFlag& abort) const;
  common::Task<UpdateResult<std::optional<Update>>> check_async() const;

  // The update a manifest text describes (already fetched), as check does.
  UpdateResult<std::optional<Update>> offer_from_manifest(std::string_view manifest) const;

 private:
  friend class UpdaterBuilder;
  std::shared_ptr<const UpdaterCore> core_;
};

// The updater as the plugin's configuration describes it; the endpoint list
// can be replaced before it is built.
class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(std::shared_ptr<const UpdaterPluginConfig> config);
  // Refused when empty or when an endpoint is not an https URL.
  UpdateResult<void> set_endpoints(std::vector<std::string> urls);
  UpdateResult<Updater> build() const;

 private:
  std::shared_ptr<const UpdaterPluginConfig> config_;
  std::optional<std::vector<std::string>> endpoints_;
};

// The "update-progress" events of a download, as the update commands send them.
using commands::UpdateProgress;
using commands::UpdateProgressSteps;
using commands::update_progress_payload;

}  // namespace quarnel::shell
