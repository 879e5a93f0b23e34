// The page's files as the headless UI host serves them: the embedded asset
// table through the same serving rules and policy header as in the window,
// and HTML answers with the bridge script's tag placed before the page's own
// scripts. The bridge (/__quarnel_shell.js, a same-origin script file the
// policy admits) installs `window.__QUARNEL_SHELL__`: `invoke` posts to
// /__ipc, `listen` reads /__events (shell/ui_host.h says how).
#pragma once

#include <string>
#include <string_view>

#include "shell/app_context.h"
#include "shell/ui_host/http_frame.h"
#include "shell/ui_host/routing.h"

namespace quarnel::shell {

inline constexpr std::string_view kUiBridgePath = "/__quarnel_shell.js";

// The bridge script served at /__quarnel_shell.js.
std::string_view ui_bridge_script();

// The HTML with the bridge script's tag placed before its first script
// (right after "<head>", else at the start).
std::string with_bridge_tag(std::string_view html);

// A GET or HEAD of one of the page's files (or the bridge) from the host's
// own page; anything else is refused.
UiResponse serve_ui_page(const AppContext& context, const UiOwnOrigin& own, const UiRequest& req);

}  // namespace quarnel::shell
