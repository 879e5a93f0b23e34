// Turning a control-pipe reply into what the read commands print.
//
// A reply is any JSON value. Scripts get it back as compact JSON with keys in
// ascending byte order (the stable automation contract); people get a plain
// text table whose columns are measured in characters. The status reply also
// yields three one-line health verdicts (interception, narration,
// conservation) whose "!!" marks an alarm. Everything here is a pure
// function of the value and never fails: a missing or mistyped key falls
// back to a documented default.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarnel::render {

// Compact JSON (json set) or the table of render_value_table; without a
// final newline.
std::string render_reply(const nlohmann::json& value, bool json);

// Null: empty. Array: "(no rows)", a one-column VALUE table, or one column per
// key of its objects (in order of first appearance). Object: "(no fields)" or
// a FIELD/VALUE table. Scalars: their cell text.
std::string render_value_table(const nlohmann::json& value);

// A value inside a table cell: strings raw, containers as compact JSON.
std::string value_cell_text(const nlohmann::json& value);

// Header line, dash separator, one line per row; columns two spaces apart,
// trailing white space trimmed, every line ending in a newline.
std::string write_text_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows);

struct RuleRow {
  std::string name;
  std::string action;
  std::string match_summary;
  bool active = false;
  bool operator==(const RuleRow&) const = default;
};

// Walks the object elements of a rules array, skipping anything else.
class RuleRowIterator {
 public:
  explicit RuleRowIterator(const nlohmann::json& rules);
  std::optional<RuleRow> next();

 private:
  const nlohmann::json* rules_;
  std::size_t index_ = 0;
};
RuleRowIterator format_rule_rows(const nlohmann::json& rules);

std::optional<std::string> render_interception_line(const nlohmann::json& status);
std::optional<std::string> render_narration_line(const nlohmann::json& status);
std::optional<std::string> render_conservation_line(const nlohmann::json& status);

}  // namespace quarnel::render
