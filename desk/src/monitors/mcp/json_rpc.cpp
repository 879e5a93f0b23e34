#include "monitors/mcp/json_rpc.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/written_text.h"
#include "monitors/mcp/reply_text.h"
#include "monitors/mcp/tools.h"

namespace quarnel::monitors {
namespace {

using common::JsonReader;
using common::JsonStatus;
using common::JsonWriter;
using common::RecordSpec;
using common::Tag;

// What a request says, read in one pass over the body without building a
// tree: no number is converted, so a number id of any length or exponent
// comes back as the text it was sent as, and a number anywhere else is
// checked for its form only. Of members named alike, the last counts.
struct RpcRequest {
  enum class Id : std::uint8_t { absent, null, text, number, other };
  bool object = false;
  Id id = Id::absent;
  std::string id_text;          // a text id, decoded
  std::string_view id_number;   // a number id as sent
  std::string method;           // empty when it is no text
  std::string tool;             // "/params/name" when it is a text
};

// A text value into `out`; any other value is read past and leaves it empty.
JsonStatus read_text_or_empty(JsonReader& in, std::string& out) {
  out.clear();
  if (in.peek_nonspace() == '"') return in.read_string(out);
  return in.skip_value();
}

JsonStatus read_id(JsonReader& in, RpcRequest& request) {
  const auto first = in.peek_nonspace();
  if (first == '"') {
    request.id = RpcRequest::Id::text;
    return in.read_string(request.id_text);
  }
  const std::size_t start = in.offset();
  if (auto read = in.skip_value(); !read) return read;
  if (first == 'n') {
    request.id = RpcRequest::Id::null;
  } else if (first == '-' || (first >= '0' && first <= '9')) {
    request.id = RpcRequest::Id::number;
    request.id_number = in.text().substr(start, in.offset() - start);
  } else {
    request.id = RpcRequest::Id::other;
  }
  return {};
}

// "/params/name": the member "name" of "params" when that is an object.
JsonStatus read_tool_name(JsonReader& in, std::string& tool) {
  tool.clear();
  if (in.peek_nonspace() != '{') return in.skip_value();
  if (auto open = in.begin_object(); !open) return open;
  std::string key;
  for (bool first = true;;) {
    auto more = in.next_key(first, key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto colon = in.read_colon(); !colon) return colon;
    if (auto read = key == "name" ? read_text_or_empty(in, tool) : in.skip_value(); !read) return read;
  }
  return in.end_object();
}

// Nothing when the body is not one well-formed JSON value (nesting past the
// reader's budget included).
std::optional<RpcRequest> read_rpc_request(std::string_view body) {
  // A byte-order mark before the value marks the encoding; it is no fault.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  JsonReader in(body);
  RpcRequest request;
  if (in.peek_nonspace() != '{') {
    if (!in.skip_value() || !in.finish()) return std::nullopt;
    return request;
  }
  request.object = true;
  if (!in.begin_object()) return std::nullopt;
  std::string key;
  for (bool first = true;;) {
    auto more = in.next_key(first, key);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (!in.read_colon()) return std::nullopt;
    JsonStatus read;
    if (key == "id") {
      read = read_id(in, request);
    } else if (key == "method") {
      read = read_text_or_empty(in, request.method);
    } else if (key == "params") {
      read = read_tool_name(in, request.tool);
    } else {
      read = in.skip_value();
    }
    if (!read) return std::nullopt;
  }
  if (!in.end_object() || !in.finish()) return std::nullopt;
  return request;
}

// The id's text in an answer: a number as sent, a text written anew, else null.
std::string id_text(const RpcRequest& request) {
  if (request.id == RpcRequest::Id::number) return std::string(request.id_number);
  JsonWriter out;
  if (request.id == RpcRequest::Id::text) {
    out.string(request.id_text);
  } else {
    out.null();
  }
  return out.take();
}

struct RpcError {
  std::int32_t code = 0;
  std::string_view message;
};
const RecordSpec<RpcError>& record_spec(Tag<RpcError>) {
  static const auto spec = RecordSpec<RpcError>("RpcError")
                               .field("code", &RpcError::code)
                               .field<common::WrittenText>("message", &RpcError::message);
  return spec;
}

// The envelope, its keys in ascending order: {"id","jsonrpc","result"} or
// {"error","id","jsonrpc"}. Laid out here rather than declared, since a
// declared record's writer has no form for a number's own text.
template <typename Result>
McpHttpAnswer rpc_result(std::string_view id, const Result& result) {
  return {200, "{\"id\":" + std::string(id) + ",\"jsonrpc\":\"2.0\",\"result\":" + mcp_reply_text(result) + "}"};
}

McpHttpAnswer rpc_error(std::string_view id, std::int32_t code, std::string_view message) {
  return {200,
          "{\"error\":" + mcp_reply_text(RpcError{code, message}) + ",\"id\":" + std::string(id) + ",\"jsonrpc\":\"2.0\"}"};
}

struct ToolsCapability {
  McpEmptyObject tools;
};
const RecordSpec<ToolsCapability>& record_spec(Tag<ToolsCapability>) {
  static const auto spec = RecordSpec<ToolsCapability>("ToolsCapability").field<common::Written<McpEmptyObject>>("tools", &ToolsCapability::tools);
  return spec;
}

struct ServerInfo {
  std::string_view name = "quarnel";
  std::string_view version;
};
const RecordSpec<ServerInfo>& record_spec(Tag<ServerInfo>) {
  static const auto spec = RecordSpec<ServerInfo>("ServerInfo")
                               .field<common::WrittenText>("name", &ServerInfo::name)
                               .field<common::WrittenText>("version", &ServerInfo::version);
  return spec;
}

struct InitializeResult {
  ToolsCapability capabilities;
  std::string_view protocol_version = "2025-03-26";
  ServerInfo server_info;
};
const RecordSpec<InitializeResult>& record_spec(Tag<InitializeResult>) {
  using R = InitializeResult;
  static const auto spec = RecordSpec<R>("InitializeResult")
                               .field<common::Written<ToolsCapability>>("capabilities", &R::capabilities)
                               .field<common::WrittenText>("protocolVersion", &R::protocol_version)
                               .field<common::Written<ServerInfo>>("serverInfo", &R::server_info);
  return spec;
}

}  // namespace

McpHttpAnswer handle_mcp_rpc(std::string_view body, state::SharedShellState& shell, std::string_view version) {
  constexpr std::string_view kNullId = "null";
  const auto request = read_rpc_request(body);
  if (!request) return rpc_error(kNullId, -32700, "parse error");
  if (!request->object || request->id == RpcRequest::Id::absent) return {202, {}};
  // An id is a text, a number or null; anything else makes the request
  // invalid, answered with a null id since its own cannot be named.
  if (request->id == RpcRequest::Id::other) return rpc_error(kNullId, -32600, "invalid request");
  const std::string id = id_text(*request);
  const std::string_view method = request->method;

  if (method == "initialize") {
    InitializeResult result;
    result.server_info.version = version;
    return rpc_result(id, result);
  }
  if (method == "ping") return rpc_result(id, McpEmptyObject{});
  if (method == "tools/list") return rpc_result(id, mcp_tool_list());
  if (method == "tools/call") {
    const McpTool* tool = find_mcp_tool(request->tool);
    if (tool == nullptr) return rpc_error(id, -32602, "unknown tool");
    auto answer = call_mcp_tool(*tool, shell);
    if (!answer) return rpc_error(id, -32603, "snapshot unavailable");
    return rpc_result(id, *answer);
  }
  return rpc_error(id, -32601, "method not found");
}

}  // namespace quarnel::monitors
