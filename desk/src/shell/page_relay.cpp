#include "shell/page_relay.h"

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/utf8.h"

namespace quarnel::shell {

std::string page_text(std::string text) {
  if (common::valid_utf8(text)) return text;
  return common::utf8_lossy(text);
}

commands::CommandAnswer page_answer(commands::CommandAnswer answer) {
  if (answer) return page_text(std::move(*answer));
  return std::unexpected(page_text(std::move(answer.error())));
}

PageCalls answering_in_utf8(PageCalls calls) {
  return [calls = std::move(calls)](std::string_view command, std::string_view payload, commands::CommandReply reply) {
    return calls(command, payload, [reply = std::move(reply)](commands::CommandAnswer answer) {
      reply(page_answer(std::move(answer)));
    });
  };
}

std::string script_string_literal(std::string_view text) {
  std::string json;
  if (common::valid_utf8(text))
    common::append_json_string(json, text);
  else
    common::append_json_string(json, common::utf8_lossy(text));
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

std::string reply_script(std::uint64_t id, std::string_view envelope) {
  std::string out(kReplyFunction);
  out += '(';
  out += std::to_string(id);
  out += ',';
  out += script_string_literal(envelope);
  out += ");";
  return out;
}

std::optional<std::uint64_t> script_message_id(const nlohmann::json& message) {
  constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;
  if (!message.is_object()) return std::nullopt;
  const auto it = message.find("i");
  if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto id = it->get<std::uint64_t>();
  if (id == 0 || id > kMaxSafeInteger) return std::nullopt;
  return id;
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
  // Calls waiting for their answer, by id; the shell answers through
  // reply() below, never through the message's own reply value. The ids
  // start at a random point on each page load, so an answer meant for the
  // page before a reload finds no call here.
  var pending = new Map();
  var seed = new Uint32Array(1);
  window.crypto.getRandomValues(seed);
  var nextId = seed[0] * 1024 + 1;
  function invoke(command, payload) {
    var id = nextId++;
    var message = JSON.stringify({ t: TOKEN, i: id, c: String(command), p: payload === undefined ? null : payload });
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      post(message).catch(function (e) {
        if (pending.delete(id)) reject(String(e && e.message ? e.message : e));
      });
    });
  }
  function reply(id, text) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    var answer;
    try { answer = JSON.parse(text); } catch (e) { call.reject("malformed answer"); return; }
    if (answer.ok) call.resolve(answer.value); else call.reject(answer.error);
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
  Object.defineProperty(window, ")js";
  script += kReplyFunction;
  script += R"js(", { value: reply, writable: false, configurable: false });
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
