#include "config/rules_toml_writer.h"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

namespace quarnel::config {

namespace {

constexpr std::uint64_t kLargestTomlInteger =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// A backslash reads best unescaped (Windows paths), so such texts go into a
// literal string whenever one can hold them: no control character but tab
// and line break, no ''' run, no quote at the end.
bool fits_literal(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return false;
  for (char c : text) {
    if (is_control(c) && c != '\t' && c != '\n') return false;
  }
  return text.find("'''") == std::string_view::npos && text.back() != '\'';
}

void append_escaped(std::string& out, std::string_view text, bool raw_line_breaks) {
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += raw_line_breaks ? "\n" : "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(c)) {
          fmt::format_to(std::back_inserter(out), "\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

template <RuleEnum E>
std::string enum_text(E value) {
  return toml_string_text(enum_name(value));
}

template <typename T>
void add_entry(std::vector<TomlEntry>& entries, std::string_view key, T&& value_text) {
  entries.push_back(TomlEntry{std::string(key), std::forward<T>(value_text)});
}

template <typename T>
inline constexpr bool is_optional_v = false;
template <typename T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// Puts one field of a rule into its table, through the writer step that owns
// the field's type. Every type of UserRule has a branch here; a new type that
// has none fails to compile.
template <typename T>
common::Result<void> write_field(RuleTomlTable& table, std::string_view key, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    add_entry(table.entries, key, toml_string_text(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    add_entry(table.entries, key, toml_bool_text(value));
  } else if constexpr (std::is_same_v<T, RuleAction>) {
    add_entry(table.entries, key, enum_text(value));
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    toml_write_rule_priority(table, value);
  } else if constexpr (std::is_same_v<T, std::optional<CidrNetwork>>) {
    toml_write_rule_cidr(table, key, value);
  } else if constexpr (std::is_same_v<T, std::optional<PortRange>>) {
    toml_write_rule_port_range(table, key, value);
  } else if constexpr (std::is_same_v<T, std::optional<Protocol>>) {
    toml_write_rule_protocol(table, value);
  } else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>) {
    toml_write_rule_rate_limit_pps(table, value);
  } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
    return toml_write_rule_shape_rate_bps(table, value);
  } else if constexpr (std::is_same_v<T, std::optional<L7Protocol>>) {
    toml_write_rule_l7_protocol(table, value);
  } else if constexpr (std::is_same_v<T, std::optional<Direction>>) {
    toml_write_rule_direction(table, value);
  } else if constexpr (std::is_same_v<T, RuleBox<RuleSchedule>>) {
    toml_write_rule_schedule(table, value);
  } else if constexpr (std::is_same_v<T, RuleBox<std::vector<std::string>>>) {
    toml_write_rule_country_codes(table, value);
  } else if constexpr (std::is_same_v<T, std::optional<L3Protocol>>) {
    toml_write_rule_l3_protocol(table, value);
  } else if constexpr (std::is_same_v<T, RuleText> ||
                       std::is_same_v<T, std::optional<bool>> ||
                       std::is_same_v<T, std::optional<std::uint8_t>> ||
                       std::is_same_v<T, std::optional<std::uint16_t>>) {
    if (value) return write_field(table, key, *value);
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>) {
    add_entry(table.entries, key, toml_integer_text(value));
  } else {
    static_assert(!sizeof(T), "UserRule field type without a TOML writer step");
  }
  return {};
}

}  // namespace

std::string toml_integer_text(std::int64_t value) { return fmt::format("{}", value); }

std::string toml_bool_text(bool value) { return value ? "true" : "false"; }

std::string toml_string_text(std::string_view text) {
  const bool multi_line = text.find('\n') != std::string_view::npos;
  std::string out;
  out.reserve(text.size() + 8);
  if (fits_literal(text)) {
    if (multi_line || text.find('\'') != std::string_view::npos) {
      out += "'''\n";
      out += text;
      out += "'''";
    } else {
      out += '\'';
      out += text;
      out += '\'';
    }
    return out;
  }
  const char* quote = multi_line ? "\"\"\"" : "\"";
  out += quote;
  if (multi_line) out += '\n';
  append_escaped(out, text, multi_line);
  out += quote;
  return out;
}

std::string toml_array_text(std::span<const std::string> element_texts) {
  if (element_texts.empty()) return "[]";
  if (element_texts.size() == 1) return "[" + element_texts.front() + "]";
  std::string out = "[\n";
  for (const auto& element : element_texts) {
    out += "    ";
    out += element;
    out += ",\n";
  }
  out += "]";
  return out;
}

void toml_write_rule_cidr(RuleTomlTable& table, std::string_view key,
                          const std::optional<CidrNetwork>& value) {
  if (!value) return;
  auto& sub = table.tables.emplace_back(RuleTomlTable::SubTable{std::string(key), {}});
  add_entry(sub.entries, "addr", toml_string_text(format_ip_address(value->addr)));
  add_entry(sub.entries, "prefix_len", toml_integer_text(value->prefix_len));
}

void toml_write_rule_port_range(RuleTomlTable& table, std::string_view key,
                                const std::optional<PortRange>& value) {
  if (!value) return;
  auto& sub = table.tables.emplace_back(RuleTomlTable::SubTable{std::string(key), {}});
  add_entry(sub.entries, "start", toml_integer_text(value->start));
  add_entry(sub.entries, "end", toml_integer_text(value->end));
}

void toml_write_rule_protocol(RuleTomlTable& table, const std::optional<Protocol>& value) {
  if (value) add_entry(table.entries, "protocol", enum_text(*value));
}

void toml_write_rule_priority(RuleTomlTable& table, std::int32_t value) {
  add_entry(table.entries, "priority", toml_integer_text(value));
}

void toml_write_rule_rate_limit_pps(RuleTomlTable& table, const std::optional<std::uint32_t>& value) {
  if (value) add_entry(table.entries, "rate_limit_pps", toml_integer_text(*value));
}

common::Result<void> toml_write_rule_shape_rate_bps(RuleTomlTable& table,
                                                    const std::optional<std::uint64_t>& value) {
  if (!value) return {};
  if (*value > kLargestTomlInteger) return common::fail("out-of-range value for u64 type");
  add_entry(table.entries, "shape_rate_bps", toml_integer_text(static_cast<std::int64_t>(*value)));
  return {};
}

void toml_write_rule_l7_protocol(RuleTomlTable& table, const std::optional<L7Protocol>& value) {
  if (value) add_entry(table.entries, "l7_protocol", enum_text(*value));
}

void toml_write_rule_direction(RuleTomlTable& table, const std::optional<Direction>& value) {
  if (value) add_entry(table.entries, "direction", enum_text(*value));
}

void toml_write_rule_schedule(RuleTomlTable& table, const RuleBox<RuleSchedule>& value) {
  if (!value) return;
  auto& sub = table.tables.emplace_back(RuleTomlTable::SubTable{"schedule", {}});
  std::vector<std::string> days;
  days.reserve(value->days.size());
  for (auto day : value->days) days.push_back(toml_integer_text(day));
  add_entry(sub.entries, "days", toml_array_text(days));
  add_entry(sub.entries, "start_minute", toml_integer_text(value->start_minute));
  add_entry(sub.entries, "end_minute", toml_integer_text(value->end_minute));
}

void toml_write_rule_country_codes(RuleTomlTable& table, const RuleBox<std::vector<std::string>>& value) {
  if (!value) return;
  std::vector<std::string> codes;
  codes.reserve(value->size());
  for (const auto& code : *value) codes.push_back(toml_string_text(code));
  add_entry(table.entries, "country_codes", toml_array_text(codes));
}

void toml_write_rule_l3_protocol(RuleTomlTable& table, const std::optional<L3Protocol>& value) {
  if (value) add_entry(table.entries, "l3_protocol", enum_text(*value));
}

common::Result<RuleTomlTable> toml_rule_table(const UserRule& rule) {
  RuleTomlTable table;
  common::Result<void> status;
  for_each_user_rule_field([&](const auto& field) {
    if (status) status = write_field(table, field.key, rule.*field.member);
  });
  if (!status) return std::unexpected(status.error());
  return table;
}

common::Result<std::string> render_rules_toml(std::span<const UserRule> rules) {
  if (rules.empty()) return std::string("rules = []\n");
  std::string out;
  auto write_entries = [&out](const std::vector<TomlEntry>& entries) {
    for (const auto& entry : entries) {
      out += entry.key;
      out += " = ";
      out += entry.value;
      out += '\n';
    }
  };
  for (const auto& rule : rules) {
    auto table = toml_rule_table(rule);
    if (!table) return std::unexpected(table.error());
    if (!out.empty()) out += '\n';
    out += "[[rules]]\n";
    write_entries(table->entries);
    for (const auto& sub : table->tables) {
      out += "\n[rules.";
      out += sub.key;
      out += "]\n";
      write_entries(sub.entries);
    }
  }
  return out;
}

}  // namespace quarnel::config
