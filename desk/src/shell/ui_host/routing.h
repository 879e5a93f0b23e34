// Where a request to the headless UI host goes, and what it must show on
// its head before anything else is read or done for it.
//
// Three routes: the command calls (/__ipc, POST), the event stream
// (/__events, GET) and the page's files (everything else, GET or HEAD).
// Calls and the stream must carry the per-run secret and come from the
// host's own origin; a file request must name the host in Host and, when a
// browser says where it comes from, come from the same site. These checks
// read the head alone, so a request that fails them is refused before its
// body is read (ui_host/http_frame.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "shell/ui_host/http_frame.h"

namespace quarnel::shell {

inline constexpr std::string_view kUiSecretHeader = "Quarnel-Secret";
inline constexpr std::string_view kUiCommandHeader = "Quarnel-Command";
// "ok" (the body is the JSON value) or "error" (the body is the error text).
inline constexpr std::string_view kUiOutcomeHeader = "Quarnel-Outcome";
inline constexpr std::string_view kUiIpcPath = "/__ipc";
inline constexpr std::string_view kUiEventsPath = "/__events";

enum class UiRoute : unsigned char { page, ipc, events };
UiRoute ui_route_of(std::string_view target);

// Who the host is: what Host must name, the origin calls come from, and
// the per-run secret.
struct UiOwnOrigin {
  std::string host_header;  // "127.0.0.1:<port>"
  std::string origin;       // "http://127.0.0.1:<port>"
  std::string secret;       // 64 hexadecimal digits
};

// Why a request is not from the host's own page: "foreign host",
// "missing origin" (`origin_required`), "cross-site request" or
// "foreign origin"; none when it is.
std::optional<std::string_view> ui_foreign_request(const UiRequestHead& head, const UiOwnOrigin& own,
                                                   bool origin_required);

// The host's answer to a whole head: refuse it at once (`status`, `why`),
// or read its body up to `body_limit`.
struct UiHeadVerdict {
  UiRoute route = UiRoute::page;
  std::optional<boost::beast::http::status> refusal;
  std::string_view why;
  std::size_t body_limit = 0;
};
UiHeadVerdict judge_ui_head(const UiRequestHead& head, const UiOwnOrigin& own, std::size_t max_call_body);

// The host's answers: its type, no-store, nosniff, the request's
// keep-alive; its length set.
UiResponse ui_answer(unsigned version, bool keep_alive, boost::beast::http::status status, std::string_view type,
                     std::string body);
UiResponse ui_answer(const UiRequest& req, boost::beast::http::status status, std::string_view type, std::string body);
// A refusal: the status and why, as text (logged at debug level).
UiResponse ui_refusal(const UiRequestHead& head, bool keep_alive, boost::beast::http::status status,
                      std::string_view why);

}  // namespace quarnel::shell
