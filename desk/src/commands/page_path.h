// The check every command applies to a file path the page sends before it
// opens anything: only an absolute path on a local disk. Network shares
// (two leading separators in any mix of slashes, which also covers the
// device namespaces "\\?\" and "\\.\"), relative paths and any ".."
// component are refused, whichever separator surrounds them, so a page
// cannot steer a command out of what the user picked or at a remote host.
#pragma once

#include <string_view>

namespace quarnel::commands {

bool is_local_absolute_path(std::string_view path);

}  // namespace quarnel::commands
