#include "intelligence/explain_reply.h"

#include "common/json_read.h"

namespace quarnel::intelligence {

const common::RecordSpec<ContentBlock>& record_spec(common::Tag<ContentBlock>) {
  static const auto spec = common::RecordSpec<ContentBlock>("ContentBlock")
                               .field("type", &ContentBlock::type, common::Presence::required)
                               .field("text", &ContentBlock::text);
  return spec;
}

const common::RecordSpec<MessagesResponse>& record_spec(common::Tag<MessagesResponse>) {
  static const auto spec = common::RecordSpec<MessagesResponse>("MessagesResponse")
                               .field("content", &MessagesResponse::content, common::Presence::required);
  return spec;
}

common::Result<MessagesResponse> read_messages_response(std::string_view body) {
  return common::read_json<MessagesResponse>(body);
}

std::optional<ContentBlock> first_text_block(std::vector<ContentBlock> blocks) {
  for (auto& block : blocks)
    if (block.type == "text") return std::move(block);
  return std::nullopt;
}

}  // namespace quarnel::intelligence
