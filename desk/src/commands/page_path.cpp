#include "commands/page_path.h"

namespace quarnel::commands {
namespace {

constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool is_local_absolute_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  if (path.front() != '/') return false;
  if (path.size() >= 2 && is_separator(path[1])) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace quarnel::commands
