#include "config/rules_toml_reader.h"

#include "common/toml_read.h"
#include "config/user_rule_read.h"

namespace quarnel::config {

namespace {

// The store's rule list: rules read with the store's record (see
// `stored_user_rule_spec`).
struct StoredRuleListCodec {
  using value_type = std::vector<UserRule>;
  static common::ReadStatus read(common::ValueSource& value, std::vector<UserRule>& out) {
    if (value.kind() != common::ValueKind::array)
      return common::read_fail(value.error(common::invalid_type_message(value.describe(), "a sequence")));
    struct Visitor final : common::ElementVisitor {
      std::vector<UserRule>& rules;
      explicit Visitor(std::vector<UserRule>& r) : rules(r) {}
      bool wants_size_hint() const override { return true; }
      void size_hint(std::size_t count, std::size_t text_bytes) override {
        common::reserve_from_hint(rules, count, text_bytes);
      }
      common::ReadStatus element(std::size_t, common::ValueSource& v) override {
        rules.emplace_back();
        return stored_user_rule_spec().read(v, rules.back());
      }
    } visitor(out);
    return value.read_elements(visitor);
  }
};

}  // namespace

const common::RecordSpec<RulesFile>& record_spec(common::Tag<RulesFile>) {
  static const auto spec =
      common::RecordSpec<RulesFile>("RulesFile").field<StoredRuleListCodec>("rules", &RulesFile::rules);
  return spec;
}

common::ReadResult<std::vector<UserRule>> read_rule_list_toml(common::ValueSource& value) {
  std::vector<UserRule> rules;
  auto st = StoredRuleListCodec::read(value, rules);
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
