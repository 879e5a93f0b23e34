// Fuzz target: TOML documents into the parser, the typed reading of every
// node of a parsed tree, and the error report. Checks that nothing reads out
// of bounds or recurses without limit, that every refusal has a place inside
// the text, and that a report always comes out in its layout. Also parses the
// document streaming its top-level `rules` array and checks that the
// elements handed over, and any refusal, are the tree's.
//
//   mkdir -p build/fuzz/toml_corpus
//   build/fuzz/toml_fuzz -max_total_time=60 build/fuzz/toml_corpus common/tests/data/toml-test
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/toml.h"
#include "common/toml_read.h"

namespace quarnel::common::fuzz {

enum class Color { red, green };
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
  static const EnumSpec<Color> spec{{"red", Color::red}, {"green", Color::green}};
  return spec;
}

void check_report(std::string_view text, const ReadError& e) {
  std::string report = toml::error_report(text, e);
  if (report.empty() || report.back() != '\n') std::abort();
  if (e.place && !report.starts_with("TOML parse error at line ")) std::abort();
}

void probe(const toml::Document& doc, const toml::Node& node) {
  {
    TomlValueSource s(doc, node);
    Probe p;
    if (auto st = read_value_as(s, p); !st) check_report(doc.text(), st.error());
  }
  {
    TomlValueSource s(doc, node);
    Color c;
    if (auto st = read_value_as(s, c); !st) check_report(doc.text(), st.error());
  }
  for (const auto& e : node.entries()) probe(doc, e.value);
  for (const auto& e : node.elements()) probe(doc, e);
}

// A node as text with everything a reader could see: kinds, values, keys
// and spans.
void dump(const toml::Node& n, std::string& out) {
  out += std::to_string(static_cast<int>(n.kind)) + '@' + std::to_string(n.offset) + '+' + std::to_string(n.length);
  out += std::to_string(static_cast<int>(n.integer_range()));
  out += ':' + std::string(n.string()) + ':' + std::to_string(n.integer()) + ':' + std::to_string(n.integer_magnitude());
  out += ':' + std::to_string(n.floating()) + ':' + (n.boolean() ? 't' : 'f') + ':';
  if (n.is_datetime()) out += toml::datetime_text(n);
  for (const auto& e : n.entries()) {
    out += '{' + std::string(e.key) + '@' + std::to_string(e.key_offset) + ' ';
    dump(e.value, out);
    out += '}';
  }
  for (const auto& e : n.elements()) {
    out += '[';
    dump(e, out);
    out += ']';
  }
}

struct Collector final : toml::ElementSink {
  std::vector<std::string> seen;
  ReadStatus element(const toml::Document&, const toml::Node& element) override {
    dump(element, seen.emplace_back());
    return {};
  }
};

// Streaming `rules` agrees with the tree: the same refusal at the same place,
// or the same elements in the same order.
void check_streaming(std::string_view text, const ReadResult<toml::Document>& tree) {
  Collector sink;
  auto streamed = toml::parse(text, toml::ParseOptions{.keep_wide_integers = true, .borrow_text = true,
                                                       .stream_key = "rules", .sink = &sink});
  if (streamed.has_value() != tree.has_value()) std::abort();
  if (!tree) {
    if (streamed.error().message != tree.error().message || streamed.error().place != tree.error().place) std::abort();
    return;
  }
  const toml::Node* list = tree->root().find("rules");
  const bool streams = list && list->is_array();
  std::vector<std::string> expected;
  if (streams)
    for (const auto& e : list->elements()) dump(e, expected.emplace_back());
  if (sink.seen != expected) std::abort();
}

}  // namespace quarnel::common::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::common;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = toml::parse(text);
  // Keeping wide integers accepts at least what the strict parse accepts, and
  // what it keeps reads (or is refused) like any other value.
  auto kept = toml::parse(text, toml::ParseOptions{.keep_wide_integers = true});
  if (doc && !kept) std::abort();
  fuzz::check_streaming(text, kept);
  if (kept) fuzz::probe(*kept, kept->root());
  if (!doc) {
    const ReadError& e = doc.error();
    if (!e.place || e.place->offset > size || e.place->line == 0 || e.place->column == 0) std::abort();
    fuzz::check_report(text, e);
    return 0;
  }
  fuzz::probe(*doc, doc->root());
  return 0;
}
