// The page host's request path decoding over arbitrary request paths: the
// decoded path is never longer than the request, a path without escapes or
// a trailing "/" comes back as it was, and a path written out again with
// every byte escaped decodes to itself. The MIME choice reads only within
// the bytes it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/asset_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::shell;
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const std::string decoded = decode_asset_path(request);
  if (decoded.size() > request.size()) std::abort();
  if (request.find('%') == std::string_view::npos && !request.ends_with('/') && decoded != request) std::abort();

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : decoded) {
    const auto b = static_cast<unsigned char>(c);
    escaped += '%';
    escaped += kHex[b >> 4];
    escaped += kHex[b & 15];
  }
  if (decode_asset_path(escaped) != decoded) std::abort();

  if (asset_mime(decoded, request).empty()) std::abort();
  return 0;
}
