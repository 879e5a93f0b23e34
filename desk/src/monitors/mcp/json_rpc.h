// The JSON-RPC 2.0 surface behind POST "/mcp": "initialize", "ping",
// "tools/list" and "tools/call" (monitors/mcp/tools.h). A request is read
// as a generic JSON value, its id written back as the request carried it
// (a number byte for byte; an id that is not a text, a number or null makes
// the request invalid, -32600);
// bodies nested deeper than kMcpMaxJsonDepth are refused as a parse error
// before they are parsed.
#pragma once

#include <cstddef>
#include <string_view>

#include "monitors/mcp/http_head.h"
#include "state/shell_state.h"

namespace quarnel::monitors {

inline constexpr std::size_t kMcpMaxJsonDepth = 128;

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
std::size_t json_nesting_depth(std::string_view text);

// 200 with an envelope, or 202 with an empty body for notifications and
// anything that is not one object. `version` is the application's version
// text for "initialize".
McpHttpAnswer handle_mcp_rpc(std::string_view body, state::SharedShellState& shell, std::string_view version);

}  // namespace quarnel::monitors
