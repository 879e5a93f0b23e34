// The search for "config.toml" and the three outcome lines.
#include <cerrno>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/file_read.h"
#include "common/utf8.h"
#include "config/engine_config.h"
#include "os/paths.h"

namespace quarnel::config {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigName = "config.toml";
constexpr const char* kRulesName = "rules.toml";

enum class FileRead { Text, Unusable, TooLarge, NotUtf8 };

// Reads `path` whole when it is a regular file within the cap, without
// blocking on a FIFO left under the name (common/file_read.h).
FileRead read_config_file(const fs::path& path, std::string& out) {
  auto bytes = common::read_file_bytes<std::string>(path, kConfigFileMaxBytes);
  if (!bytes) return bytes.error().os_code == EFBIG ? FileRead::TooLarge : FileRead::Unusable;
  out = std::move(*bytes);
  return common::valid_utf8(out) ? FileRead::Text : FileRead::NotUtf8;
}

struct Candidate {
  fs::path open_path;   // what is opened
  std::string shown;    // how messages name it
  fs::path rules_path;  // rules file beside it
};

std::vector<Candidate> candidates(const ConfigLocations& where) {
  std::vector<Candidate> list;
  if (where.program_dir && !where.program_dir->empty()) {
    const fs::path p = *where.program_dir / kConfigName;
    list.push_back({p, p.string(), *where.program_dir / kRulesName});
  }
  const fs::path local = where.working_dir.empty() ? fs::path(kConfigName) : where.working_dir / kConfigName;
  list.push_back({local, kConfigName, fs::path(kRulesName)});
  return list;
}

}  // namespace

ConfigLocations ConfigLocations::of_process() {
  ConfigLocations where;
  fs::path dir = os::program_dir();
  if (!dir.empty()) where.program_dir = std::move(dir);
  return where;
}

Config default_engine_config() { return default_engine_config(ConfigLocations::of_process().program_dir); }

Config default_engine_config(const std::optional<fs::path>& program_dir) {
  Config c;
  if (program_dir && !program_dir->empty()) c.rules_path = *program_dir / kRulesName;
  return c;
}

Config load_engine_config() { return load_engine_config(ConfigLocations::of_process()); }

Config load_engine_config(const ConfigLocations& where) {
  std::string text;
  for (const auto& cand : candidates(where)) {
    switch (read_config_file(cand.open_path, text)) {
      case FileRead::Unusable:
        continue;
      case FileRead::TooLarge:
        // As for bad UTF-8: say why the operator's file is passed over.
        LOG_WARN(kConfigLogTarget, "config.toml is larger than {} bytes ({}) \u2014 skipping", kConfigFileMaxBytes,
                 cand.shown);
        continue;
      case FileRead::NotUtf8:
        // Without this line the search would end claiming that no file was
        // found although the operator's file is right there.
        LOG_WARN(kConfigLogTarget, "config.toml is not valid UTF-8 ({}) \u2014 skipping", cand.shown);
        continue;
      case FileRead::Text:
        break;
    }
    auto cfg = read_engine_config_toml(text, where.program_dir);
    if (!cfg) {
      LOG_WARN(kConfigLogTarget, "config.toml parse error ({}): {}", cand.shown,
               mask_secrets_in_report(cfg.error().message));
      continue;
    }
    LOG_INFO(kConfigLogTarget, "Config loaded from {}", cand.shown);
    cfg->rules_path = cand.rules_path;
    return std::move(*cfg);
  }
  LOG_INFO(kConfigLogTarget, "No config.toml found \u2014 using built-in defaults");
  return default_engine_config(where.program_dir);
}

}  // namespace quarnel::config
