// XMPP and IRC identity extractors.
#include "common/base64.h"
#include "protocol/messaging_extractors.h"
#include "protocol/payload_text.h"

namespace quarnel::protocol {

namespace {

// The from attribute of the stream header that starts at `start`.
std::optional<std::string> stream_from(common::ByteView w, std::size_t start) {
  constexpr std::string_view kFrom = "from=";
  std::size_t from = start;
  while (true) {
    const std::size_t at = find_bytes(w, kFrom, from);
    if (at == kNotFound) return std::nullopt;
    from = at + 1;
    if (at == 0 || common::is_ascii_alnum(static_cast<char>(w[at - 1]))) continue;
    const std::size_t q = at + kFrom.size();
    if (q >= w.size() || (w[q] != '"' && w[q] != '\'')) continue;
    const std::size_t close = find_any(w, std::string_view(reinterpret_cast<const char*>(&w[q]), 1), q + 1);
    if (close == kNotFound) return std::nullopt;
    auto value = printable_text(w.subspan(q + 1, close - q - 1), 1, 256);
    if (!value) return std::nullopt;
    const auto t = trim_ascii_space(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
}

std::optional<std::string> plain_auth(common::ByteView w) {
  const std::size_t auth = find_bytes(w, "<auth");
  if (auth == kNotFound) return std::nullopt;
  const std::size_t tag_end = find_any(w, ">", auth);
  if (tag_end == kNotFound) return std::nullopt;
  if (find_bytes(w.subspan(auth, tag_end - auth), "PLAIN") == kNotFound) return std::nullopt;
  const std::size_t close = find_bytes(w, "</auth>", tag_end + 1);
  if (close == kNotFound) return std::nullopt;
  const auto content = trim_ascii_space(as_text(w.subspan(tag_end + 1, close - tag_end - 1)));
  // At most 512 decoded bytes: 684 Base64 characters.
  if (content.size() > 684) return std::nullopt;
  auto decoded = common::base64_decode(content);
  if (!decoded || decoded->size() > 512) return std::nullopt;
  return sasl_plain_authcid(*decoded, 256);
}

}  // namespace

std::optional<std::string> sasl_plain_authcid(common::ByteView message, std::size_t max_len) {
  const std::string_view zero("\0", 1);
  const std::size_t first = find_any(message, zero);
  if (first == kNotFound) return std::nullopt;
  const auto rest = message.subspan(first + 1);
  const std::size_t second = find_any(rest, zero);
  return printable_text(second == kNotFound ? rest : rest.first(second), 1, max_len);
}

std::optional<std::string> xmpp_identity(common::ByteView d) {
  const auto w = d.first(std::min<std::size_t>(d.size(), 2048));
  const std::size_t stream = find_bytes(w, "<stream:stream");
  if (stream != kNotFound) {
    if (auto jid = stream_from(w, stream)) return jid;
  }
  return plain_auth(w);
}

std::optional<std::string> irc_nick_name(common::ByteView d) {
  LineReader lines(d.first(std::min<std::size_t>(d.size(), 512)));
  for (int i = 0; i < 8; ++i) {
    auto line = lines.next();
    if (!line) break;
    if (line->size() <= 4 || !starts_with(*line, "NICK ")) continue;
    const auto rest = line->subspan(5);
    const std::size_t space = find_any(rest, " ");
    return visible_text(space == kNotFound ? rest : rest.first(space), 1, 64);
  }
  return std::nullopt;
}

}  // namespace quarnel::protocol
