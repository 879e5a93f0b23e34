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

// A value of the request (its id), written back as the parsed tree holds it.
void write_tree(JsonWriter& out, const json& value) {
  switch (value.type()) {
    case json::value_t::boolean: out.boolean(value.get<bool>()); break;
    case json::value_t::number_integer: out.signed_integer(value.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: out.unsigned_integer(value.get<std::uint64_t>()); break;
    case json::value_t::number_float: out.floating(value.get<double>()); break;
    case json::value_t::string: out.string(value.get_ref<const std::string&>()); break;
    case json::value_t::array:
      out.begin_array();
      for (const auto& element : value) write_tree(out, element);
      out.end_array();
      break;
    case json::value_t::object:
      out.begin_object();
      for (const auto& [key, member] : value.items()) {
        out.key(key);
        write_tree(out, member);
      }
      out.end_object();
      break;
    default: out.null(); break;  // null; a parsed request holds nothing else
  }
}

// The request's id, echoed; null when the request could not be read.
struct EchoedValue {
  using value_type = const json*;
  static void write(JsonWriter& out, const json* value) {
    if (value == nullptr)
      out.null();
    else
      write_tree(out, *value);
  }
};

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

// The envelope: "id" and "jsonrpc" with either "result" or "error".
template <typename Result>
struct RpcEnvelope {
  const json* id = nullptr;
  std::string_view jsonrpc = "2.0";
  std::optional<Result> result;
  std::optional<RpcError> error;
};
template <typename Result>
const RecordSpec<RpcEnvelope<Result>>& record_spec(Tag<RpcEnvelope<Result>>) {
  using E = RpcEnvelope<Result>;
  static const auto spec = RecordSpec<E>("RpcEnvelope")
                               .template field<EchoedValue>("id", &E::id)
                               .template field<common::WrittenText>("jsonrpc", &E::jsonrpc)
                               .template field<common::Written<std::optional<Result>>>("result", &E::result)
                               .omit_when_unset()
                               .template field<common::Written<std::optional<RpcError>>>("error", &E::error)
                               .omit_when_unset();
  return spec;
}

template <typename Result>
McpHttpAnswer rpc_result(const json* id, Result result) {
  return {200, mcp_reply_text(RpcEnvelope<Result>{id, "2.0", std::move(result), std::nullopt})};
}

McpHttpAnswer rpc_error(const json* id, std::int32_t code, std::string_view message) {
  return {200, mcp_reply_text(RpcEnvelope<McpEmptyObject>{id, "2.0", std::nullopt, RpcError{code, message}})};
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
  if (json_nesting_depth(body) > kMcpMaxJsonDepth) return rpc_error(nullptr, -32700, "parse error");
  const json request = json::parse(body, nullptr, false);
  if (request.is_discarded()) return rpc_error(nullptr, -32700, "parse error");
  if (!request.is_object()) return {202, {}};
  const auto id_at = request.find("id");
  if (id_at == request.end()) return {202, {}};
  const json* id = &*id_at;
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
    return rpc_result(id, std::move(*answer));
  }
  return rpc_error(id, -32601, "method not found");
}

}  // namespace quarnel::monitors
