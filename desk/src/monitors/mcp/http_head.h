// The local API's HTTP/1.1 text: framing one request out of the bytes a
// connection has sent, the request line and headers it is routed by, and
// the answer's status line and headers. One request per connection, no
// keep-alive: every answer ends with "Connection: close".
//
// Outside bytes are bounded: a head of at most about kMcpMaxHead bytes and
// a body of at most kMcpMaxBody (by its Content-Length); anything larger is
// refused as a malformed request. A body sent chunked (any Transfer-Encoding)
// is refused with 411 on its head: read by its Content-Length it would pass
// as empty, and none of the API's clients sends one. A head that is not
// UTF-8 has no request line and no headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel::monitors {

inline constexpr std::size_t kMcpMaxHead = 65'536;
inline constexpr std::size_t kMcpMaxBody = 65'536;

struct McpHttpAnswer {
  int status = 200;
  std::string body;
  bool operator==(const McpHttpAnswer&) const = default;
};

// Where one request stands in the bytes received so far.
struct McpRequestFrame {
  enum class State {
    incomplete,  // no blank line yet, and the head is still within bounds
    malformed,   // a head or a declared body beyond its bound: answered 400
    chunked,     // the head announces a Transfer-Encoding: answered 411
    framed,      // the head is whole: `head_end` and `total` are known
  };
  State state = State::incomplete;
  std::size_t head_end = 0;  // where the "\r\n\r\n" after the head begins
  std::size_t total = 0;     // head, blank line and body
};
McpRequestFrame frame_mcp_request(std::string_view received);

// The method and the path (query cut off) of a head's request line; both
// empty for a head that is not UTF-8 or has no request line.
struct McpRequestLine {
  std::string_view method;
  std::string_view path;
};
McpRequestLine parse_request_line(std::string_view head);

// The value of the first header line of `head` (the lines after the request
// line) whose name equals `name` ignoring ASCII case, trimmed; none when no
// line names it.
std::optional<std::string_view> find_header_value(std::string_view head, std::string_view name);
// The content length a header value gives: unsigned decimal, optionally led
// by "+"; anything else counts as 0.
std::uint64_t parse_content_length(std::string_view value);
// Whether an Origin header value names a loopback origin (http or https,
// host 127.0.0.1, localhost or [::1], any port).
bool is_loopback_origin(std::string_view origin);

// An answer whose body is {"error": message}.
McpHttpAnswer mcp_http_error(int status, std::string_view message);
// The whole answer: status line, Content-Type, Content-Length, the extra
// header lines (each ending in "\r\n"), "Connection: close", blank line, body.
std::string write_http_response(int status, std::string_view body, std::string_view extra_headers = {});

}  // namespace quarnel::monitors
