#include "shell/update_channel.h"

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/http/http_client.h"
#include "shell/app_host.h"

namespace quarnel::shell {

namespace {

constexpr std::string_view kStableSegment = "/stable/";
constexpr std::string_view kBetaSegment = "/beta/";

// The first configured endpoint, when the settings hold a usable one.
std::optional<std::string> first_endpoint(const std::string& settings_json) {
  const nlohmann::json settings = nlohmann::json::parse(settings_json, nullptr, false);
  if (!settings.is_object()) return std::nullopt;
  const auto it = settings.find("endpoints");
  if (it == settings.end() || !it->is_array() || it->empty() || !it->front().is_string()) return std::nullopt;
  return it->front().get<std::string>();
}

}  // namespace

std::expected<Updater, std::string> build_channel_updater(const AppHandle& app, std::string_view channel) {
  const auto config = app.updater();
  UpdaterBuilder builder(config);
  if (config && common::eq_ignore_case(channel, "beta")) {
    if (auto endpoint = first_endpoint(config->settings_json);
        endpoint && endpoint->find(kStableSegment) != std::string::npos) {
      std::string beta;
      std::string_view rest = *endpoint;
      for (auto at = rest.find(kStableSegment); at != std::string_view::npos; at = rest.find(kStableSegment)) {
        beta.append(rest.substr(0, at));
        beta.append(kBetaSegment);
        rest.remove_prefix(at + kStableSegment.size());
      }
      beta.append(rest);
      if (auto parsed = common::parse_url(beta); !parsed) return std::unexpected("bad beta endpoint: " + parsed.error());
      if (auto set = builder.set_endpoints({std::move(beta)}); !set)
        return std::unexpected("set beta endpoint: " + set.error());
    }
  }
  auto updater = builder.build();
  if (!updater) return std::unexpected("updater init failed: " + updater.error());
  return std::move(*updater);
}

}  // namespace quarnel::shell
