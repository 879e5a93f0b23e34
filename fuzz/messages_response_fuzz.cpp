// Fuzz target: the reply of the language-model service that explains a
// flow, read from the network. Checks that no body reads out of bounds or
// recurses without limit, and that the text block chosen is one of the
// reply's blocks and of type "text".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intelligence/explain_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::intelligence;
  auto reply = read_messages_response(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  const auto chosen = first_text_block(reply->content);
  const auto first = std::find_if(reply->content.begin(), reply->content.end(),
                                  [](const ContentBlock& b) { return b.type == "text"; });
  if (chosen.has_value() != (first != reply->content.end())) std::abort();
  if (chosen && !(*chosen == *first)) std::abort();
  return 0;
}
