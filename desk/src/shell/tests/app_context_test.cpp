#include "shell/app_context.h"

#include <gtest/gtest.h>

#include <fstream>

#include "assetgen/asset_gen.h"
#include "shell/app_host.h"
#include "shell/update_channel.h"

namespace quarnel::shell {
namespace {

TEST(AppContext, TheFixedConfiguration) {
  const auto ctx = build_app_context(embedded_asset_table());
  ASSERT_TRUE(ctx.has_value()) << ctx.error().full_text();
  EXPECT_EQ(ctx->product_name, "Quarnel");
  EXPECT_EQ(ctx->version_text, "1.0.3");
  EXPECT_EQ(ctx->version, (SemVer{1, 0, 3}));
  EXPECT_EQ(ctx->version_text, QUARNEL_VERSION) << "the build's version and the context's agree";
  EXPECT_EQ(ctx->package_name, "quarnel-desk");
  EXPECT_TRUE(ctx->package_authors.empty());
  ASSERT_EQ(ctx->windows.size(), 1u);
  const WindowDefinition& w = ctx->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quarnel");
  EXPECT_EQ(w.inner_size, (LogicalSize{1280, 800}));
  EXPECT_EQ(w.min_inner_size, (LogicalSize{900, 600}));
  EXPECT_TRUE(w.maximized);
  EXPECT_FALSE(w.centered);
  EXPECT_EQ(w.content.kind, dev_server_build() ? WindowContent::Kind::dev_server : WindowContent::Kind::embedded);
  EXPECT_EQ(ctx->dev_url.has_value(), dev_server_build());
  EXPECT_FALSE(ctx->global_bridge_object);
  EXPECT_EQ(ctx->plugin_settings.at("deep-link"), R"({"desktop":{"schemes":["quarnel"]}})");
  const std::string updater = ctx->plugin_settings.at("updater");
  EXPECT_NE(updater.find(R"("endpoints":["https://)"), std::string::npos);
  EXPECT_NE(updater.find("/updates/stable/latest.json\"]"), std::string::npos);
  EXPECT_EQ(kUpdaterPubkey.size(), 152u);
  EXPECT_EQ(ctx->assets, &embedded_asset_table());
  EXPECT_EQ(ctx->content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'; "
            "connect-src 'self' ipc: http://ipc.localhost; img-src 'self' data: blob:; font-src 'self' data:");

  // The same on every call (and so on every run of the same build).
  const auto again = build_app_context(embedded_asset_table());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->windows, ctx->windows);
  EXPECT_EQ(again->plugin_settings, ctx->plugin_settings);
}

TEST(AppContext, TheBetaManifestDiffersOnlyInItsChannelSegment) {
  const auto ctx = build_app_context(embedded_asset_table());
  ASSERT_TRUE(ctx.has_value());
  auto config = updater_plugin_config(*ctx);
  ASSERT_TRUE(config.has_value()) << config.error();
  AppHandle app;
  app.set_updater(std::make_shared<const UpdaterPluginConfig>(std::move(*config)));
  const auto stable_updater = build_channel_updater(app, "stable");
  const auto beta_updater = build_channel_updater(app, "beta");
  ASSERT_TRUE(stable_updater.has_value()) << stable_updater.error();
  ASSERT_TRUE(beta_updater.has_value()) << beta_updater.error();
  ASSERT_EQ(stable_updater->endpoints().size(), 1u);
  ASSERT_EQ(beta_updater->endpoints().size(), 1u);
  const std::string stable = stable_updater->endpoints()[0];
  const std::string beta = beta_updater->endpoints()[0];
  EXPECT_EQ(stable, kUpdateEndpoint);
  ASSERT_NE(stable.find("/stable/"), std::string::npos);
  std::string expected = stable;
  expected.replace(stable.find("/stable/"), 8, "/beta/");
  EXPECT_EQ(beta, expected);
}

TEST(AppContext, VersionTexts) {
  EXPECT_EQ(parse_semver("1.0.3"), (SemVer{1, 0, 3}));
  EXPECT_EQ(parse_semver("10.20.30"), (SemVer{10, 20, 30}));
  for (const char* bad : {"", "1", "1.0", "1.0.", "1.0.3.4", "1.0.x", "v1.0.3", "1..3", "99999999999.0.0"})
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
}

TEST(AppContext, TheDefaultIconIsTheIconFilesOpaque32By32Image) {
  const RgbaIcon icon = default_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) ASSERT_EQ(icon.rgba[i], 255) << "pixel " << i / 4;
  // The same bytes the icon file holds, read again here.
  std::ifstream in(QUARNEL_ICON_FILE, std::ios::binary);
  const std::string ico(std::istreambuf_iterator<char>(in), {});
  const auto again = assetgen::ico_image_rgba(ico, 32);
  ASSERT_TRUE(again.has_value()) << again.error().full_text();
  EXPECT_TRUE(std::equal(again->begin(), again->end(), icon.rgba.begin(), icon.rgba.end()));
}

TEST(AppContext, IconImagesAreReadBottomRowFirstFromBgra) {
  // A 2 x 2 icon: rows stored bottom first, pixels as B, G, R, A.
  std::string ico("\0\0\1\0\1\0", 6);
  std::string image(40, '\0');
  image[0] = 40;
  image[4] = 2;   // width
  image[8] = 4;   // height: twice the image (bitmap and mask)
  image[12] = 1;  // planes
  image[14] = 32; // bits per pixel
  image += std::string("\x01\x02\x03\xff\x04\x05\x06\xff", 8);  // bottom row
  image += std::string("\x07\x08\x09\xff\x0a\x0b\x0c\x80", 8);  // top row
  image += std::string(8, '\0');                                // mask
  std::string entry("\x02\x02\0\0\1\0\x20\0", 8);
  const auto size = static_cast<std::uint32_t>(image.size());
  const std::uint32_t offset = 6 + 16;
  for (int i = 0; i < 4; ++i) entry.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  for (int i = 0; i < 4; ++i) entry.push_back(static_cast<char>((offset >> (8 * i)) & 0xff));
  ico += entry + image;
  const auto rgba = assetgen::ico_image_rgba(ico, 2);
  ASSERT_TRUE(rgba.has_value()) << rgba.error().full_text();
  EXPECT_EQ(*rgba, (std::vector<std::uint8_t>{9, 8, 7, 255, 12, 11, 10, 128, 3, 2, 1, 255, 6, 5, 4, 255}));
  EXPECT_FALSE(assetgen::ico_image_rgba(ico, 32).has_value());
  EXPECT_FALSE(assetgen::ico_image_rgba(ico.substr(0, ico.size() - 20), 2).has_value());
  EXPECT_FALSE(assetgen::ico_image_rgba("not an icon", 2).has_value());
}

}  // namespace
}  // namespace quarnel::shell
