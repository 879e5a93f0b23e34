#include "monitors/mcp/http_head.h"

#include <algorithm>
#include <charconv>

#include "common/ascii.h"
#include "common/utf8.h"
#include "common/written_text.h"
#include "monitors/mcp/reply_text.h"

namespace quarnel::monitors {
namespace {

std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    default: return "Internal Server Error";
  }
}

struct ErrorBody {
  std::string_view error;
};
const common::RecordSpec<ErrorBody>& record_spec(common::Tag<ErrorBody>) {
  static const auto spec =
      common::RecordSpec<ErrorBody>("ErrorBody").field<common::WrittenText>("error", &ErrorBody::error);
  return spec;
}

}  // namespace

McpRequestFrame frame_mcp_request(std::string_view received) {
  McpRequestFrame frame;
  const auto at = received.find("\r\n\r\n");
  if (at == std::string_view::npos) {
    if (received.size() > kMcpMaxHead) frame.state = McpRequestFrame::State::malformed;
    return frame;
  }
  const std::string_view head = received.substr(0, at);
  std::uint64_t length = 0;
  if (common::valid_utf8(head)) {
    if (find_header_value(head, "transfer-encoding")) {
      frame.state = McpRequestFrame::State::chunked;
      return frame;
    }
    if (const auto value = find_header_value(head, "content-length")) length = parse_content_length(*value);
  }
  if (length > kMcpMaxBody) {
    frame.state = McpRequestFrame::State::malformed;
    return frame;
  }
  frame.state = McpRequestFrame::State::framed;
  frame.head_end = at;
  frame.total = at + 4 + static_cast<std::size_t>(length);
  return frame;
}

McpRequestLine parse_request_line(std::string_view head) {
  if (!common::valid_utf8(head)) return {};
  const auto words = common::split_unicode_space(head.substr(0, head.find("\r\n")));
  McpRequestLine line;
  if (words.size() > 0) line.method = words[0];
  if (words.size() > 1) line.path = words[1].substr(0, words[1].find('?'));
  return line;
}

std::optional<std::string_view> find_header_value(std::string_view head, std::string_view name) {
  const auto first_end = head.find("\r\n");
  if (first_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = head.substr(first_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (common::eq_ignore_case(common::trim_unicode_space(line.substr(0, colon)), name))
      return common::trim_unicode_space(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::uint64_t parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc{} || end != value.data() + value.size()) return 0;
  return n;
}

bool is_loopback_origin(std::string_view origin) {
  std::string lower = common::ascii_lowercase(origin);
  std::string_view rest = lower;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  for (const std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!rest.starts_with(host)) continue;
    std::string_view port = rest.substr(host.size());
    if (port.empty()) return true;
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
    port.remove_prefix(1);
    return std::all_of(port.begin(), port.end(), [](char c) { return common::is_ascii_digit(c); });
  }
  return false;
}

McpHttpAnswer mcp_http_error(int status, std::string_view message) {
  return {status, mcp_reply_text(ErrorBody{message})};
}

std::string write_http_response(int status, std::string_view body, std::string_view extra_headers) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_of(status);
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n";
  out += extra_headers;
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace quarnel::monitors
