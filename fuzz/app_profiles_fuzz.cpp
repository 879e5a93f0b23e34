// Fuzz target: profiles.json as the engine loads it at start
// (persist::load_app_profiles), written into a scratch folder of this
// process, and the list's publication to the packet path. Anyone who can
// write beside the engine's program can leave any bytes there. Checks that
// reading stays in bounds and never recurses without limit; that the file
// loads to exactly the list its text reads to (nothing for text that is not
// UTF-8 or not a whole profile list), so the file read adds nothing of its
// own; that publishing orders the list by literal glob characters, most
// first, then by id, keeping every profile; and that each profile's glob
// can be tried against a program path taken from the input.
//
// Input: the file's bytes, then optionally a NUL byte and the program path
// the globs are tried against (none: the file's text is the path).
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/utf8.h"
#include "config/app_profile_json.h"
#include "core/text_match.h"
#include "persist/profile_store.h"

using namespace quarnel;

namespace {

std::filesystem::path scratch;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/app_profiles_fuzz.XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  scratch = dir;
  common::Logger::instance().set_stderr_enabled(false);  // a line per malformed file
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > persist::kProfileStoreMaxBytes) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view program = nul == std::string_view::npos ? text : input.substr(nul + 1);
  const auto path = scratch / "profiles.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));

  auto loaded = persist::load_app_profiles(path);
  std::vector<config::AppProfile> read;
  if (common::valid_utf8(text))
    if (auto list = config::read_app_profile_list_json(text)) read = std::move(*list);
  if (loaded != read) std::abort();

  auto sorted = loaded;
  persist::sort_app_profiles(sorted);
  if (sorted.size() != loaded.size()) std::abort();
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const auto before = persist::glob_literal_count(sorted[i - 1].exe_glob);
    const auto after = persist::glob_literal_count(sorted[i].exe_glob);
    if (before < after || (before == after && sorted[i - 1].id > sorted[i].id)) std::abort();
  }
  for (const auto& p : loaded)
    if (std::count(sorted.begin(), sorted.end(), p) != std::count(loaded.begin(), loaded.end(), p)) std::abort();

  for (const auto& p : sorted) {
    if (persist::glob_literal_count(p.exe_glob) > p.exe_glob.size()) std::abort();
    // A glob matches its own text: each byte meets its twin.
    if (!core::glob_match(p.exe_glob, p.exe_glob)) std::abort();
    (void)core::glob_match(p.exe_glob, program);
  }
  return 0;
}
