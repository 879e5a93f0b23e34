// Reading the reply of the large-language-model messages API that explains
// a flow: the reply's "content" blocks, and the first text block among them.
// Read with the strict JSON reader: unknown members are skipped, a member
// given twice and a missing required one are refused with the reader's
// errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/typed_read.h"

namespace quarnel::intelligence {

struct ContentBlock {
  std::string type;                 // required
  std::optional<std::string> text;  // absent for blocks that are not text
  bool operator==(const ContentBlock&) const = default;
};

struct MessagesResponse {
  std::vector<ContentBlock> content;  // required
};

const common::RecordSpec<ContentBlock>& record_spec(common::Tag<ContentBlock>);
const common::RecordSpec<MessagesResponse>& record_spec(common::Tag<MessagesResponse>);

// The reply body as a MessagesResponse, or the reader's error text.
common::Result<MessagesResponse> read_messages_response(std::string_view body);

// The first block whose type is exactly "text" (its text may still be absent).
std::optional<ContentBlock> first_text_block(std::vector<ContentBlock> blocks);

}  // namespace quarnel::intelligence
