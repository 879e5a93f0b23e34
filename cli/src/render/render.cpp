#include "render/render.h"

#include <array>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "common/utf8.h"

namespace quarnel::render {

namespace {

using nlohmann::json;

// The writer's compact text, or the failure's text (invalid UTF-8 in a string).
std::optional<std::string> compact(const json& value, std::string* error = nullptr) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

// An unsigned integer (the reader gives every non-negative integer that
// type; a tree built in code may hold it as a signed one).
std::optional<std::uint64_t> unsigned_at(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto n = it->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string value_cell_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return {};
    case json::value_t::string:
      return value.get_ref<const std::string&>();
    default:
      return compact(value).value_or(std::string());
  }
}

std::string write_text_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(headers.size());
  for (std::size_t c = 0; c < headers.size(); ++c) widths[c] = common::count_chars(headers[c]);
  for (const auto& row : rows)
    for (std::size_t c = 0; c < headers.size() && c < row.size(); ++c)
      widths[c] = std::max(widths[c], common::count_chars(row[c]));

  std::string out;
  std::string line;
  const auto emit = [&](const std::vector<std::string>& cells) {
    line.clear();
    for (std::size_t c = 0; c < widths.size(); ++c) {
      if (c > 0) line += "  ";
      std::size_t chars = 0;
      if (c < cells.size()) {
        line += cells[c];
        chars = common::count_chars(cells[c]);
      }
      if (chars < widths[c]) line.append(widths[c] - chars, ' ');
    }
    out += common::trim_unicode_space_end(line);
    out += '\n';
  };
  emit(headers);
  std::vector<std::string> separator;
  separator.reserve(widths.size());
  for (const auto w : widths) separator.emplace_back(w, '-');
  emit(separator);
  for (const auto& row : rows) emit(row);
  return out;
}

std::string render_value_table(const json& value) {
  if (value.is_null()) return {};
  if (value.is_array()) {
    if (value.empty()) return "(no rows)";
    bool all_objects = true;
    for (const auto& element : value) all_objects = all_objects && element.is_object();
    std::vector<std::vector<std::string>> rows;
    rows.reserve(value.size());
    if (!all_objects) {
      for (const auto& element : value) rows.push_back({value_cell_text(element)});
      return write_text_table({"VALUE"}, rows);
    }
    std::vector<std::string> columns;
    for (const auto& element : value)
      for (const auto& [key, _] : element.items())
        if (std::find(columns.begin(), columns.end(), key) == columns.end()) columns.push_back(key);
    for (const auto& element : value) {
      auto& row = rows.emplace_back();
      row.reserve(columns.size());
      for (const auto& column : columns) {
        const auto it = element.find(column);
        row.push_back(it == element.end() ? std::string() : value_cell_text(*it));
      }
    }
    return write_text_table(columns, rows);
  }
  if (value.is_object()) {
    if (value.empty()) return "(no fields)";
    std::vector<std::vector<std::string>> rows;
    rows.reserve(value.size());
    for (const auto& [key, field] : value.items()) rows.push_back({key, value_cell_text(field)});
    return write_text_table({"FIELD", "VALUE"}, rows);
  }
  return value_cell_text(value);
}

std::string render_reply(const json& value, bool json_form) {
  if (!json_form) return render_value_table(value);
  std::string error;
  if (auto text = compact(value, &error)) return std::move(*text);
  return "<json serialize error: " + error + ">";
}

// ---- rule rows ----------------------------------------------------------------

RuleRowIterator::RuleRowIterator(const json& rules) : rules_(&rules) {}

RuleRowIterator format_rule_rows(const json& rules) { return RuleRowIterator(rules); }

std::optional<RuleRow> RuleRowIterator::next() {
  if (!rules_->is_array()) return std::nullopt;
  while (index_ < rules_->size()) {
    const json& rule = (*rules_)[index_++];
    if (!rule.is_object()) continue;
    RuleRow row;
    if (auto it = rule.find("name"); it != rule.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      row.name = it->get<std::string>();
    else if (auto id = rule.find("id"); id != rule.end() && id->is_string())
      row.name = id->get<std::string>();
    else
      row.name = "(unnamed)";
    if (auto it = rule.find("rule_type"); it != rule.end()) row.action = value_cell_text(*it);
    if (auto it = rule.find("active"); it != rule.end() && it->is_boolean()) row.active = it->get<bool>();

    static constexpr std::array<std::string_view, 6> match_keys{"domain", "protocol", "dst_port",
                                                                "src_ip", "dst_ip",   "process_path"};
    static constexpr std::array<std::string_view, 5> row_keys{"id", "name", "rule_type", "active", "priority"};
    std::vector<std::string> parts;
    for (const auto key : match_keys) {
      const auto it = rule.find(key);
      if (it == rule.end() || it->is_null()) continue;
      std::string text;
      if (key == "domain") {
        if (!it->is_string()) continue;
        const auto& domain = it->get_ref<const std::string&>();
        if (domain.empty() || domain == "global") continue;
        text = domain;
      } else if (key == "dst_port" && it->is_object()) {
        // The engine service writes a range as start/end, the desktop's
        // rules as min/max: both read as "443" or "1000-2000".
        auto start = unsigned_at(*it, "start");
        auto end = unsigned_at(*it, "end");
        if (!start && !end && it->contains("min") && it->contains("max")) {
          start = unsigned_at(*it, "min");
          end = unsigned_at(*it, "max");
        }
        text = start && end ? (*start == *end ? fmt::format("{}", *start) : fmt::format("{}-{}", *start, *end))
                            : value_cell_text(*it);
      } else {
        text = value_cell_text(*it);
      }
      parts.push_back(fmt::format("{}={}", key, text));
    }
    std::size_t others = 0;
    for (const auto& [key, field] : rule.items()) {
      if (field.is_null()) continue;
      const auto known = [&](const auto& list) { return std::find(list.begin(), list.end(), key) != list.end(); };
      if (!known(match_keys) && !known(row_keys)) ++others;
    }
    if (others > 0) parts.push_back(fmt::format("+{} more", others));
    row.match_summary = parts.empty() ? "any" : fmt::format("{}", fmt::join(parts, "  "));
    return row;
  }
  return std::nullopt;
}

// ---- status health lines ------------------------------------------------------

std::optional<std::string> render_interception_line(const json& status) {
  if (!status.is_object()) return std::nullopt;
  const auto metrics = status.find("metrics");
  if (metrics == status.end() || !metrics->is_object()) return std::nullopt;
  const auto reinject_failed = unsigned_at(*metrics, "reinject_failed");
  const auto oversized_skipped = unsigned_at(*metrics, "oversized_skipped");
  if (!reinject_failed || !oversized_skipped) return std::nullopt;
  const std::uint64_t passed_unevaluated = unsigned_at(*metrics, "passed_unevaluated").value_or(0);
  const std::uint64_t lost = saturating_add(saturating_add(*reinject_failed, *oversized_skipped), passed_unevaluated);
  if (lost > 0)
    return fmt::format(
        "interception: !! LOSSY — {} packet(s) not enforced (reinject_failed={}, oversized_skipped={}, "
        "passed_unevaluated={}); \"intercept every packet\" is FALSE on this box",
        lost, *reinject_failed, *oversized_skipped, passed_unevaluated);
  if (const auto received = unsigned_at(*metrics, "received"))
    return fmt::format("interception: LOSSLESS ({} packets seen, 0 lost)", *received);
  return "interception: LOSSLESS (0 lost)";
}

std::optional<std::string> render_narration_line(const json& status) {
  if (!status.is_object()) return std::nullopt;
  const auto it = status.find("narration");
  if (it == status.end() || !it->is_string()) return std::nullopt;
  const auto& narration = it->get_ref<const std::string&>();
  if (narration == "live") return "narration: LIVE (kernel-drop blocks are narrated to the UI)";
  if (narration == "absent")
    return "narration: ABSENT (net-event poller not running — kernel-WFP drops are enforced but not narrated)";
  if (narration == "recovering")
    return "narration: !! RECOVERING — net-event enum failing; paced self-heal in progress, kernel-drop narration "
           "dark meanwhile";
  return "narration: " + narration;
}

std::optional<std::string> render_conservation_line(const json& status) {
  if (!status.is_object()) return std::nullopt;
  const auto it = status.find("conservation");
  if (it == status.end() || !it->is_object()) return std::nullopt;
  const auto os_flows = unsigned_at(*it, "os_flows");
  const auto unseen_flows = unsigned_at(*it, "unseen_flows");
  if (!os_flows || !unseen_flows) return std::nullopt;
  if (*unseen_flows > 0)
    return fmt::format("conservation: !! {} of {} OS flow(s) the pump NEVER saw — genuine capture blind spot",
                       *unseen_flows, *os_flows);
  return fmt::format("conservation: COMPLETE ({} post-baseline OS flows, every one seen by the pump)", *os_flows);
}

}  // namespace quarnel::render
