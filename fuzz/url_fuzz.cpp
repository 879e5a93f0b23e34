// Fuzz target: URLs from outside (feed and block-list sources the user or a
// policy enters), through the URL reader and the masking that logs them.
// Checks that no text reads out of bounds, that the parts read are in the
// forms promised (lower-case scheme, a written port also as the known one),
// and that the masked form of a URL, read the same way, shows no user name
// or password other than the mask itself.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "common/http/http_client.h"

namespace {

// The user part of a URL as libcurl reads it (what a request would send).
std::optional<std::string> url_part(const std::string& url, CURLUPart which) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* text = nullptr;
  if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::common;
  if (size > 8192) return 0;
  // libcurl reads up to the first zero byte, as a C string.
  const std::string url(reinterpret_cast<const char*>(data), size);
  const std::string text(url.c_str());
  if (auto parts = parse_url(text)) {
    for (char c : parts->scheme)
      if (c >= 'A' && c <= 'Z') std::abort();
    if (parts->port && parts->default_port != parts->port) std::abort();
  }
  const std::string masked = mask_url_secrets(text);
  if (auto user = url_part(masked, CURLUPART_USER); user && *user != "***" && !user->empty()) std::abort();
  if (auto password = url_part(masked, CURLUPART_PASSWORD); password && !password->empty()) std::abort();
  return 0;
}
