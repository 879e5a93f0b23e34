// The JSON-RPC 2.0 surface behind POST "/mcp": "initialize", "ping",
// "tools/list" and "tools/call" (monitors/mcp/tools.h). A request is read
// in one pass as one JSON value, without building a tree, its id written
// back as the request carried it (a number byte for byte, whatever its
// length or exponent; an id that is not a text, a number or null makes the
// request invalid, -32600). A body that is not one well-formed JSON value,
// or nests deeper than the JSON reader's budget (common/json_reader.h), is
// a parse error.
#pragma once

#include <string_view>

#include "monitors/mcp/http_head.h"
#include "state/shell_state.h"

namespace quarnel::monitors {

// 200 with an envelope, or 202 with an empty body for notifications and
// anything that is not one object. `version` is the application's version
// text for "initialize".
McpHttpAnswer handle_mcp_rpc(std::string_view body, state::SharedShellState& shell, std::string_view version);

}  // namespace quarnel::monitors
