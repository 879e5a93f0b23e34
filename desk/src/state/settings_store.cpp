#include "state/settings_store.h"

#include <array>
#include <cerrno>
#include <mutex>
#include <tuple>

#include "common/ascii.h"
#include "common/atomic_file.h"
#include "common/bytes.h"
#include "common/file_read.h"
#include "crypto/policy_store.h"
#include "state/data_dir.h"

namespace quarnel::state {
namespace fs = std::filesystem;

namespace {

// One settings commit at a time in this process, so that two commits never
// interleave their store and signature renames.
std::mutex g_commit_mu;

constexpr std::array<std::string_view, 5> kTailLevels = {"trace", "debug", "info", "warn", "error"};

std::uint8_t tail_level_of(common::LogLevel level) {
  switch (level) {
    case common::LogLevel::Trace: return 0;
    case common::LogLevel::Debug: return 1;
    case common::LogLevel::Info: return 2;
    case common::LogLevel::Warn: return 3;
    case common::LogLevel::Error: return 4;
  }
  return 0;
}

common::LogLevel logger_level_of(std::uint8_t level) {
  static constexpr std::array<common::LogLevel, 5> kLevels = {common::LogLevel::Trace, common::LogLevel::Debug,
                                                              common::LogLevel::Info, common::LogLevel::Warn,
                                                              common::LogLevel::Error};
  return kLevels[level < kLevels.size() ? level : 0];
}

// Writes the file with its signature; logs a failure. None when the file
// holds the settings, else why it does not: a file that could be written
// but not signed (a full disk, an unusable key) is not written either, so
// the last signed settings stay as they were.
std::optional<std::string> save_settings(const OnDiskSettings& on_disk) {
  const auto path = settings_json_path();
  const auto not_saved = [](const std::string& why) -> std::optional<std::string> {
    LOG_ERROR(kPersistLogTarget, "save_shell_settings failed ({}); settings will not survive restart", why);
    return "settings.json could not be written: " + why;
  };
  if (!path) return not_saved(PersistError::data_dir(data_dir_unavailable_reason()).text());
  const std::string text = render_on_disk_settings(on_disk);
  auto saved = crypto::save_signed_store(*path, common::swept_temp_path(path->parent_path(), "settings.json"),
                                         crypto::StoreKind::SettingsStore, common::as_bytes(text), kPersistLogTarget,
                                         {});
  if (saved) return std::nullopt;
  if (saved.error().step == crypto::SignedSaveError::Step::sign)
    return not_saved("its ML-DSA-65 signature could not be written (the signed file on disk was kept): " +
                     saved.error().error.full_text());
  return not_saved(PersistError::io(saved.error().error).text());
}

}  // namespace

std::uint8_t parse_log_level(std::string_view text) {
  for (std::size_t i = 0; i < kTailLevels.size(); ++i)
    if (common::eq_ignore_case(text, kTailLevels[i])) return static_cast<std::uint8_t>(i);
  return 0;
}

LoadedSettings load_shell_settings() {
  std::optional<std::string> alert;
  return load_shell_settings(alert);
}

LoadedSettings load_shell_settings(std::optional<std::string>& alert) {
  const auto path = settings_json_path();
  if (!path) return std::unexpected(PersistError::data_dir(data_dir_unavailable_reason()));
  auto bytes = common::read_file_bytes<std::string>(*path, kSettingsMaxBytes);
  if (!bytes) {
    if (bytes.error().os_code == ENOENT) return std::optional<OnDiskSettings>{};
    return std::unexpected(PersistError::read(bytes.error()));
  }
  const auto outcome = crypto::verify_store_signature(*path, crypto::StoreKind::SettingsStore, common::as_bytes(*bytes));
  if (outcome == crypto::VerifyOutcome::Invalid) {
    LOG_ERROR(kPersistLogTarget,
              "settings.json ML-DSA-65 signature MISMATCH — settings may have been modified outside Quarnel (path: {})",
              path->string());
    return std::unexpected(PersistError::invalid_signature("settings.json"));
  }
  auto parsed = parse_on_disk_settings(*bytes);
  if (!parsed) return std::unexpected(PersistError::json(parsed.error().message));
  if (is_unsigned_store(outcome)) {
    LOG_WARN(kPersistLogTarget, "{}", unsigned_store_message(*path, outcome));
    alert = std::string(kSettingsUnsignedAlert);
  }
  if (parsed->version == 0) return std::unexpected(PersistError::unsupported_version(0));
  if (parsed->version > 1)
    LOG_WARN(kPersistLogTarget, "settings.json version {} > current 1 — loading v1 subset; will downgrade on next save",
             parsed->version);
  return std::optional<OnDiskSettings>(std::move(*parsed));
}

common::Result<void> mirror_settings_markers(const EngineSettings& s) {
  const std::array<std::tuple<Marker, bool, std::string_view>, 4> markers = {{
      {Marker::DeepInspectionDisabled, !s.deep_inspection_enabled, kDeepInspectionDisabledContent},
      {Marker::CaptureTerminateOnBlockEnabled, s.terminate_on_block_enabled, kCaptureSwitchContent},
      {Marker::CaptureAllIpEnabled, s.capture_all_ip_enabled, kCaptureSwitchContent},
      {Marker::CaptureLoopbackEnabled, s.capture_loopback_enabled, kCaptureSwitchContent},
  }};
  common::Result<void> first{};
  for (const auto& [marker, present, content] : markers)
    if (auto r = set_marker(marker, present, content); !r && first) first = std::move(r);
  return first;
}

LiteDnsProviderStatus lite_dns_provider_status(const EngineSettings& s) {
  LiteDnsProviderStatus status{s.dns_provider, {}, s.dns_profile_id};
  if (s.dns_provider == "dot")
    status.provider_servers = s.dns_dot_servers;
  else if (s.dns_provider == "doh")
    status.provider_servers = s.dns_doh_servers;
  else if (s.dns_provider == "doq")
    status.provider_servers = s.dns_doq_servers;
  return status;
}

std::optional<std::string> commit_shell_settings(const SettingsCommitHooks& hooks, const EngineSettings& settings,
                                                 const std::optional<std::string>& active_profile_id,
                                                 const common::Clock& clock) {
  std::lock_guard commit(g_commit_mu);

  // 1. Save and sign.
  const std::int64_t now_ms = clock.wall_ms();
  auto unsaved =
      save_settings(OnDiskSettings{1, now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0, settings, active_profile_id});

  // 2. The engine.
  if (hooks.push_settings_to_engine) hooks.push_settings_to_engine(settings);

  // 3. The log level.
  const std::uint8_t wanted = parse_log_level(settings.log_level);
  const std::uint8_t current =
      hooks.log_tail_level ? hooks.log_tail_level() : tail_level_of(common::Logger::instance().min_level());
  if (wanted != current) {
    const bool live = hooks.replace_engine_log_filter && hooks.replace_engine_log_filter(settings.log_level);
    LOG_INFO(kSettingsLogTarget, "log level → '{}' ({})", settings.log_level,
             live ? "applied to live engine tracing + ring floor"
                  : "ring floor applied; engine tracing not running — filter applies at next engine start");
    if (hooks.set_log_tail_level)
      hooks.set_log_tail_level(wanted);
    else
      common::Logger::instance().set_min_level(logger_level_of(wanted));
  }

  // 4. The lite DNS proxy, while it runs.
  if (hooks.hot_swap_lite_dns && hooks.hot_swap_lite_dns(settings, lite_dns_provider_status(settings)))
    LOG_INFO(kLiteDnsLogTarget, "resolver hot-swapped (transport={}, profile={})", settings.dns_provider,
             settings.dns_profile_id);

  // 5. The user interface.
  if (hooks.emit) hooks.emit("settings-changed", settings_changed_payload(settings, active_profile_id));
  return unsaved;
}

}  // namespace quarnel::state
