#include "config/rules_toml_reader.h"

#include "common/toml_read.h"
#include "config/user_rule_read.h"

namespace quarnel::config {

const common::RecordSpec<RulesFile>& record_spec(common::Tag<RulesFile>) {
  static const auto spec = common::RecordSpec<RulesFile>("RulesFile").field("rules", &RulesFile::rules);
  return spec;
}

common::ReadResult<std::vector<UserRule>> read_rule_list_toml(common::ValueSource& value) {
  std::vector<UserRule> rules;
  auto st = common::read_value_as(value, rules);
  if (!st) return common::read_fail(std::move(st.error()));
  return rules;
}

common::ReadResult<std::vector<UserRule>> read_rules_document_toml(std::string_view text) {
  auto file = common::read_toml_record<RulesFile>(text);
  if (!file) return common::read_fail(std::move(file.error()));
  return std::move(file->rules);
}

common::Result<std::vector<UserRule>> read_rules_toml(std::string_view text) {
  auto file = common::read_toml<RulesFile>(text);
  if (!file) return std::unexpected(file.error());
  return std::move(file->rules);
}

}  // namespace quarnel::config
