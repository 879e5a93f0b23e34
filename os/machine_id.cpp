#include "os/machine_id.h"

#include "common/bytes.h"
#include "common/file_read.h"
#include "common/utf8.h"

namespace quarnel::os {

std::filesystem::path default_machine_id_path() { return "/etc/machine-id"; }

std::optional<std::string> read_machine_guid(const std::filesystem::path& path) {
  auto bytes = common::read_file_bytes(path, kMachineIdMaxBytes);
  if (!bytes) return std::nullopt;
  return common::utf8_lossy(common::as_chars(*bytes));
}

}  // namespace quarnel::os
