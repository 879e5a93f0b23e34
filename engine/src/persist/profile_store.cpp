#include "persist/profile_store.h"

#include <algorithm>
#include <memory>

#include "common/log.h"
#include "config/app_profile_json.h"
#include "os/paths.h"
#include "persist/store_text.h"

namespace quarnel::persist {
namespace fs = std::filesystem;
using config::AppProfile;

fs::path default_profiles_json_path() {
  const fs::path dir = os::program_dir();
  if (dir.empty()) return "profiles.json";
  return dir / "profiles.json";
}

std::vector<AppProfile> load_app_profiles(const fs::path& path) {
  auto file = read_store_text(path, kProfileStoreMaxBytes);
  if (!file) {
    LOG_WARN(kPersistLogTarget, "Could not read profiles.json ({}): {}", path.string(), file.error().full_text());
    return {};
  }
  if (!file->found) {
    LOG_DEBUG(kPersistLogTarget, "profiles.json not found at {} — starting with no profiles", path.string());
    return {};
  }
  auto profiles = config::read_app_profile_list_json(file->text);
  if (!profiles) {
    LOG_WARN(kPersistLogTarget, "profiles.json at {} is malformed ({}). Starting with no profiles.", path.string(),
             profiles.error().full_text());
    return {};
  }
  LOG_INFO(kPersistLogTarget, "Application profiles loaded from disk path={} count={}", path.string(),
           profiles->size());
  return std::move(*profiles);
}

std::size_t glob_literal_count(std::string_view glob) {
  std::size_t count = 0;
  for (const char c : glob) {
    const auto byte = static_cast<unsigned char>(c);
    // Continuation bytes belong to the character their lead byte counted.
    if ((byte & 0xC0) == 0x80) continue;
    if (c != '*' && c != '?') ++count;
  }
  return count;
}

void sort_app_profiles(std::vector<AppProfile>& profiles) {
  struct Keyed {
    std::size_t literals;
    AppProfile* profile;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(profiles.size());
  for (auto& p : profiles) keyed.push_back({glob_literal_count(p.exe_glob), &p});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.literals != b.literals) return a.literals > b.literals;
    // std::string compares bytes as unsigned char through char_traits<char>.
    return a.profile->id < b.profile->id;
  });
  std::vector<AppProfile> sorted;
  sorted.reserve(profiles.size());
  for (auto& k : keyed) sorted.push_back(std::move(*k.profile));
  profiles = std::move(sorted);
}

void publish_app_profiles(core::SwappableList<core::ProfileList>& slot, std::vector<AppProfile> profiles) {
  sort_app_profiles(profiles);
  slot.store(std::make_shared<const core::ProfileList>(std::move(profiles)));
}

void publish_app_profiles(core::PacketFilter& core, std::vector<AppProfile> profiles) {
  publish_app_profiles(core.profiles, std::move(profiles));
}

}  // namespace quarnel::persist
