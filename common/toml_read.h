// Typed reading of TOML: the ValueSource over our TOML tree, and the entry
// points that parse a document and read it as a declared record.
//
// The source places errors at the span of the value being read. Tables that
// were never written themselves (implicit parents, dotted-key tables, the
// root) have no span, so an error there bubbles up to the nearest written
// value; when there is none the report names the key path instead. A TOML
// date-time in the place of a record reads as a table with no known key, and
// enumerations take the TOML forms (a name, or a one-entry table whose value
// is empty).
//
// Documents are parsed keeping integers outside the i64 range: such a value
// is refused where it is read, by the range check of the reader's type ("u64"
// takes up to 2^64 - 1; every signed type refuses it), and one whose
// magnitude exceeds 2^64 - 1 by "integer out of range", the parser's own
// message. A value no reader reads (a skipped key) refuses nothing.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/toml.h"
#include "common/typed_read.h"

namespace quarnel::common {

class TomlValueSource final : public ValueSource {
 public:
  TomlValueSource(const toml::Document& doc, const toml::Node& node) : doc_(doc), node_(node) {}

  const toml::Node& node() const { return node_; }

  ValueKind kind() override;
  std::string describe() override;
  ReadError error(std::string message) override;
  void locate(ReadError& e) override;
  ReadResult<std::string> take_string() override;
  ReadResult<Integer> take_integer() override;
  ReadResult<double> take_float() override;
  ReadResult<bool> take_bool() override;
  ReadStatus take_null() override;
  ReadStatus skip() override { return {}; }
  ReadStatus read_entries(EntryVisitor& visitor) override;
  ReadStatus read_elements(ElementVisitor& visitor) override;
  ReadResult<std::size_t> read_variant(std::span<const std::string_view> names,
                                       std::optional<std::size_t> unknown) override;

 private:
  ReadError kind_error();
  const toml::Document& doc_;
  const toml::Node& node_;
};

// Parses `text` and reads its top-level table as T. The error is a ReadError
// with place and key path (a syntax error included).
template <typename T>
ReadResult<T> read_toml_record(std::string_view text) {
  // The text outlives the document here, so the document borrows it.
  auto doc = toml::parse(text, toml::ParseOptions{.keep_wide_integers = true, .borrow_text = true});
  if (!doc) return read_fail(std::move(doc.error()));
  TomlValueSource root(*doc, doc->root());
  T out{};
  auto st = read_value_as(root, out);
  if (!st) return read_fail(std::move(st.error()));
  return out;
}

// As read_toml_record, with the error turned into the report text.
template <typename T>
Result<T> read_toml(std::string_view text) {
  auto r = read_toml_record<T>(text);
  if (!r) return fail(toml::error_report(text, r.error()));
  return std::move(*r);
}

}  // namespace quarnel::common
