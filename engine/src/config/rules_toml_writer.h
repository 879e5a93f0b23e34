// Writing the engine's rule list as the TOML text of the rules store.
//
// The layout is fixed byte for byte, because the store is signed over its
// bytes and compared in tests: one `[[rules]]` table per rule, fields in
// declaration order, record fields as `[rules.<key>]` sub-tables after the
// plain lines, arrays of two or more elements spread one element per line.
// So the writer builds each rule as a small table of already formatted
// values (RuleTomlTable) and lays the text out itself rather than going
// through a general TOML serialiser whose layout could drift.
//
// The writer steps below put one field into the rule's table; the rule writer
// walks the field table of UserRule and calls the step that fits each field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/user_rule.h"

namespace quarnel::config {

// One `key = value` line; the value text may span lines (multi-line arrays
// and strings).
struct TomlEntry {
  std::string key;
  std::string value;
};

// The table of one rule under construction: its plain entries, then its
// sub-tables in the order they were added.
struct RuleTomlTable {
  struct SubTable {
    std::string key;
    std::vector<TomlEntry> entries;
  };
  std::vector<TomlEntry> entries;
  std::vector<SubTable> tables;
};

// Value texts as they appear after " = ".
std::string toml_integer_text(std::int64_t value);
std::string toml_bool_text(bool value);
// A TOML string: a basic string with escapes by default, a literal string for
// texts with backslashes that need no escape, a multi-line string for texts
// with line breaks.
std::string toml_string_text(std::string_view text);
// `[]`, `[a]`, or one element per line with four-blank indent and commas.
std::string toml_array_text(std::span<const std::string> element_texts);

// Writer steps of the record and enumeration fields. Each adds one entry (or
// sub-table) to the rule's table, or nothing when the field is absent.
void toml_write_rule_cidr(RuleTomlTable& table, std::string_view key,
                          const std::optional<CidrNetwork>& value);
void toml_write_rule_port_range(RuleTomlTable& table, std::string_view key,
                                const std::optional<PortRange>& value);
void toml_write_rule_protocol(RuleTomlTable& table, const std::optional<Protocol>& value);
void toml_write_rule_priority(RuleTomlTable& table, std::int32_t value);
void toml_write_rule_rate_limit_pps(RuleTomlTable& table, const std::optional<std::uint32_t>& value);
// Fails with "out-of-range value for u64 type" above the largest TOML integer.
common::Result<void> toml_write_rule_shape_rate_bps(RuleTomlTable& table,
                                                    const std::optional<std::uint64_t>& value);
void toml_write_rule_l7_protocol(RuleTomlTable& table, const std::optional<L7Protocol>& value);
void toml_write_rule_direction(RuleTomlTable& table, const std::optional<Direction>& value);
void toml_write_rule_schedule(RuleTomlTable& table, const RuleBox<RuleSchedule>& value);
void toml_write_rule_country_codes(RuleTomlTable& table, const RuleBox<std::vector<std::string>>& value);
void toml_write_rule_l3_protocol(RuleTomlTable& table, const std::optional<L3Protocol>& value);

// The table of one rule, every set field in declaration order.
common::Result<RuleTomlTable> toml_rule_table(const UserRule& rule);

// The complete text of a rules document holding `rules` in list order; an
// empty list is the single line "rules = []". Fails, writing nothing, when a
// rule holds a value that TOML cannot carry.
common::Result<std::string> render_rules_toml(std::span<const UserRule> rules);

}  // namespace quarnel::config
