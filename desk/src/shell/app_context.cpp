#include "shell/app_context.h"

#include <fmt/format.h>

#include <charconv>

#include "shell/app_host.h"
#include "shell/crash_reporter.h"

namespace quarnel::shell {

common::Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint32_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    const auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc{} || next == p) return common::fail(fmt::format("\"{}\" is not a version", text));
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return common::fail(fmt::format("\"{}\" is not a version", text));
      ++p;
    }
  }
  if (p != end) return common::fail(fmt::format("\"{}\" is not a version", text));
  return v;
}

bool dev_server_build() {
#ifdef QUARNEL_UI_DEV_SERVER
  return true;
#else
  return false;
#endif
}

common::Result<AppContext> build_app_context(const AssetTable& assets) {
  AppContext ctx;
  ctx.product_name = std::string(kProductName);
  ctx.version_text = std::string(kShellVersion);
  auto version = parse_semver(ctx.version_text);
  if (!version) return std::unexpected(version.error());
  ctx.version = *version;
  ctx.identifier = std::string(kAppIdentifier);
  ctx.package_name = std::string(kPackageName);
  ctx.package_description = std::string(kPackageDescription);

  WindowDefinition main;
  main.label = std::string(kMainWindowLabel);
  main.title = std::string(kProductName);
  main.content = {WindowContent::Kind::embedded, "index.html"};
  main.inner_size = {1280, 800};
  main.min_inner_size = {900, 600};
  main.maximized = true;
  ctx.dist_dir = "../dist";
  if (dev_server_build()) {
    // The URL is a constant; it is checked all the same, as the framework
    // would when it parses it.
    if (!kDevServerUrl.starts_with("http://localhost:")) return common::fail("the development server URL is not local");
    ctx.dev_url = std::string(kDevServerUrl);
    main.content = {WindowContent::Kind::dev_server, std::string(kDevServerUrl)};
  }
  ctx.windows.push_back(std::move(main));

  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  ctx.licence_file = "LICENSE.txt";
  ctx.plugin_settings["deep-link"] = R"({"desktop":{"schemes":["quarnel"]}})";
  ctx.plugin_settings["updater"] =
      fmt::format(R"({{"endpoints":["{}"],"pubkey":"{}"}})", kUpdateEndpoint, kUpdaterPubkey);
  ctx.content_security_policy = content_security_policy(std::vector<std::string_view>{});
  ctx.assets = &assets;
  ctx.default_icon = default_window_icon();
  return ctx;
}

}  // namespace quarnel::shell
