// How the local API writes every reply it sends: a declared record
// (common/typed_read.h), written once from its declaration, compact, with
// object keys in ascending byte order. Bytes that are not UTF-8 (a process
// name off the wire) are answered as U+FFFD, so a reply is always valid JSON.
#pragma once

#include <string>

#include "common/json_writer.h"
#include "common/typed_read.h"
#include "common/utf8.h"
#include "common/written_value.h"
#include "state/sorted_json.h"

namespace quarnel::monitors {

// A reply or section as sent.
template <typename Record>
std::string mcp_reply_text(const Record& record) {
  std::string text = state::sorted_json_text(record);
  if (!common::valid_utf8(text)) text = common::utf8_lossy(text);
  return text;
}

}  // namespace quarnel::monitors
