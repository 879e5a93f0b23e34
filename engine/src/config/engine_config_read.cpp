// Reading a whole "config.toml" document into `Config`.
#include "common/toml_read.h"
#include "config/config_section_specs.h"
#include "config/engine_config.h"

namespace quarnel::config {

common::Result<Config> read_engine_config_toml(std::string_view text) {
  return read_engine_config_toml(text, ConfigLocations::of_process().program_dir);
}

common::Result<Config> read_engine_config_toml(std::string_view text,
                                               const std::optional<std::filesystem::path>& program_dir) {
  auto cfg = common::read_toml_record<Config>(text);
  if (!cfg) return common::fail(config_error_report(text, cfg.error()));
  cfg->rules_path = default_engine_config(program_dir).rules_path;
  return std::move(*cfg);
}

}  // namespace quarnel::config
