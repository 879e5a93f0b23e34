// Fuzz target: the JSON-RPC bodies a local client posts to "/mcp". Checks
// that no body reads out of bounds or nests the parser into exhaustion, and
// that every answer is either 202 with nothing, or 200 with one JSON-RPC
// 2.0 envelope holding exactly one of "result" and "error" and the
// request's id as sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "monitors/mcp/json_rpc.h"
#include "monitors/mcp/tools.h"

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
  if (reply.is_discarded() || !reply.is_object() || reply.value("jsonrpc", "") != "2.0" || !reply.contains("id"))
    std::abort();
  if (reply.contains("result") == reply.contains("error")) std::abort();
  // A request that was read answers with its own id, read back to the same
  // value (a number's text is echoed as sent); an id of another kind is
  // refused as an invalid request with a null id.
  const auto request = nlohmann::json::parse(body, nullptr, false);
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
