// What passes between the window's page and the shell, as data only.
//
// Events reach the page in batches: one call of one fixed function that the
// bridge script defines (non-writable), its argument an array of string
// literals (name, payload, name, payload, …) escaped for script text: JSON
// escapes plus "<\/" for "</" and \u2028/\u2029, so no payload can end the
// script or the literal. Nothing from the wire is ever spliced in as code.
//
// Script messages from the page are taken only with the run's token (the
// bridge script that holds it is injected into the top frame alone), while
// the web view shows a page of the asset origin, and up to a size cap.
//
// Answers go back the way events do: a call of a second fixed function
// with the call's id and the answer as a string literal. Not as the script
// message's reply value: that value is a JavaScript value made in this
// process, which would run a JavaScript VM of its own here whose garbage
// collection, at the rate the page calls, brought the web engine's
// allocator down within a minute or two (optimised build, WebKitGTK 2.50).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "shell/app_host.h"

namespace quarnel::shell {

inline constexpr std::string_view kDeliverFunction = "__QUARNEL_SHELL_DELIVER__";
inline constexpr std::string_view kReplyFunction = "__QUARNEL_SHELL_REPLY__";
inline constexpr std::string_view kScriptHandlerName = "quarnel";
inline constexpr std::size_t kMaxScriptMessageBytes = 8u << 20;

// `text` as valid UTF-8: bytes that are not become U+FFFD, as the local
// API answers. The web view drops a script that is not UTF-8 without a
// word, and with it every answer and event it carried.
std::string page_text(std::string text);
// An answer as the page gets it, in the window or in a browser: value and
// error text both page_text. A JSON value stays JSON: bytes that are not
// UTF-8 only ever stand inside its strings.
commands::CommandAnswer page_answer(commands::CommandAnswer answer);
// The page's command calls with page_answer applied to every reply; both
// hosts are given their calls through this.
using PageCalls = std::function<bool(std::string_view command, std::string_view payload, commands::CommandReply reply)>;
PageCalls answering_in_utf8(PageCalls calls);

// `text` (as page_text) as a double-quoted script string literal (see above).
std::string script_string_literal(std::string_view text);
// kDeliverFunction(["<name>","<payload>",…]);
std::string delivery_script(std::span<const UiEvent> batch);

struct ScriptMessageCheck {
  std::string_view token;           // as the message carries it
  std::string_view expected_token;  // the run's
  std::string_view page_uri;        // what the web view shows
  std::string_view asset_origin;    // "quarnel-app://localhost"
  std::size_t size = 0;
  std::size_t cap = kMaxScriptMessageBytes;
};
// Why a script message is refused; success when it is taken.
common::Result<void> accept_script_message(const ScriptMessageCheck& check);

// The origin ("scheme://host[:port]") of an absolute URI; empty when none.
std::string_view uri_origin(std::string_view uri);

// A reply to the page: {"ok":true,"value":<json>} or {"ok":false,"error":"<text>"}.
std::string reply_envelope(const commands::CommandAnswer& answer);
// kReplyFunction(<id>,"<envelope>"): the answer to the page's call `id`,
// run in the page like an event batch.
std::string reply_script(std::uint64_t id, std::string_view envelope);
// The call id a script message carries ("i"): a whole number from 1 to
// 2^53 - 1, as the bridge counts them; none when it carries no such number.
std::optional<std::uint64_t> script_message_id(const nlohmann::json& message);

// The bridge script installed at document start: window.__QUARNEL_SHELL__
// as desk/ui/README.md fixes it, over the script message handler.
std::string window_bridge_script(std::string_view token);

}  // namespace quarnel::shell
