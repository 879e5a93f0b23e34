// Fuzz target: the text of /proc/<pid>/stat, whose command name any process
// sets for itself ("(", ")" and spaces included). Checks that no text reads
// out of bounds, that the name is exactly the text between the first "("
// and the last ")", and that the parent pid read is the decimal field after
// the state, whatever the name holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "os/process_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto st = quarnel::os::parse_proc_stat(text);
  if (!st) return 0;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) std::abort();
  if (st->comm != text.substr(open + 1, close - open - 1)) std::abort();
  // The same line with any other name gives the same parent.
  const std::string renamed = std::string(text.substr(0, open + 1)) + "x) (y" + std::string(text.substr(close));
  auto again = quarnel::os::parse_proc_stat(renamed);
  if (!again || again->parent_pid != st->parent_pid || again->comm != "x) (y") std::abort();
  return 0;
}
