#include "shell/page_relay.h"

#include "common/json_writer.h"

namespace quarnel::shell {

std::string script_string_literal(std::string_view text) {
  std::string json;
  common::append_json_string(json, text);
  std::string out;
  out.reserve(json.size() + 8);
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '<' && i + 1 < json.size() && json[i + 1] == '/') {
      out += "<\\/";
      ++i;
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string delivery_script(std::span<const UiEvent> batch) {
  std::string out(kDeliverFunction);
  out += "([";
  bool first = true;
  for (const auto& e : batch) {
    if (!first) out += ',';
    first = false;
    out += script_string_literal(e.name);
    out += ',';
    out += script_string_literal(e.payload);
  }
  out += "]);";
  return out;
}

std::string_view uri_origin(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const auto host_end = uri.find_first_of("/?#", scheme_end + 3);
  return uri.substr(0, host_end);
}

common::Result<void> accept_script_message(const ScriptMessageCheck& check) {
  if (check.size > check.cap) return common::fail("script message too large");
  if (check.expected_token.empty() || check.token != check.expected_token)
    return common::fail("script message not from the main frame's bridge");
  if (uri_origin(check.page_uri) != check.asset_origin) return common::fail("script message from a foreign origin");
  return {};
}

std::string reply_envelope(const commands::CommandAnswer& answer) {
  if (answer) {
    const std::string& value = *answer;
    return "{\"ok\":true,\"value\":" + (value.empty() ? std::string("null") : value) + "}";
  }
  std::string out = "{\"ok\":false,\"error\":";
  common::append_json_string(out, answer.error());
  return out + "}";
}

std::string window_bridge_script(std::string_view token) {
  std::string script = R"js((function () {
  "use strict";
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quarnel;
  if (!handlers) return;
  var post = handlers.postMessage.bind(handlers);
  var TOKEN = )js";
  script += script_string_literal(token);
  script += R"js(;
  function invoke(command, payload) {
    var message = JSON.stringify({ t: TOKEN, c: String(command), p: payload === undefined ? null : payload });
    return post(message).then(function (text) {
      var reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }
  var listeners = new Map();
  function listen(event, handler) {
    var set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(function () { set.delete(handler); });
  }
  function deliver(batch) {
    for (var i = 0; i + 1 < batch.length; i += 2) {
      var set = listeners.get(batch[i]);
      if (!set) continue;
      var payload;
      try { payload = JSON.parse(batch[i + 1]); } catch (e) { payload = batch[i + 1]; }
      set.forEach(function (h) { try { h(payload); } catch (e) { console.error(e); } });
    }
  }
  Object.defineProperty(window, ")js";
  script += kDeliverFunction;
  script += R"js(", { value: deliver, writable: false, configurable: false });
  Object.defineProperty(window, "__QUARNEL_SHELL__", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    configurable: false,
  });
})();
)js";
  return script;
}

}  // namespace quarnel::shell
