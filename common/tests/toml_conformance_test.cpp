// The public toml-test suite (TOML 1.0.0 cases): every valid document must
// parse to the tagged JSON beside it, every invalid one must be refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/toml.h"

namespace quarnel::common::toml {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path suite_dir() {
  const char* shared = std::getenv("QUARNEL_SHARED_DIR");
  return fs::path(shared ? shared : "../shared") / "conformance" / "toml-test";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string type_of(const Node& n) {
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
std::string canonical_datetime(const std::string& text) {
  auto doc = parse("x = " + text);
  if (!doc || doc->root().entries.size() != 1) return "unparsable:" + text;
  return datetime_text(doc->root().entries[0].value);
}

// Compares a node with the tagged JSON; appends the first difference to `why`.
bool same(const Node& n, const json& expected, const std::string& where, std::string& why) {
  if (n.is_table()) {
    bool tagged_scalar = expected.is_object() && expected.size() == 2 && expected.contains("type") &&
                         expected["type"].is_string();
    if (!expected.is_object() || tagged_scalar) {
      why = where + ": table where a scalar or array is expected";
      return false;
    }
    if (n.entries.size() != expected.size()) {
      why = where + ": " + std::to_string(n.entries.size()) + " keys, expected " + std::to_string(expected.size());
      return false;
    }
    for (const auto& e : n.entries) {
      if (!expected.contains(e.key)) {
        why = where + ": unexpected key " + e.key;
        return false;
      }
      if (!same(e.value, expected[e.key], where + "." + e.key, why)) return false;
    }
    return true;
  }
  if (n.is_array()) {
    if (!expected.is_array() || expected.size() != n.elements.size()) {
      why = where + ": array length differs";
      return false;
    }
    for (std::size_t i = 0; i < n.elements.size(); ++i)
      if (!same(n.elements[i], expected[i], where + "[" + std::to_string(i) + "]", why)) return false;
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
    case NodeKind::string: ok = n.string == value; break;
    case NodeKind::integer: ok = std::to_string(n.integer) == value; break;
    case NodeKind::boolean: ok = (n.boolean ? "true" : "false") == value; break;
    case NodeKind::floating: {
      double want = std::strtod(value.c_str(), nullptr);
      ok = std::isnan(want) ? std::isnan(n.floating)
                            : (want == n.floating && std::signbit(want) == std::signbit(n.floating));
      break;
    }
    default: ok = datetime_text(n) == canonical_datetime(value); break;
  }
  if (!ok) why = where + ": value differs from " + value;
  return ok;
}

std::vector<std::string> cases(std::string_view prefix) {
  std::vector<std::string> out;
  std::ifstream list(suite_dir() / "files-toml-1.0.0");
  std::string line;
  while (std::getline(list, line))
    if (line.starts_with(prefix) && line.ends_with(".toml")) out.push_back(line);
  return out;
}

TEST(TomlConformance, SuiteIsPresent) {
  ASSERT_TRUE(fs::exists(suite_dir() / "files-toml-1.0.0")) << suite_dir();
  EXPECT_GT(cases("valid/").size(), 200u);
  EXPECT_GT(cases("invalid/").size(), 400u);
}

TEST(TomlConformance, ValidDocumentsDecodeToTheirJson) {
  std::vector<std::string> failures;
  for (const auto& name : cases("valid/")) {
    fs::path toml_path = suite_dir() / name;
    fs::path json_path = toml_path;
    json_path.replace_extension(".json");
    auto doc = parse(slurp(toml_path));
    if (!doc) {
      failures.push_back(name + ": refused: " + doc.error().message);
      continue;
    }
    json expected = json::parse(slurp(json_path));
    std::string why;
    if (!same(doc->root(), expected, "", why)) failures.push_back(name + why);
  }
  EXPECT_TRUE(failures.empty()) << [&] {
    std::string all;
    for (const auto& f : failures) all += f + "\n";
    return all;
  }();
}

TEST(TomlConformance, InvalidDocumentsAreRefused) {
  std::vector<std::string> accepted;
  for (const auto& name : cases("invalid/"))
    if (parse(slurp(suite_dir() / name))) accepted.push_back(name);
  EXPECT_TRUE(accepted.empty()) << [&] {
    std::string all;
    for (const auto& f : accepted) all += f + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace quarnel::common::toml
