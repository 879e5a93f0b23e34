// How far the page in the main window reaches: its content security policy
// and the permission authority every page call passes through.
//
// The policy admits scripts only from the page's own origin or by hash,
// lets WebAssembly compile, and lets the page talk to nothing but its own
// origin and the shell's bridge. The authority admits a framework operation
// only when its key is on the resolved allow-list for the calling window's
// label and the page's origin is local. The application's own commands go
// through the same label and origin check: a second window or a remote page
// reaches neither.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quarnel::shell {

// The bridge's local HTTP origin, admitted by connect-src besides ipc:.
inline constexpr std::string_view kBridgeOrigin = "http://ipc.localhost";
// The origin the window's custom scheme gives the page.
inline constexpr std::string_view kAppSchemeOrigin = "http://quarnel.localhost";
inline constexpr std::string_view kMainWindowLabel = "main";

// The six directives in their order, script hashes appended to script-src.
std::string content_security_policy(std::span<const std::string_view> script_hashes);
inline std::string content_security_policy(const std::vector<std::string_view>& script_hashes) {
  return content_security_policy(std::span<const std::string_view>(script_hashes));
}

// One resolved grant: "plugin:<area>|<operation>" for windows whose label
// matches `window` and pages of the local origin.
struct AllowedOperation {
  std::string_view key;
  std::string_view window;
};

// The 118 operations the main window's grant resolves to.
std::span<const AllowedOperation> framework_allow_list();
// The permission sets the grant names (the core defaults and the five
// plugins' defaults).
std::span<const std::string_view> granted_permission_sets();

// Who is calling: the window's label and the page's origin
// ("scheme://host[:port]").
struct CallSource {
  std::string_view window;
  std::string_view origin;
};

class PermissionAuthority {
 public:
  PermissionAuthority();
  // A copy that also counts `origin` as local (the headless host's own
  // loopback origin, known once it listens).
  PermissionAuthority with_local_origin(std::string origin) const;

  bool is_local_origin(std::string_view origin) const;
  // True for the framework's operation keys ("plugin:…").
  static bool is_framework_key(std::string_view command);

  // The one check every page call passes: a framework key must be on the
  // allow-list for the caller's window and a local origin; an application
  // command must come from the main window and a local origin. The error is
  // the refusal the page's call fails with.
  common::Result<void> authorize(const CallSource& source, std::string_view command) const;

  const std::vector<std::string>& local_origins() const { return local_origins_; }

 private:
  std::vector<std::string> local_origins_;
};

}  // namespace quarnel::shell
