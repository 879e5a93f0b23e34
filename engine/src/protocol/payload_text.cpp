#include "protocol/payload_text.h"

#include <algorithm>
#include <cstring>

namespace quarnel::protocol {

bool all_printable(ByteView b) { return std::all_of(b.begin(), b.end(), is_printable_byte); }

bool all_visible(ByteView b) { return std::all_of(b.begin(), b.end(), is_visible_byte); }

std::optional<std::string> printable_text(ByteView b, std::size_t min_len, std::size_t max_len) {
  if (b.size() < min_len || b.size() > max_len || !all_printable(b)) return std::nullopt;
  return std::string(as_text(b));
}

std::optional<std::string> visible_text(ByteView b, std::size_t min_len, std::size_t max_len) {
  if (b.size() < min_len || b.size() > max_len || !all_visible(b)) return std::nullopt;
  return std::string(as_text(b));
}

std::size_t find_bytes(ByteView hay, std::string_view needle, std::size_t from) {
  const auto pos = as_text(hay).find(needle, std::min(from, hay.size()));
  return pos == std::string_view::npos ? kNotFound : pos;
}

std::size_t find_bytes_icase(ByteView hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return kNotFound;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (equals_icase(hay.subspan(i, needle.size()), needle)) return i;
  }
  return kNotFound;
}

std::size_t find_any(ByteView hay, std::string_view set, std::size_t from) {
  const auto pos = as_text(hay).find_first_of(set, std::min(from, hay.size()));
  return pos == std::string_view::npos ? kNotFound : pos;
}

bool equals_icase(ByteView b, std::string_view text) { return common::eq_ignore_case(as_text(b), text); }

std::optional<ByteView> LineReader::next() {
  if (pos_ >= data_.size()) return std::nullopt;
  const auto rest = data_.subspan(pos_);
  const auto lf = find_any(rest, "\n");
  ByteView line = lf == kNotFound ? rest : rest.first(lf);
  pos_ = lf == kNotFound ? data_.size() : pos_ + lf + 1;
  if (!line.empty() && line.back() == '\r') line = line.first(line.size() - 1);
  return line;
}

ByteView first_line_crlf(ByteView b) {
  const auto end = find_any(b, "\r\n");
  return end == kNotFound ? b : b.first(end);
}

}  // namespace quarnel::protocol
