// The framework operations the shell answers itself, one table for both
// hosts (the window and the headless UI host). A call reaches it only after
// PermissionAuthority::authorize admitted it; a granted operation with no
// component here answers that it is not available, never a made-up value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "shell/app_context.h"
#include "shell/app_host.h"

namespace quarnel::shell {

struct FrameworkCallSite {
  const AppContext* context = nullptr;
  AppHandle* app = nullptr;  // null: no plugin state (window, autostart, notifications, process)
  std::vector<std::string> start_links;
  // How the refusal names the host: "the headless host", "the window".
  std::string_view host = "this host";
};

commands::CommandAnswer framework_call(const FrameworkCallSite& site, std::string_view key, std::string_view payload);

}  // namespace quarnel::shell
