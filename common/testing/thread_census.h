// How many threads of this process carry a given name (as set through
// common::set_thread_name), read from /proc: tests of components that must
// end their own threads count them before and after.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quarnel::common::testing {

inline std::size_t threads_named(std::string_view name) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

}  // namespace quarnel::common::testing
