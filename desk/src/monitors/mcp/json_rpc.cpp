#include "monitors/mcp/json_rpc.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/written_text.h"
#include "monitors/mcp/reply_text.h"
#include "monitors/mcp/tools.h"

namespace quarnel::monitors {
namespace {

using nlohmann::json;
using common::JsonWriter;
using common::RecordSpec;
using common::Tag;

// The request's id: null when the request could not be read or its id was
// not one a request may carry; a number keeps the text it was sent as, since
// a parsed tree holds an integer beyond 64 bits, or any written form of a
// fraction, only approximately.
struct RpcId {
  const json* tree = nullptr;
  std::string_view number_text;
};

// The id's text in an answer: a number as sent, else as the parsed tree
// holds it (a text or null).
std::string id_text(const RpcId& id) {
  if (!id.number_text.empty()) return std::string(id.number_text);
  JsonWriter out;
  if (id.tree != nullptr && id.tree->is_string()) {
    out.string(id.tree->get_ref<const std::string&>());
  } else if (id.tree != nullptr && id.tree->is_number_unsigned()) {
    out.unsigned_integer(id.tree->get<std::uint64_t>());
  } else if (id.tree != nullptr && id.tree->is_number_integer()) {
    out.signed_integer(id.tree->get<std::int64_t>());
  } else if (id.tree != nullptr && id.tree->is_number_float()) {
    out.floating(id.tree->get<double>());
  } else {
    out.null();
  }
  return out.take();
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the string that starts at `at` (its opening quote); npos when the
// text ends first.
std::size_t past_string(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return std::string_view::npos;
}

// Past the value that starts at `at`; npos when the text ends first.
std::size_t past_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  const char first = text[at];
  if (first == '"') return past_string(text, at);
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size();) {
      const char c = text[i];
      if (c == '"') {
        i = past_string(text, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return std::string_view::npos;
  }
  std::size_t i = at;
  while (i < text.size() && !json_space(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

// The text of the value of the top-level member `key` of an object text
// that has parsed whole; the last such member, the one the parsed tree
// keeps. Nothing when the text is not laid out as expected.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key) {
  std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const auto skip_space = [&] {
    while (i < text.size() && json_space(text[i])) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  for (;;) {
    skip_space();
    if (i >= text.size() || text[i] != '"') return found;
    const std::size_t key_end = past_string(text, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string_view quoted = text.substr(i, key_end - i);
    i = key_end;
    skip_space();
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    skip_space();
    const std::size_t value_end = past_value(text, i);
    if (value_end == std::string_view::npos) return std::nullopt;
    // A key spelled with escapes names the member its decoded text names.
    bool same = quoted.substr(1, quoted.size() - 2) == key;
    if (quoted.find('\\') != std::string_view::npos) {
      const json decoded = json::parse(quoted, nullptr, false);
      same = decoded.is_string() && decoded.get_ref<const std::string&>() == key;
    }
    if (same) found = text.substr(i, value_end - i);
    i = value_end;
    skip_space();
    if (i >= text.size() || text[i] != ',') return found;
    ++i;
  }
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
McpHttpAnswer rpc_result(const RpcId& id, const Result& result) {
  return {200, "{\"id\":" + id_text(id) + ",\"jsonrpc\":\"2.0\",\"result\":" + mcp_reply_text(result) + "}"};
}

McpHttpAnswer rpc_error(const RpcId& id, std::int32_t code, std::string_view message) {
  return {200, "{\"error\":" + mcp_reply_text(RpcError{code, message}) + ",\"id\":" + id_text(id) + ",\"jsonrpc\":\"2.0\"}"};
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

// Checked before parsing, so a body of brackets never becomes a tree of
// thousands of nodes.
std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

McpHttpAnswer handle_mcp_rpc(std::string_view body, state::SharedShellState& shell, std::string_view version) {
  if (json_nesting_depth(body) > kMcpMaxJsonDepth) return rpc_error({}, -32700, "parse error");
  const json request = json::parse(body, nullptr, false);
  if (request.is_discarded()) return rpc_error({}, -32700, "parse error");
  if (!request.is_object()) return {202, {}};
  const auto id_at = request.find("id");
  if (id_at == request.end()) return {202, {}};
  // An id is a text, a number or null; anything else makes the request
  // invalid, answered with a null id since its own cannot be named.
  if (!id_at->is_string() && !id_at->is_number() && !id_at->is_null()) return rpc_error({}, -32600, "invalid request");
  RpcId id{&*id_at, {}};
  if (id_at->is_number()) id.number_text = member_text(body, "id").value_or(std::string_view{});
  std::string_view method;
  if (const auto m = request.find("method"); m != request.end() && m->is_string())
    method = m->get_ref<const std::string&>();

  if (method == "initialize") {
    InitializeResult result;
    result.server_info.version = version;
    return rpc_result(id, result);
  }
  if (method == "ping") return rpc_result(id, McpEmptyObject{});
  if (method == "tools/list") return rpc_result(id, mcp_tool_list());
  if (method == "tools/call") {
    std::string_view name;
    const json::json_pointer at("/params/name");
    if (request.contains(at) && request.at(at).is_string()) name = request.at(at).get_ref<const std::string&>();
    const McpTool* tool = find_mcp_tool(name);
    if (tool == nullptr) return rpc_error(id, -32602, "unknown tool");
    auto answer = call_mcp_tool(*tool, shell);
    if (!answer) return rpc_error(id, -32603, "snapshot unavailable");
    return rpc_result(id, *answer);
  }
  return rpc_error(id, -32601, "method not found");
}

}  // namespace quarnel::monitors
