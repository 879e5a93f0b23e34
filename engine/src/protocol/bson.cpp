#include "protocol/bson.h"

#include "protocol/payload_text.h"

namespace quarnel::protocol {

BsonStep bson_step(common::ByteView data, std::size_t pos, std::size_t end, std::size_t doc_len) {
  BsonStep step;
  if (pos >= end) return step;
  const std::uint8_t type = data[pos];
  if (type == 0) {
    step.ok = true;
    step.done = true;
    return step;
  }
  std::size_t key_end = pos + 1;
  while (key_end < end && data[key_end] != 0) ++key_end;
  if (key_end >= end) return step;
  const std::size_t value_at = key_end + 1;
  std::size_t value_len = 0;
  switch (type) {
    case 1: case 9: case 17: case 18: value_len = 8; break;
    case 7: value_len = 12; break;
    case 8: value_len = 1; break;
    case 10: value_len = 0; break;
    case 16: value_len = 4; break;
    case 2: {
      if (!fits(end, value_at, 4)) return step;
      const std::size_t n = le32(data, value_at);
      if (n < 1 || n >= doc_len) return step;
      value_len = 4 + n;
      break;
    }
    case 3: case 4: {
      if (!fits(end, value_at, 4)) return step;
      const std::size_t n = le32(data, value_at);
      if (n <= 4 || n > doc_len) return step;
      value_len = n;
      break;
    }
    case 5: {
      if (!fits(end, value_at, 4)) return step;
      const std::size_t n = le32(data, value_at);
      value_len = 4 + 1 + n;
      break;
    }
    default:
      return step;
  }
  if (!fits(end, value_at, value_len)) return step;
  step.ok = true;
  step.element.type = type;
  step.element.key = as_text(data.subspan(pos + 1, key_end - pos - 1));
  step.element.value = data.subspan(value_at, value_len);
  step.next = value_at + value_len;
  return step;
}

}  // namespace quarnel::protocol
