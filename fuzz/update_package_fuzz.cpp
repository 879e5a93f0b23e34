// Fuzz target: what the updater reads from the release server before and
// after the signature check: the package archive, the minisign signature
// file, the manifest's version and date texts. The first byte picks the
// reader. Checks that nothing reads out of bounds, that every member found
// lies inside the input, and that a version that reads writes back to the
// same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/minisign.h"
#include "shell/update_package.h"
#include "shell/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::shell;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto members = read_update_package(text);
      if (!members) return 0;
      if (members->size() != kShippedFiles.size()) std::abort();
      for (const auto& m : *members)
        if (m.bytes.data() < text.data() || m.bytes.data() + m.bytes.size() > text.data() + text.size()) std::abort();
      return 0;
    }
    case 1: {
      (void)parse_minisign_signature(text);
      (void)parse_minisign_public_key(text);
      return 0;
    }
    case 2: {
      auto v = parse_semantic_version(text);
      if (v && v->text() != text) std::abort();
      if (v && compare_versions(*v, *v) != 0) std::abort();
      return 0;
    }
    default: {
      auto d = parse_release_date(text);
      if (d) (void)release_date_text(*d);
      return 0;
    }
  }
}
