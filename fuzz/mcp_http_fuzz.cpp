// Fuzz target: the bytes a local client sends the local API before any
// token is checked: the request's framing (head, Content-Length, body
// bound), its request line and headers, the Origin rule and the bearer
// token check. Checks that no input reads out of bounds, that a framed
// request lies inside what was received and keeps to the body bound, and
// that a head is taken as presenting the token only when it carries it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "monitors/mcp/bearer_auth.h"
#include "monitors/mcp/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel::monitors;
  // The server stops reading a head at about this size.
  if (size > kMcpMaxHead + 4096) return 0;
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const auto frame = frame_mcp_request(received);
  if (frame.state == McpRequestFrame::State::incomplete && size > kMcpMaxHead) std::abort();
  if (frame.state != McpRequestFrame::State::framed) return 0;
  if (frame.head_end + 4 > size || received.substr(frame.head_end, 4) != "\r\n\r\n") std::abort();
  if (frame.total < frame.head_end + 4 || frame.total - frame.head_end - 4 > kMcpMaxBody) std::abort();

  const std::string_view head = received.substr(0, frame.head_end);
  const auto line = parse_request_line(head);
  if (line.path.find('?') != std::string_view::npos) std::abort();
  if (const auto length = find_header_value(head, "content-length")) (void)parse_content_length(*length);
  if (const auto origin = find_header_value(head, "origin")) (void)is_loopback_origin(*origin);
  constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
  if (presents_bearer_token(head, kToken) && head.find(kToken) == std::string_view::npos) std::abort();
  if (presents_bearer_token(head, {})) std::abort();
  return 0;
}
