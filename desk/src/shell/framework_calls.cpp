#include "shell/framework_calls.h"

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "shell/page_relay.h"

namespace quarnel::shell {
namespace {

std::string json_string(std::string_view s) {
  std::string out;
  common::append_json_string(out, s);
  return out;
}

std::string json_bool(bool b) { return b ? "true" : "false"; }

commands::CommandAnswer not_available_here(const FrameworkCallSite& site, std::string_view key) {
  return std::unexpected(std::string(key) + " is not available in " + std::string(site.host));
}

nlohmann::json parse_payload(std::string_view payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

std::string text_at(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return {};
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

commands::CommandAnswer framework_answer(const FrameworkCallSite& site, std::string_view key, std::string_view payload) {
  const AppContext& ctx = *site.context;
  if (key == "plugin:app|version") return json_string(ctx.version_text);
  if (key == "plugin:app|name") return json_string(ctx.product_name);
  if (key == "plugin:app|identifier") return json_string(ctx.identifier);
  if (key == "plugin:deep-link|get_current") {
    if (site.start_links.empty()) return std::string("null");
    std::string out = "[";
    for (const auto& l : site.start_links) {
      if (out.size() > 1) out += ',';
      out += json_string(l);
    }
    return out + "]";
  }
  AppHandle* app = site.app;
  if (app == nullptr) return not_available_here(site, key);

  if (key.starts_with("plugin:autostart|")) {
    const auto autostart = app->autostart();
    if (!autostart) return not_available_here(site, key);
    if (key == "plugin:autostart|is_enabled") return json_bool(autostart->is_enabled());
    common::Result<void> r = key == "plugin:autostart|enable"    ? autostart->enable()
                             : key == "plugin:autostart|disable" ? autostart->disable()
                                                                 : common::Result<void>(common::fail("unknown"));
    if (!r) return std::unexpected(r.error().full_text());
    return std::string("null");
  }
  if (key.starts_with("plugin:notification|")) {
    const auto notifier = app->notifier();
    if (key == "plugin:notification|is_permission_granted") return json_bool(notifier != nullptr);
    if (key == "plugin:notification|permission_state" || key == "plugin:notification|request_permission")
      return json_string(notifier ? "granted" : "denied");
    if (!notifier) return not_available_here(site, key);
    if (key == "plugin:notification|notify" || key == "plugin:notification|show") {
      const auto j = parse_payload(payload);
      const auto& options = j.is_object() && j.contains("options") ? j["options"] : j;
      if (auto r = notifier->notify(text_at(options, "title"), text_at(options, "body")); !r)
        return std::unexpected(r.error().full_text());
      return std::string("null");
    }
    return not_available_here(site, key);
  }
  if (key == "plugin:process|exit") {
    const auto j = parse_payload(payload);
    int code = 0;
    if (j.is_object() && j.contains("code") && j["code"].is_number_integer()) code = j["code"].get<int>();
    app->exit(code);
    return std::string("null");
  }
  if (key == "plugin:process|restart") {
    app->restart();
    return std::string("null");
  }
  if (key.starts_with("plugin:window|")) {
    const auto window = app->window("main");
    if (!window) return std::unexpected(std::string("no window in this host"));
    if (key == "plugin:window|is_maximized") return json_bool(window->is_maximized());
    if (key == "plugin:window|is_visible") return json_bool(window->is_visible());
    if (key == "plugin:window|internal_toggle_maximize") {
      if (window->is_maximized()) return not_available_here(site, key);
      if (auto r = window->maximize(); !r) return std::unexpected(r.error().full_text());
      return std::string("null");
    }
  }
  return not_available_here(site, key);
}

}  // namespace

// The start links come from the command line as bytes: the page gets them,
// like every answer, as UTF-8.
commands::CommandAnswer framework_call(const FrameworkCallSite& site, std::string_view key, std::string_view payload) {
  return page_answer(framework_answer(site, key, payload));
}

}  // namespace quarnel::shell
