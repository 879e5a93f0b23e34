// Explaining one flow in plain language: the page sends the flow's facts,
// the command writes them into a fixed prompt and asks the messages API of a
// large language model over HTTPS with the operator's own key.
//
// The key comes from the call or from QUARNEL_EXPLAIN_API_KEY (read at every
// call); it goes only into the request header to the configured https
// endpoint, is never logged, stored or repeated in an error, and without one
// nothing is sent at all. The flow's facts travel as one JSON string, the
// reply body is capped as it arrives, and what reaches the page is the
// reply's text block as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "state/command_args.h"

namespace quarnel::commands {

inline constexpr std::string_view kDefaultExplainModel = "claude-haiku-4-5-20251001";
inline constexpr std::string_view kExplainApiKeyVariable = "QUARNEL_EXPLAIN_API_KEY";
// A reply of at most 256 tokens is a few kilobytes; anything near this is
// not an answer.
inline constexpr std::size_t kExplainReplyMaxBytes = std::size_t{1} << 20;

// The thirteen prompt lines for a snapshot, joined by line feeds.
std::string explain_prompt(const state::ExplainSnapshotWire& snap);
// The request body: {"model", "max_tokens": 256, "messages": [one user message]}.
std::string explain_request_body(std::string_view model, std::string_view prompt);

// Asynchronous: {"args": ExplainArgs}.
CommandAnswer handle_engine_explain(CommandHost& host, state::ExplainArgs args);

}  // namespace quarnel::commands
