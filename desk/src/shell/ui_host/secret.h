// The headless UI host's per-run secret and the file that hands it on.
//
// The secret is 32 random bytes in hexadecimal, new every run, compared in
// constant time (common/same_secret.h) and never logged. The address with
// the secret goes to standard output once and to a 0600 file in the
// per-user application data ("ui-host.url"), for whoever opens the page
// later. That folder is checked the way the retention archive checks its
// own (os::create_dir_below below the roaming folder): a linked or foreign
// folder on the way is refused, so the secret is never written wherever a
// link points. The file itself is replaced, never written through.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quarnel::shell {

common::Result<std::string> make_ui_secret();

// Writes `line` to `file` (mode 0600), its folder created and checked as
// above.
common::Result<void> write_ui_address_file(const std::filesystem::path& file, std::string_view line);

}  // namespace quarnel::shell
