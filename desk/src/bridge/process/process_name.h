// The name a process is shown by: the part of its path after the last
// backslash or slash (paths come from Windows and from the tables of this
// machine alike).
#pragma once

#include <string_view>

namespace quarnel::bridge {

inline std::string_view process_name_of_path(std::string_view path) noexcept {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace quarnel::bridge
