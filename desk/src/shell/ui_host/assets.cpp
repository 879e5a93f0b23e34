#include "shell/ui_host/assets.h"

#include "common/ascii.h"
#include "common/log.h"
#include "shell/web_policy.h"

namespace quarnel::shell {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kAssetsLogTarget = "ui-host";

constexpr std::string_view kBridgeScript = R"js(// The shell bridge of the headless UI host: installs window.__QUARNEL_SHELL__
// before the page's own scripts run. The per-run secret comes from the
// address's fragment once and stays in this tab's session storage.
(function () {
  "use strict";
  var KEY = "quarnel-secret";
  var secret = null;
  try { secret = window.sessionStorage.getItem(KEY); } catch (e) {}
  var m = /(?:^#|&)quarnel-secret=([0-9a-f]{64})(?:&|$)/.exec(window.location.hash);
  if (m) {
    secret = m[1];
    try { window.sessionStorage.setItem(KEY, secret); } catch (e) {}
    window.history.replaceState(null, "", window.location.pathname + window.location.search);
  }
  if (!secret) return; // without it the page runs as the browser demo

  function invoke(command, payload) {
    return fetch("/__ipc", {
      method: "POST",
      headers: { "Quarnel-Secret": secret, "Quarnel-Command": command, "Content-Type": "application/json" },
      body: payload === undefined ? "{}" : JSON.stringify(payload),
      cache: "no-store",
    }).then(function (r) {
      return r.text().then(function (text) {
        if (r.ok && r.headers.get("Quarnel-Outcome") === "ok") return text === "" ? null : JSON.parse(text);
        throw text || "the shell answered " + r.status;
      });
    });
  }

  var handlers = new Map();
  var running = false;
  function deliver(name, data) {
    var set = handlers.get(name);
    if (!set) return;
    var payload;
    try { payload = JSON.parse(data); } catch (e) { payload = data; }
    set.forEach(function (h) { try { h(payload); } catch (e) { console.error(e); } });
  }
  // Events are handed over in slices of a few milliseconds. After a slice
  // the bridge rests about as long as it worked while the page is shown, so
  // frames and key presses always find the main thread free within a slice
  // (a hidden page has neither to serve and is handed events without rest).
  // Each chunk read is decoded and split a piece at a time inside the slices,
  // never whole in one task. The stream is read on only once its last chunk
  // is handled, so a page that cannot keep up slows the host's writes (which
  // then drop and count) instead of queueing without end.
  // A piece of plain ASCII (all the host writes unless a name carries other
  // characters) becomes text in the script's own heap: the decoder's strings
  // live outside it, every event parsed from them keeps one alive, and
  // freeing them cost collections of hundreds of milliseconds under load.
  var SLICE_MS = 5;
  var DECODE_BYTES = 8192;
  var later = (function () {
    var waiting = [];
    var channel = new MessageChannel();
    channel.port1.onmessage = function () { var f = waiting.shift(); if (f) f(); };
    return function (f) { waiting.push(f); channel.port2.postMessage(0); };
  })();
  function rest(f, worked) {
    if (document.visibilityState === "hidden") later(f);
    else setTimeout(f, Math.max(1, Math.round(worked)));
  }
  function deliverBlock(block) {
    var name = "message", data = [];
    var lines = block.split("\n");
    for (var k = 0; k < lines.length; k++) {
      var line = lines[k];
      if (line.indexOf("event: ") === 0) name = line.slice(7);
      else if (line.indexOf("data: ") === 0) data.push(line.slice(6));
    }
    if (data.length > 0) deliver(name, data.join("\n"));
  }
  // The text of the stream not yet handed over, from `at`; a block is
  // complete at its blank line.
  var decoder = new TextDecoder();
  // A piece after one that ended inside a character goes to the decoder too,
  // which holds that character's first bytes.
  var pending = false;
  function decodePiece(piece) {
    if (!pending) {
      var ascii = true;
      for (var i = 0; i < piece.length; i++) {
        if (piece[i] > 127) { ascii = false; break; }
      }
      if (ascii) return String.fromCharCode.apply(null, piece);
    }
    var n = piece.length;
    // The piece ends inside a character when a lead byte starts one of the
    // last three bytes and its sequence runs past the end.
    pending = false;
    for (var back = 1; back <= 3 && n - back >= 0; back++) {
      var b = piece[n - back];
      if (b < 0x80) break;
      if (b >= 0xc0) {
        var len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
        pending = len > back;
        break;
      }
    }
    return decoder.decode(piece, { stream: true });
  }
  var text = "";
  var at = 0;
  function handleChunk(bytes) {
    return new Promise(function (resolve) {
      var offset = 0;
      function slice() {
        var start = performance.now();
        var until = start + SLICE_MS;
        for (;;) {
          var end = text.indexOf("\n\n", at);
          if (end >= 0) {
            var block = text.slice(at, end);
            at = end + 2;
            deliverBlock(block);
          } else if (offset < bytes.length) {
            var next = Math.min(bytes.length, offset + DECODE_BYTES);
            text = text.slice(at) + decodePiece(bytes.subarray(offset, next));
            at = 0;
            offset = next;
          } else {
            text = text.slice(at);
            at = 0;
            resolve();
            return;
          }
          if (performance.now() >= until) break;
        }
        rest(slice, performance.now() - start);
      }
      slice();
    });
  }
  function stream() {
    running = true;
    fetch("/__events", { headers: { "Quarnel-Secret": secret }, cache: "no-store" }).then(function (r) {
      if (!r.ok || !r.body) throw new Error("event stream refused: " + r.status);
      var reader = r.body.getReader();
      decoder = new TextDecoder();
      pending = false;
      text = "";
      at = 0;
      function pump() {
        return reader.read().then(function (chunk) {
          if (chunk.done) throw new Error("event stream ended");
          return handleChunk(chunk.value).then(pump);
        });
      }
      return pump();
    }).catch(function () {
      setTimeout(stream, 1000);
    });
  }
  function listen(event, handler) {
    var set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    set.add(handler);
    if (!running) stream();
    return Promise.resolve(function () { set.delete(handler); });
  }
  Object.defineProperty(window, "__QUARNEL_SHELL__", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    configurable: false,
  });
})();
)js";

}  // namespace

std::string_view ui_bridge_script() { return kBridgeScript; }

std::string with_bridge_tag(std::string_view html) {
  const std::string tag = "<script src=\"" + std::string(kUiBridgePath) + "\"></script>";
  std::string out(html);
  std::size_t at = 0;
  // After "<head" and its closing '>', case-insensitively.
  for (std::size_t i = 0; i + 5 <= out.size(); ++i) {
    if (common::eq_ignore_case(std::string_view(out).substr(i, 5), "<head") && (i + 5 == out.size() || out[i + 5] == '>' || out[i + 5] == ' ')) {
      const auto gt = out.find('>', i);
      if (gt != std::string::npos) at = gt + 1;
      break;
    }
  }
  out.insert(at, tag);
  return out;
}

UiPageAnswer serve_ui_page(const AssetCache& cache, const UiOwnOrigin& own, const UiRequest& req) {
  UiPageAnswer out;
  const bool head = req.method() == http::verb::head;
  if (req.method() != http::verb::get && !head) {
    out.res = ui_refusal(req, req.keep_alive(), http::status::method_not_allowed, "method not allowed");
    return out;
  }
  if (auto why = ui_foreign_request(req, own, false)) {
    out.res = ui_refusal(req, req.keep_alive(), http::status::forbidden, *why);
    return out;
  }
  const std::string_view path = ui_request_path(std::string_view(req.target().data(), req.target().size()));
  if (path == kUiBridgePath) {
    out.res = ui_answer(req, http::status::ok, "text/javascript", std::string(kBridgeScript));
    return out;
  }
  const auto candidates = asset_candidates(path);
  for (const auto& candidate : candidates) {
    const AssetEntry* entry = cache.table().find(candidate);
    if (entry == nullptr) {
      LOG_DEBUG(kAssetsLogTarget, "asset {} not in the table", candidate);
      continue;
    }
    const std::optional<AssetCache::Bytes> bytes = cache.peek(*entry);
    if (bytes && *bytes == nullptr) continue;  // a corrupt stream is a missing entry
    const bool page = is_html_asset(candidate);
    // A page's length depends on its bytes (the bridge tag goes in).
    if (!bytes && (page || !head)) {
      out.load = entry;
      return out;
    }
    if (page) {
      out.res = ui_answer(req, http::status::ok, asset_mime(candidate, **bytes), with_bridge_tag(**bytes));
      out.res.set(kCspHeader, content_security_policy(cache.table().script_hashes_for(candidate)));
    } else {
      // The type is told from the first bytes, which a HEAD needs alone.
      const std::optional<std::string_view> first = cache.first_bytes(*entry);
      if (!first) {
        out.load = entry;
        out.first_bytes_only = true;
        return out;
      }
      out.res = ui_answer(req, http::status::ok, asset_mime(candidate, *first), std::string());
      out.res.content_length(entry->original_size);
      if (!head) out.file = *bytes;
    }
    out.res.set(http::field::cache_control, "no-cache");
    return out;
  }
  out.res = ui_answer(req, http::status::not_found, "text/plain", std::string(kAssetNotFound) + candidates.front());
  return out;
}

}  // namespace quarnel::shell
