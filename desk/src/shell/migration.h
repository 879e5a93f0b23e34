// Moving the stores of earlier installations into the data directory.
//
// Earlier versions kept their files in the per-user application data
// directory or beside the program; the protected data directory is now their
// only home. An elevated start copies each old file there once, never
// replacing a file already there, and renames the source to "<name>.migrated".
//
// The copy is the one place where an elevated process writes into a
// protected directory on behalf of files a user could have planted, so no
// link is followed at either end: both paths are examined with lstat (a link
// is refused with a warning naming it), the source is opened O_NOFOLLOW and
// must be a regular file of at most kMigrationMaxBytes, and the destination
// is created O_CREAT|O_EXCL|O_NOFOLLOW with mode 0600, so a name that appears
// between the check and the copy makes the copy fail instead of being
// written through. A failed copy removes its partial destination.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace quarnel::shell {

inline constexpr std::string_view kDataDirTarget = "data-dir";
// The largest store moved: the rule store's own cap.
inline constexpr std::size_t kMigrationMaxBytes = std::size_t{128} << 20;

// "rules.json", "settings.json", "webhooks.json", "rules.toml",
// "rules.sidecar.json", "profiles.json".
extern const std::string_view kMigratedFiles[6];

// Moves one file as above; logs its warnings under target "data-dir".
void migrate_data_dir(const std::filesystem::path& source, const std::filesystem::path& destination);

struct MigrationPlaces {
  std::function<bool()> is_elevated;
  std::function<std::optional<std::filesystem::path>()> data_dir;
  std::optional<std::filesystem::path> app_data_dir;
  std::optional<std::filesystem::path> program_dir;
};

// The whole step: nothing unless elevated and the data directory exists;
// then every file from the application data directory, then from the
// program's directory.
void run_data_dir_migration(const MigrationPlaces& places);

}  // namespace quarnel::shell
