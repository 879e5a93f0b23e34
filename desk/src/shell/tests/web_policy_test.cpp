#include "shell/web_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace quarnel::shell {
namespace {

TEST(PermissionAuthority, OneCheckForFrameworkKeysAndTheApplicationsCommands) {
  const auto authority = PermissionAuthority().with_local_origin("http://127.0.0.1:41234");
  struct Case {
    std::string window;
    std::string origin;
    std::string command;
    bool allowed;
  };
  const std::vector<Case> cases{
      // granted framework operations, from the main window of a local origin
      {"main", "http://quarnel.localhost", "plugin:updater|check", true},
      {"main", "http://127.0.0.1:41234", "plugin:deep-link|get_current", true},
      {"main", "http://quarnel.localhost", "plugin:window|is_maximized", true},
      {"main", "http://quarnel.localhost", "plugin:window|internal_toggle_maximize", true},
      {"main", "http://quarnel.localhost", "plugin:process|restart", true},
      {"main", "http://quarnel.localhost", "plugin:autostart|disable", true},
      // not granted: changing the window, new windows, deep-link registration
      {"main", "http://quarnel.localhost", "plugin:window|set_size", false},
      {"main", "http://quarnel.localhost", "plugin:window|close", false},
      {"main", "http://quarnel.localhost", "plugin:window|set_title", false},
      {"main", "http://quarnel.localhost", "plugin:webview|create_webview_window", false},
      {"main", "http://quarnel.localhost", "plugin:deep-link|register", false},
      {"main", "http://quarnel.localhost", "plugin:updater|check ", false},
      {"main", "http://quarnel.localhost", "plugin:Updater|check", false},
      // another window label
      {"settings", "http://quarnel.localhost", "plugin:updater|check", false},
      {"mainx", "http://quarnel.localhost", "plugin:app|version", false},
      {"", "http://quarnel.localhost", "plugin:app|version", false},
      // a remote page, a look-alike origin, another loopback port
      {"main", "https://example.com", "plugin:app|version", false},
      {"main", "http://quarnel.localhost.example.com", "plugin:app|version", false},
      {"main", "http://127.0.0.1:41235", "plugin:app|version", false},
      {"main", "", "plugin:app|version", false},
      // the application's own commands: the same label and origin check
      {"main", "http://quarnel.localhost", "get_rules", true},
      {"main", "http://127.0.0.1:41234", "set_lockdown", true},
      {"main", "https://example.com", "get_rules", false},
      {"main", "http://localhost:41234", "get_rules", false},
      {"other", "http://127.0.0.1:41234", "get_rules", false},
  };
  for (const auto& c : cases) {
    const auto r = authority.authorize(CallSource{c.window, c.origin}, c.command);
    EXPECT_EQ(r.has_value(), c.allowed) << c.window << " " << c.origin << " " << c.command;
    if (!r) {
      EXPECT_NE(r.error().message.find(c.command), std::string::npos);
    }
  }
  // Without the host's origin added, its page is foreign.
  EXPECT_FALSE(PermissionAuthority().authorize({"main", "http://127.0.0.1:41234"}, "get_rules").has_value());
}

TEST(PermissionAuthority, TheResolvedGrantPerArea) {
  std::map<std::string, int> per_area;
  std::set<std::string_view> keys;
  for (const auto& op : framework_allow_list()) {
    ASSERT_TRUE(op.key.starts_with("plugin:")) << op.key;
    const auto bar = op.key.find('|');
    ASSERT_NE(bar, std::string_view::npos) << op.key;
    ++per_area[std::string(op.key.substr(7, bar - 7))];
    EXPECT_EQ(op.window, "main");
    EXPECT_TRUE(keys.insert(op.key).second) << "twice: " << op.key;
  }
  EXPECT_EQ(keys.size(), 118u);
  const std::map<std::string, int> expected{
      {"app", 8},  {"event", 4},      {"window", 28}, {"webview", 4},       {"image", 5},
      {"menu", 22}, {"path", 8},      {"resources", 1}, {"tray", 12},       {"deep-link", 1},
      {"notification", 16}, {"autostart", 3}, {"updater", 4}, {"process", 2},
  };
  EXPECT_EQ(per_area, expected);
}

}  // namespace
}  // namespace quarnel::shell
