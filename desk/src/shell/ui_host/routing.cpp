#include "shell/ui_host/routing.h"

#include "common/log.h"
#include "common/same_secret.h"

namespace quarnel::shell {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kRoutingLogTarget = "ui-host";

}  // namespace

UiRoute ui_route_of(std::string_view target) {
  const std::string_view path = ui_request_path(target);
  if (path == kUiIpcPath) return UiRoute::ipc;
  if (path == kUiEventsPath) return UiRoute::events;
  return UiRoute::page;
}

std::optional<std::string_view> ui_foreign_request(const UiRequestHead& head, const UiOwnOrigin& own,
                                                   bool origin_required) {
  if (ui_text(head[http::field::host]) != own.host_header) return "foreign host";
  const auto origin_it = head.find(http::field::origin);
  if (origin_it == head.end()) {
    if (origin_required) return "missing origin";
    // A browser leaves Origin out only on same-origin reads.
    const std::string_view site = ui_text(head["Sec-Fetch-Site"]);
    if (!site.empty() && site != "same-origin" && site != "none") return "cross-site request";
    return std::nullopt;
  }
  if (ui_text(origin_it->value()) != own.origin) return "foreign origin";
  return std::nullopt;
}

UiHeadVerdict judge_ui_head(const UiRequestHead& head, const UiOwnOrigin& own, std::size_t max_call_body) {
  UiHeadVerdict v;
  v.route = ui_route_of(ui_text(head.target()));
  v.body_limit = kUiUncheckedBodyBytes;
  const auto refuse = [&v](http::status status, std::string_view why) {
    v.refusal = status;
    v.why = why;
    return v;
  };
  if (v.route == UiRoute::page) return v;  // the page's files check the rest when served
  const bool call = v.route == UiRoute::ipc;
  if (head.method() != (call ? http::verb::post : http::verb::get))
    return refuse(http::status::method_not_allowed, "method not allowed");
  if (auto why = ui_foreign_request(head, own, call)) return refuse(http::status::forbidden, *why);
  const boost::beast::string_view given = head[boost::beast::string_view(kUiSecretHeader.data(), kUiSecretHeader.size())];
  if (!common::same_secret(ui_text(given), own.secret)) return refuse(http::status::unauthorized, "missing or wrong secret");
  if (call) v.body_limit = max_call_body;
  return v;
}

UiResponse ui_answer(unsigned version, bool keep_alive, http::status status, std::string_view type, std::string body) {
  UiResponse res{status, version};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

UiResponse ui_answer(const UiRequest& req, http::status status, std::string_view type, std::string body) {
  return ui_answer(req.version(), req.keep_alive(), status, type, std::move(body));
}

UiResponse ui_refusal(const UiRequestHead& head, bool keep_alive, http::status status, std::string_view why) {
  LOG_DEBUG(kRoutingLogTarget, "refused {} {}: {}", ui_text(head.method_string()), ui_text(head.target()).substr(0, 200),
            why);
  return ui_answer(head.version() == 0 ? 11 : head.version(), keep_alive, status, "text/plain", std::string(why));
}

}  // namespace quarnel::shell
