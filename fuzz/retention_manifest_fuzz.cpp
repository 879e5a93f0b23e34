// Fuzz target: the retention archive's manifest.json, read when the archive
// directory opens; its names decide which files are deleted, so it is outside
// bytes. Checks that no text reads out of bounds or recurses without limit,
// and that a manifest that reads is written to a text that reads back to the
// same entries and is written to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "monitors/retention_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  if (size > monitors::kManifestMaxBytes) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = monitors::parse_retention_manifest(text);
  if (!entries) return 0;
  const std::string written = monitors::retention_manifest_json(*entries);
  const auto again = monitors::parse_retention_manifest(written);
  if (!again || *again != *entries || monitors::retention_manifest_json(*again) != written) std::abort();
  return 0;
}
