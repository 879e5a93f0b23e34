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
#include "common/testing/project_file.h"
#include "common/tests/toml_tagged.h"

namespace quarnel::common::toml {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path suite_dir() { return testing::project_file("common/tests/data/toml-test"); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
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

// Whether the tree holds an integer outside the i64 range anywhere.
bool holds_wide_integer(const Node& n) {
  if (n.kind == NodeKind::integer) return n.integer_range() != IntegerRange::fits;
  for (const auto& e : n.entries())
    if (holds_wide_integer(e.value)) return true;
  for (const auto& e : n.elements())
    if (holds_wide_integer(e)) return true;
  return false;
}

// Typed reading parses keeping wide integers: the suite's valid documents
// must decode alike, and an invalid one may get past the parser only by an
// integer that every signed reading then refuses.
TEST(TomlConformance, KeepingWideIntegersChangesNoVerdict) {
  std::vector<std::string> failures;
  const ParseOptions keep{.keep_wide_integers = true};
  for (const auto& name : cases("valid/")) {
    fs::path toml_path = suite_dir() / name;
    fs::path json_path = toml_path;
    json_path.replace_extension(".json");
    auto doc = parse(slurp(toml_path), keep);
    std::string why;
    if (!doc)
      failures.push_back(name + ": refused: " + doc.error().message);
    else if (!same(doc->root(), json::parse(slurp(json_path)), "", why))
      failures.push_back(name + why);
  }
  for (const auto& name : cases("invalid/"))
    if (auto doc = parse(slurp(suite_dir() / name), keep); doc && !holds_wide_integer(doc->root()))
      failures.push_back(name + ": accepted");
  EXPECT_TRUE(failures.empty()) << [&] {
    std::string all;
    for (const auto& f : failures) all += f + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace quarnel::common::toml
