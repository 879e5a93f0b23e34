// The window system on a desktop: GTK 3 with WebKitGTK 4.1.
//
// It creates window "main" from its definition and shows the page from the
// embedded asset table on our own scheme "quarnel-app" (not the deep-link
// scheme "quarnel"), HTML with the policy header. A bridge script injected
// at document start into the top frame installs `window.__QUARNEL_SHELL__`
// (desk/ui/README.md); its calls come through a script message handler with
// reply: framework operations pass PermissionAuthority::authorize and are
// answered from the shared table, application commands run on worker
// threads ("ui-commands"), never on the GTK thread, and their replies come
// back on the main loop. Events move from the event hub ("ui-events") into a
// bounded queue (the oldest "packet-event" dropped first, order kept) that
// an idle callback delivers in batches as data (page_relay.h). Scripts go to
// the page only while its document is there (from a load's commit to the
// next load's start): events wait in the relay meanwhile, answers to a page
// that went are dropped, and an answer the page did not take is logged and
// replaced, once, by an error answer.
//
// Navigation away from the asset origin is refused; "mailto:" links go to
// the desktop's mail handler. The tray is a GtkStatusIcon where an XEmbed
// tray manager runs (it has the left click), else an ayatana indicator (menu
// only). Notifications go through libnotify; file dialogs through a GTK
// chooser, installed as the os file-dialog backend, which also asks where
// the page's own downloads go (page_downloads.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/app_context.h"
#include "shell/app_host.h"
#include "shell/ui_host.h"

namespace quarnel::shell {

inline constexpr std::string_view kAppScheme = "quarnel-app";
inline constexpr std::string_view kAppAssetOrigin = "quarnel-app://localhost";

struct GtkHostOptions {
  std::vector<std::string> start_links;
  // The updater's framework operations, as in the headless host.
  std::function<bool(std::string_view key, std::string_view payload, commands::CommandReply reply)> plugin_call;
  std::size_t command_workers = 4;
  std::size_t relay_queue = 4096;
};

struct GtkRelayStats {
  std::uint64_t delivered = 0;
  std::uint64_t dropped = 0;
  std::uint64_t batches = 0;
};

// Starts GTK (fails without a usable display), registers the scheme and
// creates the windows of `context`. `context` and `app` outlive the result.
common::Result<std::shared_ptr<WindowSystem>> start_gtk_window_system(const AppContext& context, AppHandle& app,
                                                                      UiInvoke invoke, GtkHostOptions options);

// The relay's figures of a window system made above (zeros for another).
GtkRelayStats gtk_relay_stats(const WindowSystem& windows);

// The libnotify notifier (needs a session bus, not a display); an error
// when libnotify cannot start.
common::Result<std::shared_ptr<Notifier>> start_libnotify_notifier(std::string_view app_name);

}  // namespace quarnel::shell
