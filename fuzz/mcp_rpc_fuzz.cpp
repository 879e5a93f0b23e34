// Fuzz target: the JSON-RPC bodies a local client posts to "/mcp". Checks
// that no body reads out of bounds or nests the parser into exhaustion, and
// that every answer is either 202 with nothing, or 200 with one JSON-RPC
// 2.0 envelope holding exactly one of "result" and "error" and the
// request's id as sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "monitors/mcp/json_rpc.h"
#include "monitors/mcp/tools.h"

namespace {

// The deepest nesting of arrays and objects in a JSON text, strings skipped.
int nesting_depth(std::string_view text) {
  int depth = 0, deepest = 0;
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
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  // The server reads no larger body.
  if (size > monitors::kMcpMaxBody) return 0;
  // One shared state for every run, as the server keeps one.
  static state::SharedShellState* const shell = [] {
    auto* s = new state::SharedShellState;
    auto held = s->lock();
    for (int i = 0; i < 3; ++i) {
      state::FlowLogEntry e;
      e.process_name = i == 0 ? "fuzz\xff" : "fuzz.exe";
      e.verdict = i == 1 ? "Block" : "Allow";
      e.domain = "example.test";
      held->recent_events.push_back(e);
    }
    return s;
  }();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto answer = monitors::handle_mcp_rpc(body, *shell, "0.0.0");
  if (answer.status == 202) {
    if (!answer.body.empty()) std::abort();
    return 0;
  }
  if (answer.status != 200) std::abort();
  const auto reply = nlohmann::json::parse(answer.body, nullptr, false);
  if (reply.is_discarded()) {
    // Only a number id past a double's range, echoed as sent, makes the
    // reply unreadable to nlohmann; it is still one well-formed JSON value.
    common::JsonReader in(answer.body);
    if (!in.skip_value() || !in.finish() || answer.body.find(",\"jsonrpc\":\"2.0\"") == std::string::npos) std::abort();
    return 0;
  }
  if (!reply.is_object() || reply.value("jsonrpc", "") != "2.0" || !reply.contains("id")) std::abort();
  if (reply.contains("result") == reply.contains("error")) std::abort();
  // A parse error names no id. A body nlohmann reads is refused only for
  // nesting past the reader's budget, which nlohmann does not have, or for
  // a NUL byte, where nlohmann stops reading as if the body ended.
  const auto request = nlohmann::json::parse(body, nullptr, false);
  if (reply.value(nlohmann::json::json_pointer("/error/code"), 0) == -32700) {
    if (reply["id"] != nullptr) std::abort();
    if (!request.is_discarded() && body.find('\0') == std::string_view::npos &&
        nesting_depth(body) < quarnel::common::JsonReader::depth_budget)
      std::abort();
    return 0;
  }
  // A request that was read answers with its own id, read back to the same
  // value (a number's text is echoed as sent); an id of another kind is
  // refused as an invalid request with a null id.
  if (!request.is_discarded() && request.is_object() && request.contains("id")) {
    const auto& id = request["id"];
    if (id.is_string() || id.is_number() || id.is_null()) {
      if (reply["id"] != id) std::abort();
    } else if (reply["id"] != nullptr || reply.value(nlohmann::json::json_pointer("/error/code"), 0) != -32600) {
      std::abort();
    }
  }
  return 0;
}
