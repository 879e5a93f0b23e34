// Test helper: where a test finds data kept in the project (conformance
// suites, official vectors, tools).
//
// CTest sets QUARNEL_SOURCE_DIR to the checkout's root; a test binary run by
// hand from elsewhere finds the root by walking up from the current directory
// to the folder that holds common/testing. Tests read only project files, so
// a clone passes its tests with nothing beside it. Header-only: only test
// executables include it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace quarnel::common::testing {

inline std::filesystem::path project_root() {
  namespace fs = std::filesystem;
  if (const char* dir = std::getenv("QUARNEL_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::error_code ec;
  for (fs::path p = fs::current_path(ec); !ec && !p.empty(); p = p.parent_path()) {
    if (fs::is_directory(p / "common" / "testing", ec)) return p;
    if (p == p.parent_path()) break;
  }
  return ".";
}

// `relative` is a path from the checkout's root, such as
// "common/tests/data/toml-test".
inline std::filesystem::path project_file(std::string_view relative) { return project_root() / relative; }

}  // namespace quarnel::common::testing
