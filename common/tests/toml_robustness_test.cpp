// Mutated documents (the conformance files with bytes changed, cut or
// repeated) must never crash or hang the parser, the typed reading of any
// node, or the error report; run under the sanitizers of the test build.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/toml.h"
#include "common/toml_read.h"
#include "common/testing/project_file.h"

namespace quarnel::common::robust {

enum class Color { red, green, blue };
struct Probe {
  std::string s;
  std::uint8_t u8 = 0;
  double f = 0;
  std::vector<std::string> list;
  std::optional<Color> color;
  std::vector<Probe> nested;
};

const RecordSpec<Probe>& record_spec(Tag<Probe>) {
  static const auto spec = RecordSpec<Probe>("Probe")
                               .field("s", &Probe::s, Presence::required)
                               .field("u8", &Probe::u8)
                               .field("f", &Probe::f)
                               .field("list", &Probe::list)
                               .field("color", &Probe::color, Presence::required_in_array)
                               .field("nested", &Probe::nested);
  return spec;
}
const EnumSpec<Color>& enum_spec(Tag<Color>) {
  static const EnumSpec<Color> spec{{"red", Color::red}, {"green", Color::green}, {"blue", Color::blue}};
  return spec;
}

namespace {

namespace fs = std::filesystem;

struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
};

std::string mutate(std::string text, Rng& rng) {
  static const char kBytes[] = "[]{}=,.\"'\n\r#\\ \t0aZ_-+:eT\x01\x7f\xc3\xa9\xff";
  switch (rng.below(4)) {
    case 0:
      if (!text.empty()) text.resize(rng.below(text.size()));
      break;
    case 1:
      for (int k = 0; k < 3 && !text.empty(); ++k) text[rng.below(text.size())] = kBytes[rng.below(sizeof kBytes - 1)];
      break;
    case 2:
      if (!text.empty()) {
        std::size_t at = rng.below(text.size());
        text.insert(at, 1, kBytes[rng.below(sizeof kBytes - 1)]);
      }
      break;
    default:
      if (!text.empty()) {
        std::size_t a = rng.below(text.size()), n = rng.below(text.size() - a) + 1;
        text.insert(rng.below(text.size()), text.substr(a, n));
      }
  }
  return text;
}

// Reads every node of the tree as several types and renders each error.
void probe(const toml::Document& doc, const toml::Node& node, std::size_t& reports) {
  auto report = [&](ReadStatus st) {
    if (!st) reports += toml::error_report(doc.text(), st.error()).empty() ? 0 : 1;
  };
  {
    TomlValueSource s(doc, node);
    Probe p;
    report(read_value_as(s, p));
  }
  {
    TomlValueSource s(doc, node);
    std::vector<std::string> v;
    report(read_value_as(s, v));
  }
  {
    TomlValueSource s(doc, node);
    Color c;
    report(read_value_as(s, c));
  }
  {
    TomlValueSource s(doc, node);
    std::uint64_t u = 0;
    report(read_with<Usize>(s, u));
  }
  for (const auto& e : node.entries()) probe(doc, e.value, reports);
  for (const auto& e : node.elements()) probe(doc, e, reports);
}

TEST(TomlRobustness, MutatedSuiteDocuments) {
  const fs::path dir = common::testing::project_file("common/tests/data/toml-test");
  std::ifstream list(dir / "files-toml-1.0.0");
  ASSERT_TRUE(list) << dir;
  Rng rng{0x9E3779B97F4A7C15ull};
  std::string name;
  std::size_t parsed = 0, refused = 0, reports = 0;
  while (std::getline(list, name)) {
    if (!name.ends_with(".toml")) continue;
    std::ifstream in(dir / name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    for (int round = 0; round < 16; ++round) {
      std::string m = mutate(text, rng);
      auto doc = toml::parse(m);
      if (!doc) {
        ++refused;
        std::string r = toml::error_report(m, doc.error());
        ASSERT_TRUE(r.starts_with("TOML parse error at line ")) << r;
        continue;
      }
      ++parsed;
      probe(*doc, doc->root(), reports);
    }
  }
  EXPECT_GT(parsed, 1000u);
  EXPECT_GT(refused, 1000u);
  EXPECT_GT(reports, 1000u);
}

}  // namespace
}  // namespace quarnel::common::robust
