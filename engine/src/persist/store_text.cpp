#include "persist/store_text.h"

#include <cerrno>

#include "common/file_read.h"
#include "common/utf8.h"

namespace quarnel::persist {

common::Result<StoreText> read_store_text(const std::filesystem::path& path, std::size_t max_bytes) {
  auto bytes = common::read_file_bytes<std::string>(path, max_bytes);
  if (!bytes) {
    if (bytes.error().os_code == ENOENT) return StoreText{};
    return std::unexpected(std::move(bytes.error()));
  }
  if (!common::valid_utf8(*bytes)) return common::fail("stream did not contain valid UTF-8", EILSEQ);
  return StoreText{true, std::move(*bytes)};
}

}  // namespace quarnel::persist
