// Fuzz target: a downloaded block list, from the body bytes and the
// Content-Type the source sent to the set of names the filter holds. The
// first byte picks a charset; the rest is the body. Checks that no input
// reads out of bounds; that the decoded text is valid UTF-8 and grows no
// more than the UTF-16 and Latin-1 decodings can make it; that every name of
// the set matches itself; and that the set written back as a list reads to
// the same set (less the names a list never lists).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "dns/blocklist_source.h"

namespace {

constexpr const char* kContentTypes[] = {
    "",
    "text/plain",
    "text/plain; charset=utf-8",
    "text/plain; charset=ISO-8859-1",
    "text/plain;charset=\"utf-16le\"",
    "text/plain; charset=UTF-16BE",
    "text/plain; charset=windows-1252",
    "text/plain; charset=koi8-r",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::dns;
  if (size == 0) return 0;
  HttpResponse response{200, kContentTypes[data[0] % std::size(kContentTypes)],
                        std::string(reinterpret_cast<const char*>(data) + 1, size - 1)};
  const std::size_t body_size = response.body.size();
  const std::string copied = decode_http_body(response);
  const std::string text = decode_http_body(std::move(response));
  if (copied != text) std::abort();
  if (!quarnel::common::valid_utf8(text)) std::abort();
  // At worst every byte becomes a replacement character (three bytes).
  if (text.size() > 3 * body_size + 3) std::abort();

  const auto set = parse_blocklist_text(text);
  std::vector<std::string> names;
  set->for_each([&](std::string_view name) { names.emplace_back(name); });
  if (names.size() != set->size()) std::abort();
  // A list skips the lines naming the host itself in their lower-case forms
  // only, and a line whose name is all dots is the empty name: written back
  // as the set holds them, those names are not listed again.
  auto relisted = [](const std::string& name) {
    return !name.empty() && name != "localhost" && name != "localhost.localdomain";
  };
  std::string listed;
  std::size_t expected = 0;
  for (const auto& name : names) {
    if (!set->contains_exact(name) || !blocklist_contains_domain(*set, name)) std::abort();
    if (!relisted(name)) continue;
    listed += "0.0.0.0 " + name + "\n";
    ++expected;
  }
  const auto again = parse_blocklist_text(listed);
  if (again->size() != expected) std::abort();
  for (const auto& name : names)
    if (relisted(name) && !again->contains_exact(name)) std::abort();
  return 0;
}
