// SIP From, To and Call-ID extractor.
#include <array>

#include "protocol/messaging_extractors.h"
#include "protocol/payload_text.h"

namespace quarnel::protocol {

namespace {

constexpr std::array<std::string_view, 14> kSipMethods = {
    "INVITE", "ACK", "BYE", "CANCEL", "OPTIONS", "REGISTER", "PRACK",
    "SUBSCRIBE", "NOTIFY", "PUBLISH", "INFO", "REFER", "MESSAGE", "UPDATE"};

bool sip_start_line(std::string_view line) {
  if (line.size() < 7) return false;
  if (line.size() > 7 && line.starts_with("SIP/2.0 ")) return true;
  if (!line.ends_with("SIP/2.0")) return false;
  if (line.find(" sip:") == std::string_view::npos && line.find(" sips:") == std::string_view::npos &&
      line.find(" tel:") == std::string_view::npos) {
    return false;
  }
  for (std::string_view m : kSipMethods) {
    if (line.starts_with(m)) return true;
  }
  return false;
}

std::optional<std::string> text_1_to_256(std::string_view t) {
  if (t.empty() || t.size() > 256) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> sip_uri(std::string_view value) {
  value = trim_ascii_space(value);
  const std::size_t lt = value.find('<');
  const std::size_t gt = value.find('>');
  std::string_view uri;
  if (lt != std::string_view::npos && gt != std::string_view::npos) {
    if (gt == std::string_view::npos || gt < lt + 2) return std::nullopt;
    uri = value.substr(lt + 1, gt - lt - 1);
  } else {
    std::size_t at = value.find("sip:");
    if (at == std::string_view::npos) at = value.find("sips:");
    if (at == std::string_view::npos) at = value.find("tel:");
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t end = value.find_first_of(" \t\n\v\f\r;", at);
    uri = value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  }
  return text_1_to_256(trim_ascii_space(uri));
}

SipFields sip_header_fields(common::ByteView d) {
  SipFields out;
  const auto window = d.first(std::min<std::size_t>(d.size(), 4096));
  for (std::uint8_t b : window) {
    if (!is_printable_byte(b) && b != '\t' && b != '\n' && b != '\r') return out;
  }
  LineReader lines(window);
  auto first = lines.next();
  if (!first || !sip_start_line(as_text(*first))) return out;
  while (auto line = lines.next()) {
    const auto text = as_text(*line);
    if (text.empty()) break;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = common::ascii_lowercase(trim_ascii_space(text.substr(0, colon)));
    const auto value = text.substr(colon + 1);
    if (name == "f" || name == "from") {
      if (!out.from) out.from = sip_uri(value);
    } else if (name == "t" || name == "to") {
      if (!out.to) out.to = sip_uri(value);
    } else if (name == "i" || name == "call-id") {
      if (!out.call_id) out.call_id = text_1_to_256(trim_ascii_space(value));
    }
    if (out.from && out.to && out.call_id) break;
  }
  return out;
}

}  // namespace quarnel::protocol
