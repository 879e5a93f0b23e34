// Fuzz target: the command line of `quarnel`, split into arguments at each
// zero byte, through the whole parse (the definition tree's parser, then the
// mapping onto the command record). Checks that no line reads out of bounds
// or throws, and that a line the parser does not accept ends in exactly one
// of the two outcomes scripts rely on: help or version on standard output
// with status 0, or a report on standard error with status 2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/grammar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::cli;
  // More words than any real line takes add nothing but time.
  if (size > 4096) return 0;
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const auto parsed = parse_cli_args(args);
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
    const bool shown = exit->status == 0 && !exit->out.empty() && exit->err.empty();
    const bool refused = exit->status == 2 && exit->out.empty() && !exit->err.empty();
    if (!shown && !refused) std::abort();
  }
  return 0;
}
