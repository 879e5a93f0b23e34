// Test support: compares a TOML tree with the tagged JSON of the toml-test
// suite ({"type": ..., "value": ...} for every scalar), which is also what the
// tomllib oracle prints.
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/toml.h"

namespace quarnel::common::toml {

using nlohmann::json;

inline std::string type_of(const Node& n) {
  switch (n.kind) {
    case NodeKind::string: return "string";
    case NodeKind::integer: return "integer";
    case NodeKind::floating: return "float";
    case NodeKind::boolean: return "bool";
    case NodeKind::offset_datetime: return "datetime";
    case NodeKind::local_datetime: return "datetime-local";
    case NodeKind::local_date: return "date-local";
    case NodeKind::local_time: return "time-local";
    default: return "";
  }
}

// Canonical text of an expected date-time, read through the same grammar.
inline std::string canonical_datetime(const std::string& text) {
  auto doc = parse("x = " + text);
  if (!doc || doc->root().entries().size() != 1) return "unparsable:" + text;
  return datetime_text(doc->root().entries()[0].value);
}

// Compares a node with the tagged JSON; appends the first difference to `why`.
inline bool same(const Node& n, const json& expected, const std::string& where, std::string& why) {
  if (n.is_table()) {
    bool tagged_scalar = expected.is_object() && expected.size() == 2 && expected.contains("type") &&
                         expected["type"].is_string();
    if (!expected.is_object() || tagged_scalar) {
      why = where + ": table where a scalar or array is expected";
      return false;
    }
    if (n.entries().size() != expected.size()) {
      why = where + ": " + std::to_string(n.entries().size()) + " keys, expected " + std::to_string(expected.size());
      return false;
    }
    for (const auto& e : n.entries()) {
      const std::string key(e.key);
      if (!expected.contains(key)) {
        why = where + ": unexpected key " + key;
        return false;
      }
      if (!same(e.value, expected[key], where + "." + key, why)) return false;
    }
    return true;
  }
  if (n.is_array()) {
    if (!expected.is_array() || expected.size() != n.elements().size()) {
      why = where + ": array length differs";
      return false;
    }
    for (std::size_t i = 0; i < n.elements().size(); ++i)
      if (!same(n.elements()[i], expected[i], where + "[" + std::to_string(i) + "]", why)) return false;
    return true;
  }
  if (!expected.is_object() || !expected.contains("type") || !expected.contains("value")) {
    why = where + ": scalar where a table or array is expected";
    return false;
  }
  std::string type = expected["type"].get<std::string>();
  std::string value = expected["value"].get<std::string>();
  if (type != type_of(n)) {
    why = where + ": type " + type_of(n) + ", expected " + type;
    return false;
  }
  bool ok = true;
  switch (n.kind) {
    case NodeKind::string: ok = n.string() == value; break;
    case NodeKind::integer: ok = std::to_string(n.integer()) == value; break;
    case NodeKind::boolean: ok = (n.boolean() ? "true" : "false") == value; break;
    case NodeKind::floating: {
      double want = std::strtod(value.c_str(), nullptr);
      ok = std::isnan(want) ? std::isnan(n.floating())
                            : (want == n.floating() && std::signbit(want) == std::signbit(n.floating()));
      break;
    }
    default: ok = datetime_text(n) == canonical_datetime(value); break;
  }
  if (!ok) why = where + ": value differs from " + value;
  return ok;
}

}  // namespace quarnel::common::toml
