// The tray, the main window's behaviour and the autostart default, driven
// through stand-ins of the window system, the notifier and the autostart
// switch, with the application data directory in a scratch folder.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "common/testing/scratch.h"
#include "shell/window_behaviour.h"

namespace quarnel::shell {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FakeWindow final : AppWindow {
  std::vector<std::string> calls;
  bool visible = true, maximized = false, fail_maximize = false;
  std::function<void()> close;
  std::string_view label() const override { return "main"; }
  common::Result<void> show() override { calls.push_back("show"); visible = true; return {}; }
  common::Result<void> hide() override { calls.push_back("hide"); visible = false; return {}; }
  common::Result<void> unminimize() override { calls.push_back("unminimize"); return {}; }
  common::Result<void> set_focus() override { calls.push_back("focus"); return {}; }
  common::Result<void> minimize() override {
    calls.push_back("minimize");
    return {};
  }
  common::Result<void> maximize() override {
    calls.push_back("maximize");
    if (fail_maximize) return common::fail("no window manager");
    maximized = true;
    return {};
  }
  common::Result<void> set_zoom(double factor) override {
    calls.push_back(fmt::format("zoom {}", factor));
    return {};
  }
  bool is_visible() const override { return visible; }
  bool is_maximized() const override { return maximized; }
  void on_close_requested(std::function<void()> handler) override { close = std::move(handler); }
};

struct FakeWindows final : WindowSystem {
  std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>();
  std::optional<TraySpec> tray;
  std::string tooltip;
  std::shared_ptr<AppWindow> window(std::string_view label) override {
    return label == "main" && main ? main : nullptr;
  }
  std::vector<std::shared_ptr<AppWindow>> windows() override {
    if (!main) return {};
    return {main};
  }
  common::Result<void> create_tray(TraySpec spec) override {
    tooltip = spec.tooltip;
    tray = std::move(spec);
    return {};
  }
  bool set_tray_tooltip(std::string_view id, std::string_view text) override {
    if (!tray || tray->id != id) return false;
    tooltip = text;
    return true;
  }
  // Whether a tray host shows the icon (none on a bare display).
  bool tray_host = true;
  bool tray_shown(std::string_view id) override { return tray && tray->id == id && tray_host; }
  void post(std::function<void()> fn) override { fn(); }
  void run_loop(const std::function<bool()>&) override {}
};

struct FakeNotifier final : Notifier {
  std::vector<std::pair<std::string, std::string>> shown;
  common::Result<void> notify(std::string_view title, std::string_view body) override {
    shown.emplace_back(title, body);
    return {};
  }
};

struct FakeAutostart final : AutostartSwitch {
  bool on = false;
  int enables = 0;
  common::Result<void> enable() override { ++enables; on = true; return {}; }
  common::Result<void> disable() override { on = false; return {}; }
  bool is_enabled() override { return on; }
};

const std::uint8_t kPixels[4 * 4] = {1, 2, 3, 255, 1, 2, 3, 255, 1, 2, 3, 255, 1, 2, 3, 255};
const RgbaIcon kIcon{2, 2, kPixels};

class WindowBehaviourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", scratch.path().c_str(), 1);
    app.set_window_system(windows);
    app.set_notifier(notifier);
    app.set_autostart(autostart);
  }
  void TearDown() override { ::unsetenv("APPDATA"); }
  fs::path marker(std::string_view name) const { return *app.app_data_dir() / name; }

  common::testing::ScratchDir scratch;
  AppHandle app;
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
};

TEST(TrayTooltip, EveryModeAnUnknownTextAndAQuotedPayload) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"pipe", "Quarnel — enforcing (external engine)"},
      {"\"pipe\"", "Quarnel — enforcing (external engine)"},
      {"engine", "Quarnel — enforcing"},
      {"\"secure-dns\"", "Quarnel — enforcing"},
      {"observe", "Quarnel — observing"},
      {"\"conntrack\"", "Quarnel — observing"},
      {"\"stopped\"", "Quarnel — demo data"},
      {"synth", "Quarnel — demo data"},
      {"Engine", "Quarnel — demo data"},  // case counts
      {"\"pipe", "Quarnel — demo data"},   // one quote is not a quoted payload
      {"", "Quarnel — demo data"},
  };
  for (const auto& [payload, tooltip] : rows) EXPECT_EQ(tooltip_for_engine_mode(payload), tooltip) << payload;
}

TEST_F(WindowBehaviourTest, TrayMenuClicksAndTheEngineModeListener) {
  ASSERT_TRUE(setup_tray_and_window(app, kIcon, false));
  ASSERT_TRUE(windows->tray);
  const TraySpec& spec = *windows->tray;
  EXPECT_EQ(spec.id, "quarnel-tray");
  EXPECT_EQ(windows->tooltip, "Quarnel — protecting this device");
  EXPECT_FALSE(spec.menu_on_left_click);
  ASSERT_EQ(spec.menu.size(), 2u);
  EXPECT_EQ(spec.menu[0].id, "open");
  EXPECT_EQ(spec.menu[0].text, "Open Quarnel");
  EXPECT_EQ(spec.menu[1].id, "quit");
  EXPECT_EQ(spec.menu[1].text, "Quit Quarnel");

  (void)app.emit("engine-mode", "\"observe\"");
  EXPECT_EQ(windows->tooltip, "Quarnel — observing");
  (void)app.emit("engine-mode", "\"stopped\"");
  EXPECT_EQ(windows->tooltip, "Quarnel — demo data");

  auto& calls = windows->main->calls;
  calls.clear();
  // Only a left button's release surfaces the window.
  for (const TrayEvent ignored : {TrayEvent{TrayButton::left, TrayClickKind::press},
                                  TrayEvent{TrayButton::right, TrayClickKind::release},
                                  TrayEvent{TrayButton::left, TrayClickKind::double_click},
                                  TrayEvent{TrayButton::middle, TrayClickKind::release}})
    spec.on_event(ignored);
  EXPECT_TRUE(calls.empty());
  spec.on_event(TrayEvent{TrayButton::left, TrayClickKind::release});
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  calls.clear();
  spec.on_menu("open");
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  spec.on_menu("unknown");
  EXPECT_FALSE(app.exit_requested());
  spec.on_menu("quit");
  EXPECT_EQ(app.wait_exit(0ms), 0);
}

TEST_F(WindowBehaviourTest, NoIconStopsTheSetUpBeforeAnythingElse) {
  auto r = setup_tray_and_window(app, RgbaIcon{}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no bundled window icon for tray");
  EXPECT_FALSE(windows->tray);
  EXPECT_EQ(autostart->enables, 0);
}

TEST_F(WindowBehaviourTest, CloseHidesAndNotifiesOncePerMarker) {
  ASSERT_TRUE(create_tray(app, kIcon).has_value());
  install_close_handler(app, windows->main);
  ASSERT_TRUE(windows->main->close);
  windows->main->close();
  EXPECT_FALSE(windows->main->visible);
  ASSERT_EQ(notifier->shown.size(), 1u);
  EXPECT_EQ(notifier->shown[0].first, "Quarnel is still running");
  EXPECT_EQ(notifier->shown[0].second,
            "Quarnel keeps protecting this device from the tray. Right-click the tray icon to open it or quit.");
  EXPECT_EQ(common::testing::read_text_file(marker("close-to-tray-notice")), "1");
  windows->main->visible = true;
  windows->main->close();
  EXPECT_FALSE(windows->main->visible);
  EXPECT_EQ(notifier->shown.size(), 1u);
  // Deleting the marker brings the first-time notice back.
  fs::remove(marker("close-to-tray-notice"));
  windows->main->close();
  EXPECT_EQ(notifier->shown.size(), 2u);
}

// Without a tray showing the icon nothing could bring a hidden window back:
// the close minimises it, with no notice about a tray; once a tray shows
// the icon, the close hides again.
TEST_F(WindowBehaviourTest, CloseWithNoTrayShowingTheIconMinimisesInstead) {
  windows->tray_host = false;
  ASSERT_TRUE(create_tray(app, kIcon).has_value());
  install_close_handler(app, windows->main);
  windows->main->close();
  windows->main->close();
  EXPECT_EQ(windows->main->calls, (std::vector<std::string>{"minimize", "minimize"}));
  EXPECT_TRUE(windows->main->visible);
  EXPECT_TRUE(notifier->shown.empty());
  EXPECT_FALSE(fs::exists(marker("close-to-tray-notice")));

  windows->tray_host = true;
  windows->main->close();
  EXPECT_FALSE(windows->main->visible);
  EXPECT_EQ(notifier->shown.size(), 1u);
}

// An autostart launch hides the window only where a tray shows the icon
// (an XEmbed tray embeds it a moment after the set-up, so it is asked again
// for a while); with none it minimises the window, maximised beneath, as a
// close does. A plain start maximises.
TEST_F(WindowBehaviourTest, WindowShowHidesWhenMinimizedOnlyWithATrayElseMinimisesOrMaximizes) {
  const struct {
    bool minimized;
    int tray_after;  // the tray shows the icon from this question on; -1: never
    std::vector<std::string> calls;
    bool visible;
  } rows[] = {
      {true, 0, {"hide"}, false},
      {true, 3, {"hide"}, false},
      {true, -1, {"maximize", "minimize"}, true},
      {false, 0, {"maximize"}, true},
      {false, -1, {"maximize"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.minimized << " " << row.tray_after);
    auto window = std::make_shared<FakeWindow>();
    int asked = 0;
    const auto tray_shown = [&] { return ++asked > row.tray_after && row.tray_after >= 0; };
    run_window_show(*window, row.minimized, 0ms, tray_shown, 500ms);
    EXPECT_EQ(window->calls, row.calls);
    EXPECT_EQ(window->visible, row.visible);
    if (row.minimized && row.tray_after < 0) {
      EXPECT_GE(asked, 3) << "the tray is asked again while it may still come";
    }
    if (!row.minimized) {
      EXPECT_EQ(asked, 0);
    }
  }
  // The question goes to the window system's loop.
  ASSERT_TRUE(create_tray(app, kIcon).has_value());
  EXPECT_TRUE(tray_icon_shown(app));
  windows->tray_host = false;
  EXPECT_FALSE(tray_icon_shown(app));
}

TEST_F(WindowBehaviourTest, AutostartOnOnceAndALaterOffIsNeverOverridden) {
  apply_autostart_default(app);
  EXPECT_TRUE(autostart->on);
  EXPECT_EQ(common::testing::read_text_file(marker("autostart-defaulted")), "1");
  ASSERT_TRUE(autostart->disable());
  apply_autostart_default(app);
  apply_autostart_default(app);
  EXPECT_FALSE(autostart->on);
  EXPECT_EQ(autostart->enables, 1);
}

TEST_F(WindowBehaviourTest, AMissingMainWindowStillFinishesTheSetUp) {
  windows->main = nullptr;
  ASSERT_TRUE(setup_tray_and_window(app, kIcon, false));
  EXPECT_TRUE(windows->tray);
  EXPECT_TRUE(autostart->on);
}

}  // namespace
}  // namespace quarnel::shell
