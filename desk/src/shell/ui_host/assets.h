// The page's files as the headless UI host serves them: the embedded asset
// table through the same serving rules and policy header as in the window,
// and HTML answers with the bridge script's tag placed before the page's own
// scripts. The bridge (/__quarnel_shell.js, a same-origin script file the
// policy admits) installs `window.__QUARNEL_SHELL__`: `invoke` posts to
// /__ipc, `listen` reads /__events (shell/ui_host.h says how).
#pragma once

#include <string>
#include <string_view>

#include "shell/asset_table.h"
#include "shell/ui_host/http_frame.h"
#include "shell/ui_host/routing.h"

namespace quarnel::shell {

inline constexpr std::string_view kUiBridgePath = "/__quarnel_shell.js";

// The bridge script served at /__quarnel_shell.js.
std::string_view ui_bridge_script();

// The HTML with the bridge script's tag placed before its first script
// (right after "<head>", else at the start).
std::string with_bridge_tag(std::string_view html);

// The answer to a request for one of the page's files, as far as it can be
// built from what `cache` holds: the serving thread never decompresses. A
// file's bytes are not copied into the answer: they go out after its head,
// from the one copy the cache shares.
struct UiPageAnswer {
  // The whole answer; for a file, its head alone (its length set).
  UiResponse res;
  // The file's bytes, sent after the head; none for HEAD and other answers.
  AssetCache::Bytes file;
  // Set instead of an answer: this entry is to be decompressed into the
  // cache first (off the serving thread), then the request asked again;
  // only its first bytes (AssetCache::sniff) when `first_bytes_only`.
  const AssetEntry* load = nullptr;
  bool first_bytes_only = false;
};

// A GET or HEAD of one of the page's files (or the bridge) from the host's
// own page; anything else is refused. A HEAD of a file other than a page is
// answered from the table's length and the content's first bytes, without
// decompressing the file; a stream that
// does not decompress counts as missing, and the next candidate is served.
UiPageAnswer serve_ui_page(const AssetCache& cache, const UiOwnOrigin& own, const UiRequest& req);

}  // namespace quarnel::shell
