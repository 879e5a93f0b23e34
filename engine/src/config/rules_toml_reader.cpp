#include "config/rules_toml_reader.h"

#include "common/toml_read.h"
#include "config/user_rule_read.h"

namespace quarnel::config {

namespace {

constexpr std::string_view kRulesKey = "rules";

// Hands the store's rules to a sink element by element: rules read with the
// store's record (see `stored_user_rule_spec`).
struct RuleListVisitor final : common::ElementVisitor {
  RuleSink& sink;
  explicit RuleListVisitor(RuleSink& s) : sink(s) {}
  bool wants_size_hint() const override { return true; }
  void size_hint(std::size_t count, std::size_t text_bytes) override { sink.expect(count, text_bytes); }
  common::ReadStatus element(std::size_t, common::ValueSource& v) override {
    UserRule rule;
    auto st = stored_user_rule_spec().read(v, rule);
    if (!st) return st;
    return sink.rule(std::move(rule));
  }
};

// The sink of the whole-list readers: a vector sized once from the hint.
struct VectorRuleSink final : RuleSink {
  std::vector<UserRule>& rules;
  explicit VectorRuleSink(std::vector<UserRule>& r) : rules(r) {}
  void expect(std::size_t count, std::size_t text_bytes) override {
    common::reserve_from_hint(rules, count, text_bytes);
  }
  common::ReadStatus rule(UserRule&& rule) override {
    rules.push_back(std::move(rule));
    return {};
  }
};

struct StoredRuleListCodec {
  using value_type = std::vector<UserRule>;
  static common::ReadStatus read(common::ValueSource& value, std::vector<UserRule>& out) {
    if (value.kind() != common::ValueKind::array)
      return common::read_fail(value.error(common::invalid_type_message(value.describe(), "a sequence")));
    VectorRuleSink sink(out);
    RuleListVisitor visitor(sink);
    return value.read_elements(visitor);
  }
};

}  // namespace

const common::RecordSpec<RulesFile>& record_spec(common::Tag<RulesFile>) {
  static const auto spec =
      common::RecordSpec<RulesFile>("RulesFile").field<StoredRuleListCodec>(kRulesKey, &RulesFile::rules);
  return spec;
}

common::ReadStatus read_rules_document_toml(std::string_view text, RuleSink& sink) {
  // Two streaming passes instead of one tree: the first checks the whole
  // document's syntax and counts the rules (so a syntax error anywhere wins
  // over a rule's error, as when the tree is read after parsing), the second
  // builds each rule while its text is parsed and hands it to the sink, told
  // the count first so that a list is sized once. The
  // tree then never holds more than one rule's nodes, and the inline values
  // of the other keys, which the store ignores, are checked and dropped.
  using common::toml::ParseOptions;
  struct Counter final : common::toml::ElementSink {
    std::size_t count = 0;
    common::ReadStatus element(const common::toml::Document&, const common::toml::Node&) override {
      ++count;
      return {};
    }
  } counter;
  std::size_t text_bytes = 0;
  {
    auto doc = common::toml::parse(
        text, ParseOptions{.keep_wide_integers = true, .borrow_text = true, .stream_key = kRulesKey, .sink = &counter,
                          .drop_unstreamed = true});
    if (!doc) return common::read_fail(std::move(doc.error()));
    const common::toml::Node* list = doc->root().find(kRulesKey);
    if (list && !list->is_array()) {
      // Not a list (a `[rules]` table, a string...): the record's own reading
      // gives the refusal.
      common::TomlValueSource root(*doc, doc->root());
      RulesFile file;
      auto st = common::read_value_as(root, file);
      if (!st) return common::read_fail(std::move(st.error()));
      for (auto& rule : file.rules)
        if (auto given = sink.rule(std::move(rule)); !given) return given;
      return {};
    }
    if (counter.count == 0) return {};
    // What a tree would tell as the list's text: an inline array's own, or
    // the whole document's for `[[rules]]` tables (they have no one span).
    text_bytes = list->has_span() ? list->length : doc->text().size();
  }
  struct Builder final : common::toml::ElementSink {
    RuleListVisitor visitor;
    explicit Builder(RuleSink& rules) : visitor(rules) {}
    common::ReadStatus element(const common::toml::Document& doc, const common::toml::Node& node) override {
      common::TomlValueSource source(doc, node);
      auto st = visitor.element(index++, source);
      if (!st) {
        // As the list inside the record would place and name it.
        source.locate(st.error());
        st.error().add_outer_key(kRulesKey);
        st.error().note_field(kRulesKey);
      }
      return st;
    }
    std::size_t index = 0;
  };
  Builder builder(sink);
  builder.visitor.size_hint(counter.count, text_bytes);
  auto doc = common::toml::parse(
      text, ParseOptions{.keep_wide_integers = true, .borrow_text = true, .stream_key = kRulesKey, .sink = &builder,
                          .drop_unstreamed = true});
  if (!doc) return common::read_fail(std::move(doc.error()));
  return {};
}

common::ReadResult<std::vector<UserRule>> read_rules_document_toml(std::string_view text) {
  std::vector<UserRule> rules;
  VectorRuleSink sink(rules);
  if (auto st = read_rules_document_toml(text, sink); !st) return common::read_fail(std::move(st.error()));
  return rules;
}

common::Result<std::vector<UserRule>> read_rules_toml(std::string_view text) {
  auto rules = read_rules_document_toml(text);
  if (!rules) return common::fail(common::toml::error_report(text, rules.error()));
  return std::move(*rules);
}

}  // namespace quarnel::config
