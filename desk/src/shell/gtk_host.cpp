#include "shell/gtk_host.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/thread.h"
#include "os/file_dialog.h"
#include "shell/asset_table.h"
#include "shell/framework_calls.h"
#include "shell/page_downloads.h"
#include "shell/page_relay.h"
#include "shell/single_instance.h"
#include "os/random.h"
#include "common/base64.h"

namespace quarnel::shell {
namespace {

constexpr std::string_view kWindowTarget = "shell";
constexpr std::size_t kRelayBatchEvents = 256;

// ---- main-loop helpers ------------------------------------------------------------

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void post_to_loop(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                             free_posted);
}

GdkPixbuf* pixbuf_from(const RgbaIcon& icon) {
  auto* copy = static_cast<guchar*>(g_memdup2(icon.rgba.data(), icon.rgba.size()));
  return gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
                                  [](guchar* p, gpointer) { g_free(p); }, nullptr);
}

// ---- the window ------------------------------------------------------------------------

class GtkAppWindow final : public AppWindow {
 public:
  GtkAppWindow(std::string label, GtkWidget* window, WebKitWebView* view)
      : label_(std::move(label)), window_(window), view_(view) {
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkAppWindow::on_delete), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkAppWindow::on_state), this);
  }
  std::string_view label() const override { return label_; }
  common::Result<void> show() override {
    post([w = window_] { gtk_widget_show_all(w); });
    return {};
  }
  common::Result<void> hide() override {
    post([w = window_] { gtk_widget_hide(w); });
    visible_.store(false);
    return {};
  }
  common::Result<void> unminimize() override {
    post([w = window_] { gtk_window_deiconify(GTK_WINDOW(w)); });
    return {};
  }
  common::Result<void> set_focus() override {
    post([w = window_] { gtk_window_present(GTK_WINDOW(w)); });
    return {};
  }
  common::Result<void> maximize() override {
    post([w = window_] { gtk_window_maximize(GTK_WINDOW(w)); });
    return {};
  }
  common::Result<void> minimize() override {
    post([w = window_] { gtk_window_iconify(GTK_WINDOW(w)); });
    return {};
  }
  common::Result<void> set_zoom(double factor) override {
    post([v = view_, factor] { webkit_web_view_set_zoom_level(v, factor); });
    return {};
  }
  bool is_visible() const override { return visible_.load(); }
  bool is_maximized() const override { return maximized_.load(); }
  void on_close_requested(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    close_handler_ = std::move(handler);
  }
  GtkWidget* widget() const { return window_; }

 private:
  void post(std::function<void()> fn) { post_to_loop(std::move(fn)); }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkAppWindow*>(self_ptr);
    std::function<void()> handler;
    {
      std::lock_guard lock(self->mu_);
      handler = self->close_handler_;
    }
    if (!handler) return FALSE;
    handler();
    return TRUE;  // the handler decided; the window never closes by itself
  }
  static gboolean on_state(GtkWidget* w, GdkEventWindowState* e, gpointer self_ptr) {
    auto* self = static_cast<GtkAppWindow*>(self_ptr);
    self->maximized_.store((e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
    self->visible_.store(gtk_widget_get_visible(w) && (e->new_window_state & GDK_WINDOW_STATE_WITHDRAWN) == 0);
    return FALSE;
  }

  std::string label_;
  GtkWidget* window_;
  WebKitWebView* view_;
  std::mutex mu_;
  std::function<void()> close_handler_;
  std::atomic<bool> visible_{true};
  std::atomic<bool> maximized_{false};
};

// ---- the tray ------------------------------------------------------------------------------

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom atom = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, atom) != None;
}

// Whether a StatusNotifier host watches the session bus: the indicator has
// nobody to show it (and fails in its own fallback) otherwise.
bool status_notifier_watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, &error);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return owned == TRUE;
}

struct Tray {
  TraySpec spec;
  GtkWidget* menu = nullptr;
  GtkStatusIcon* status = nullptr;   // with an XEmbed tray
  AppIndicator* indicator = nullptr;  // otherwise
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void set_tooltip_now(Tray& tray, const std::string& text) {
  if (tray.status != nullptr) gtk_status_icon_set_tooltip_text(tray.status, text.c_str());
  if (tray.indicator != nullptr) app_indicator_set_title(tray.indicator, text.c_str());
}

gboolean on_status_release(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  TrayEvent ev;
  ev.button = e->button == 1 ? TrayButton::left : e->button == 2 ? TrayButton::middle : TrayButton::right;
  ev.kind = TrayClickKind::release;
  if (tray->spec.on_event) tray->spec.on_event(ev);
  return FALSE;
}

void on_status_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  gtk_menu_popup(GTK_MENU(tray->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}
#pragma GCC diagnostic pop

void on_menu_item(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quarnel-id"));
  if (id != nullptr && tray->spec.on_menu) tray->spec.on_menu(id);
}

// ---- the file chooser ------------------------------------------------------------------------

// (display, patterns) pairs of the dialog's NUL-separated filter text.
std::vector<std::pair<std::string, std::string>> filter_pairs(std::string_view filter) {
  std::vector<std::string> parts;
  while (!filter.empty()) {
    const auto nul = filter.find('\0');
    if (nul == 0 || nul == std::string_view::npos) break;
    parts.emplace_back(filter.substr(0, nul));
    filter.remove_prefix(nul + 1);
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) out.emplace_back(parts[i], parts[i + 1]);
  return out;
}

class ChooserDialog final : public os::FileDialogBackend {
 public:
  explicit ChooserDialog(GtkWidget* parent) : parent_(parent) {}
  os::FileDialogAnswer show(const os::FileDialogRequest& request) override {
    auto promise = std::make_shared<std::promise<os::FileDialogAnswer>>();
    auto answer = promise->get_future();
    post_to_loop([this, request, promise] { open(request, promise); });
    return answer.get();
  }

 private:
  struct Pending {
    std::shared_ptr<std::promise<os::FileDialogAnswer>> promise;
  };
  void open(const os::FileDialogRequest& request, const std::shared_ptr<std::promise<os::FileDialogAnswer>>& promise) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        request.save ? "Save" : "Open", GTK_WINDOW(parent_),
        request.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
        request.save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (request.save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (request.default_name) gtk_file_chooser_set_current_name(chooser, request.default_name->c_str());
    }
    for (const auto& [display, patterns] : filter_pairs(request.filter)) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, display.c_str());
      std::size_t start = 0;
      while (start <= patterns.size()) {
        const auto semi = patterns.find(';', start);
        const std::string one = patterns.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        if (!one.empty()) gtk_file_filter_add_pattern(f, one.c_str());
        if (semi == std::string::npos) break;
        start = semi + 1;
      }
      gtk_file_chooser_add_filter(chooser, f);
    }
    auto* pending = new Pending{promise};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* p = static_cast<Pending*>(data);
                       os::FileDialogAnswer answer = os::FileDialogCancelled{};
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           answer = std::string(name);
                           g_free(name);
                         }
                       }
                       p->promise->set_value(std::move(answer));
                       delete p;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }
  GtkWidget* parent_;
};

// ---- the window system --------------------------------------------------------------------

class GtkWindowSystem final : public WindowSystem {
 public:
  GtkWindowSystem(const AppContext& context, AppHandle& app, UiInvoke invoke, GtkHostOptions options)
      : context_(context),
        app_(app),
        invoke_(std::move(invoke)),
        options_(std::move(options)),
        authority_(context.authority.with_local_origin(std::string(kAppAssetOrigin))),
        relay_(options_.relay_queue) {}

  ~GtkWindowSystem() override {
    stopping_.store(true);
    {
      std::lock_guard lock(jobs_mu_);
      jobs_cv_.notify_all();
    }
    if (event_thread_.joinable()) {
      event_thread_.request_stop();
      event_thread_.join();
    }
    for (auto& w : workers_) {
      w.request_stop();
      if (w.joinable()) w.join();
    }
  }

  common::Result<void> start() {
    std::uint8_t raw[16];
    if (auto r = os::fill_random(raw); !r) return std::unexpected(r.error());
    token_ = common::hex_encode(raw);

    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, std::string(kAppScheme).c_str(), &GtkWindowSystem::on_scheme, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

    for (const auto& def : context_.windows) create_window(def);
    os::install_file_dialog_backend(std::make_shared<ChooserDialog>(main_widget()));
    g_signal_connect(web, "download-started", G_CALLBACK(&GtkWindowSystem::on_download_started), this);

    for (std::size_t i = 0; i < options_.command_workers; ++i)
      workers_.push_back(common::spawn_named("ui-commands", [this](std::stop_token stop) { work(stop); }));
    event_thread_ = common::spawn_named("ui-events", [this](std::stop_token stop) { fan_in(stop); });
    return {};
  }

  std::vector<std::shared_ptr<AppWindow>> windows() override { return {windows_.begin(), windows_.end()}; }
  std::shared_ptr<AppWindow> window(std::string_view label) override {
    for (const auto& w : windows_)
      if (w->label() == label) return w;
    return nullptr;
  }

  common::Result<void> create_tray(TraySpec spec) override {
    auto tray = std::make_unique<Tray>();
    tray->spec = std::move(spec);
    tray->menu = gtk_menu_new();
    for (const auto& item : tray->spec.menu) {
      GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      g_object_set_data_full(G_OBJECT(w), "quarnel-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_menu_item), tray.get());
      gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), w);
    }
    gtk_widget_show_all(tray->menu);
    GdkPixbuf* pixbuf = pixbuf_from(tray->spec.icon);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const bool xembed = xembed_tray_present();
    const bool indicator = !xembed && status_notifier_watcher_present();
    if (!indicator) {
      // An XEmbed tray, or none yet: the icon embeds itself once one comes.
      tray->status = gtk_status_icon_new_from_pixbuf(pixbuf);
      gtk_status_icon_set_name(tray->status, tray->spec.id.c_str());
      g_signal_connect(tray->status, "button-release-event", G_CALLBACK(on_status_release), tray.get());
      g_signal_connect(tray->status, "popup-menu", G_CALLBACK(on_status_popup), tray.get());
      gtk_status_icon_set_visible(tray->status, TRUE);
      tray_kind_ = xembed ? "xembed" : "";
    } else {
      // The indicator takes an icon by name from a theme folder: ours, private.
      auto dir = single_instance_dir();
      if (!dir) {
        g_object_unref(pixbuf);
        return common::fail_with("no folder for the tray icon", dir.error());
      }
      const std::string file = (*dir / "quarnel-tray.png").string();
      GError* error = nullptr;
      if (!gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr)) {
        std::string why = error ? error->message : "unknown";
        g_clear_error(&error);
        g_object_unref(pixbuf);
        return common::fail("cannot write the tray icon: " + why);
      }
      tray->indicator = app_indicator_new_with_path(tray->spec.id.c_str(), "quarnel-tray",
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir->c_str());
      app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
      app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
      tray_kind_ = "indicator";
    }
#pragma GCC diagnostic pop
    g_object_unref(pixbuf);
    set_tooltip_now(*tray, tray->spec.tooltip);
    if (!tray_kind_.empty())
      LOG_INFO(kWindowTarget, "tray icon {} ({})", tray->spec.id, tray_kind_);
    else
      LOG_WARN(kWindowTarget,
               "no tray on this display (no XEmbed tray, no StatusNotifier host): tray icon {} is absent until one "
               "starts; closing the window minimises it",
               tray->spec.id);
    std::lock_guard lock(trays_mu_);
    trays_[tray->spec.id] = std::move(tray);
    return {};
  }

  bool set_tray_tooltip(std::string_view id, std::string_view text) override {
    {
      std::lock_guard lock(trays_mu_);
      if (trays_.find(std::string(id)) == trays_.end()) return false;
    }
    post([this, id = std::string(id), text = std::string(text)] {
      std::lock_guard lock(trays_mu_);
      const auto it = trays_.find(id);
      if (it != trays_.end()) {
        set_tooltip_now(*it->second, text);
        tooltip_ = text;
      }
    });
    return true;
  }

  bool tray_shown(std::string_view id) override {
    std::lock_guard lock(trays_mu_);
    const auto it = trays_.find(std::string(id));
    if (it == trays_.end()) return false;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (it->second->status != nullptr) return gtk_status_icon_is_embedded(it->second->status) == TRUE;
#pragma GCC diagnostic pop
    // The indicator was made because a host watched the bus.
    return it->second->indicator != nullptr;
  }

  void post(std::function<void()> fn) override { post_to_loop(std::move(fn)); }

  void run_loop(const std::function<bool()>& poll) override {
    struct Poll {
      const std::function<bool()>* poll;
    } p{&poll};
    g_timeout_add(100, +[](gpointer data) -> gboolean {
      if ((*static_cast<Poll*>(data)->poll)()) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;
    }, &p);
    gtk_main();
  }

  GtkRelayStats stats() const {
    return GtkRelayStats{delivered_.load(), relay_.dropped(), batches_.load()};
  }

 private:
  struct Job {
    std::string command;
    std::string payload;
    std::uint64_t id;
  };

  GtkWidget* main_widget() const {
    for (const auto& w : windows_)
      if (w->label() == kMainWindowLabel) return w->widget();
    return nullptr;
  }

  void create_window(const WindowDefinition& def) {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), def.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(def.inner_size.width),
                                static_cast<int>(def.inner_size.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(def.min_inner_size.width);
    hints.min_height = static_cast<int>(def.min_inner_size.height);
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(win), def.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), def.decorated);
    if (!context_.default_icon.rgba.empty()) {
      GdkPixbuf* icon = pixbuf_from(context_.default_icon);
      gtk_window_set_icon(GTK_WINDOW(win), icon);
      g_object_unref(icon);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const char* allow[] = {"quarnel-app://*/*", nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(window_bridge_script(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, std::string(kScriptHandlerName).c_str(),
                                                                          nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::quarnel", G_CALLBACK(&GtkWindowSystem::on_message),
                     this);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page's console on standard output when debugging.
    if (common::Logger::instance().enabled(common::LogLevel::Debug))
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkWindowSystem::on_policy), this);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                       LOG_ERROR(kWindowTarget, "the page's web process ended (reason {})", static_cast<int>(reason));
                     }),
                     nullptr);
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
                       LOG_WARN(kWindowTarget, "page load failed ({}): {}", uri ? uri : "",
                                error ? error->message : "unknown");
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;  // no second web view; decide-policy has handled mailto:
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    if (def.label == kMainWindowLabel) {
      view_ = view;
      g_signal_connect(view, "load-changed", G_CALLBACK(&GtkWindowSystem::on_load_changed), this);
    }

    const std::string start = def.content.kind == WindowContent::Kind::dev_server
                                  ? def.content.location
                                  : std::string(kAppAssetOrigin) + "/" + def.content.location;
    webkit_web_view_load_uri(view, start.c_str());
    if (def.maximized) gtk_window_maximize(GTK_WINDOW(win));
    if (def.visible) gtk_widget_show_all(win);
    windows_.push_back(std::make_shared<GtkAppWindow>(def.label, win, view));
  }

  // ---- assets on the app scheme ----
  static void on_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowSystem*>(self_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri_origin(uri ? uri : "") != kAppAssetOrigin || self->context_.assets == nullptr) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an asset of this application");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    AssetAnswer a = serve_asset(*self->context_.assets, path ? path : "/");
    LOG_DEBUG(kWindowTarget, "asset {} -> {}", path ? path : "/", a.found ? a.path : std::string("not found"));
    GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, a.found ? 200 : 404, nullptr);
    webkit_uri_scheme_response_set_content_type(response, a.found ? a.mime.c_str() : "text/plain");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace what the response says of itself: the type goes here too.
    soup_message_headers_append(headers, "Content-Type", a.found ? a.mime.c_str() : "text/plain");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (a.policy) soup_message_headers_append(headers, std::string(kCspHeader).c_str(), a.policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- the page's own state ----
  // Scripts reach the page only while its document is there: from the
  // commit of a load (the bridge is injected at document start) to the
  // start of the next. Before, the view holds an empty document in which
  // every event batch failed ("undefined is not a function"), a dozen or
  // more of them on each start; during a reload, answers belong to a page
  // that is going away. A load that fails before its commit ends too
  // (FINISHED follows the failure), and the page shown before stays.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowSystem*>(self_ptr);
    if (event == WEBKIT_LOAD_STARTED) {
      self->page_ready_ = false;
    } else if ((event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) && !self->page_ready_) {
      self->page_ready_ = true;
      if (self->relay_.size() > 0 && !self->flush_posted_.exchange(true)) self->schedule_flush();
    }
  }

  // ---- navigation ----
  static gboolean on_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri_origin(target) == kAppAssetOrigin) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // The page's exports: saved where the operator says, never shown.
    if (is_page_download(target, kAppAssetOrigin)) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    if (target.starts_with("mailto:")) {
      GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
      GError* error = nullptr;
      if (!gtk_show_uri_on_window(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, uri, GDK_CURRENT_TIME, &error)) {
        LOG_WARN(kWindowTarget, "no mail handler: {}", error ? error->message : "unknown");
        g_clear_error(&error);
      }
    } else {
      LOG_WARN(kWindowTarget, "navigation away from the application refused");
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // ---- the page's downloads ----
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self_ptr) {
    auto* self = static_cast<GtkWindowSystem*>(self_ptr);
    // Only the main window's page saves files; nothing else may start one.
    if (self->view_ == nullptr || webkit_download_get_web_view(download) != self->view_) {
      LOG_WARN(kWindowTarget, "download not from the main window refused");
      webkit_download_cancel(download);
      return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkWindowSystem::on_decide_destination), self);
    // "finished" follows "failed" too (a cancel among them).
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer) {
                       g_object_set_data(G_OBJECT(d), "quarnel-failed", GINT_TO_POINTER(1));
                       LOG_WARN(kWindowTarget, "download not saved: {}", error ? error->message : "unknown");
                     }),
                     nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                       if (g_object_get_data(G_OBJECT(d), "quarnel-failed") != nullptr) return;
                       const char* where = webkit_download_get_destination(d);
                       LOG_INFO(kWindowTarget, "download saved to {}", where ? where : "");
                     }),
                     nullptr);
  }

  // The dialog blocks its caller until the main loop has its answer, so it
  // is asked from a thread of its own; the download waits meanwhile (held
  // by a reference) and is given its destination, or cancelled, back on
  // the main loop.
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    g_object_ref(download);
    common::spawn_named("ui-download", [download, name = std::string(suggested ? suggested : "")] {
      auto chosen = choose_download_destination(os::file_dialog_backend(), name);
      post_to_loop([download, chosen = std::move(chosen)] {
        gchar* uri = nullptr;
        if (!chosen) {
          LOG_WARN(kWindowTarget, "download not saved: {}", chosen.error());
        } else if (*chosen) {
          uri = g_filename_to_uri((*chosen)->c_str(), nullptr, nullptr);
        }
        if (uri != nullptr) {
          // The chooser has asked before replacing a file.
          webkit_download_set_allow_overwrite(download, TRUE);
          webkit_download_set_destination(download, uri);
          g_free(uri);
        } else {
          webkit_download_cancel(download);
        }
        g_object_unref(download);
      });
    }).detach();
    return TRUE;
  }

  // ---- calls from the page ----
  // Every answer goes back through reply_script; the message's own reply
  // is left to the web engine, which answers undefined when it is dropped.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                             gpointer self_ptr) {
    auto* self = static_cast<GtkWindowSystem*>(self_ptr);
    if (!jsc_value_is_string(value)) {
      LOG_WARN(kWindowTarget, "script message refused: not a message of the bridge");
      return TRUE;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string text(raw ? raw : "");
    g_free(raw);
    const char* page = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    std::string token;
    if (message.is_object() && message.contains("t") && message["t"].is_string()) token = message["t"].get<std::string>();
    if (auto ok = accept_script_message(ScriptMessageCheck{token, self->token_, page ? page : "", kAppAssetOrigin,
                                                           text.size(), kMaxScriptMessageBytes});
        !ok) {
      // Not from the bridge: nothing to answer to.
      LOG_WARN(kWindowTarget, "script message refused: {}", ok.error().message);
      return TRUE;
    }
    const auto id = script_message_id(message);
    if (!id) {
      LOG_WARN(kWindowTarget, "script message refused: no call id");
      return TRUE;
    }
    if (!message.contains("c") || !message["c"].is_string()) {
      self->send_reply(*id, std::unexpected(std::string("no command")));
      return TRUE;
    }
    const std::string command = message["c"].get<std::string>();
    LOG_DEBUG(kWindowTarget, "page call {}", command);
    const auto& p = message["p"];
    const std::string payload = p.is_null() ? std::string("{}") : p.dump();
    if (auto ok = self->authority_.authorize(CallSource{kMainWindowLabel, kAppAssetOrigin}, command); !ok) {
      self->send_reply(*id, std::unexpected(ok.error().message));
      return TRUE;
    }
    if (self->options_.plugin_call && command.starts_with("plugin:updater|")) {
      self->queue_job(Job{command, payload, *id}, true);
    } else if (PermissionAuthority::is_framework_key(command)) {
      self->send_reply(*id, framework_call(FrameworkCallSite{&self->context_, &self->app_, self->options_.start_links, "the window"},
                                            command, payload));
    } else {
      self->queue_job(Job{command, payload, *id}, false);
    }
    return TRUE;
  }

  // The answer to call `id`, on the main loop (any thread may call this).
  void send_reply(std::uint64_t id, const commands::CommandAnswer& answer) {
    post([this, id, text = reply_envelope(answer)] { evaluate_reply(id, reply_script(id, text), false); });
  }

  // An answer's script, with a callback: an answer the page did not take is
  // said in the log and, once, replaced by an error answer, so the call it
  // belonged to settles now rather than at the page's bound.
  struct SentReply {
    GtkWindowSystem* self;
    std::uint64_t id;
    bool fallback;
  };
  void evaluate_reply(std::uint64_t id, const std::string& script, bool fallback) {
    if (view_ == nullptr) return;
    if (!page_ready_) {
      LOG_DEBUG(kWindowTarget, "answer to call {} dropped: the page is loading again", id);
      return;
    }
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &GtkWindowSystem::on_reply_evaluated, new SentReply{this, id, fallback});
  }
  static void on_reply_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<SentReply> sent(static_cast<SentReply*>(data));
    GError* error = nullptr;
    // The scripts end in undefined: the value made here is the smallest there is.
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
      g_object_unref(value);
    if (error == nullptr) return;
    const std::string why = error->message ? error->message : "unknown";
    g_error_free(error);
    LOG_WARN(kWindowTarget, "the page did not take the answer to call {}{}: {}", sent->id,
             sent->fallback ? " (its error answer either)" : "", why);
    if (sent->fallback) return;
    const std::string text = reply_envelope(std::unexpected("the answer could not be delivered to the page: " + why));
    sent->self->evaluate_reply(sent->id, reply_script(sent->id, text), true);
  }

  void queue_job(Job job, bool plugin) {
    std::lock_guard lock(jobs_mu_);
    jobs_.push_back({std::move(job), plugin});
    jobs_cv_.notify_one();
  }

  void work(std::stop_token stop) {
    for (;;) {
      std::pair<Job, bool> next;
      {
        std::unique_lock lock(jobs_mu_);
        jobs_cv_.wait(lock, [&] { return stopping_.load() || stop.stop_requested() || !jobs_.empty(); });
        if (jobs_.empty()) return;
        next = std::move(jobs_.front());
        jobs_.pop_front();
      }
      auto& [job, plugin] = next;
      const std::uint64_t id = job.id;
      auto respond = [this, id](commands::CommandAnswer a) { send_reply(id, a); };
      const auto& via = plugin ? options_.plugin_call : invoke_;
      if (!via(job.command, job.payload, respond))
        send_reply(id, std::unexpected(commands::command_not_found(job.command)));
    }
  }

  // ---- events to the page ----
  void fan_in(std::stop_token stop) {
    using namespace std::chrono_literals;
    while (!stop.stop_requested()) {
      auto event = app_.events().pop(200ms);
      if (!event) continue;
      if (relay_.push(std::move(*event)) && !flush_posted_.exchange(true)) schedule_flush();
    }
  }

  void schedule_flush() {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer data) -> gboolean {
      static_cast<GtkWindowSystem*>(data)->flush();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  }

  void flush() {
    flush_posted_.store(false);
    // Until the page's document is there, events wait in the relay (bounded).
    if (!page_ready_ || view_ == nullptr) return;
    // A bounded batch per turn, so the loop's other work (input, replies,
    // drawing) is never held up behind one long script.
    std::vector<UiEvent> batch = relay_.take_front(kRelayBatchEvents);
    if (batch.empty()) return;
    const std::string script = delivery_script(batch);
    delivered_.fetch_add(batch.size());
    batches_.fetch_add(1);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    // Events that came while this batch was built get the next idle turn.
    if (relay_.size() > 0 && !flush_posted_.exchange(true)) schedule_flush();
  }

  const AppContext& context_;
  AppHandle& app_;
  UiInvoke invoke_;
  GtkHostOptions options_;
  PermissionAuthority authority_;
  std::string token_;
  std::vector<std::shared_ptr<GtkAppWindow>> windows_;
  WebKitWebView* view_ = nullptr;
  bool page_ready_ = false;  // on the main loop only
  std::mutex trays_mu_;
  std::map<std::string, std::unique_ptr<Tray>> trays_;
  std::string tray_kind_;
  std::string tooltip_;

  EventStreamQueue relay_;
  std::atomic<bool> flush_posted_{false};
  std::atomic<std::uint64_t> delivered_{0}, batches_{0};

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<std::pair<Job, bool>> jobs_;
  std::atomic<bool> stopping_{false};
  std::vector<std::jthread> workers_;
  std::jthread event_thread_;

  friend GtkRelayStats quarnel::shell::gtk_relay_stats(const WindowSystem&);
};

// ---- notifications ----------------------------------------------------------------------

class LibnotifyNotifier final : public Notifier {
 public:
  common::Result<void> notify(std::string_view title, std::string_view body) override {
    // The bus call may wait for a daemon to start: never on the caller's
    // (often the GTK) thread.
    common::spawn_named("notify", [title = std::string(title), body = std::string(body)] {
      NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
      GError* error = nullptr;
      if (!notify_notification_show(n, &error)) {
        LOG_WARN(kWindowTarget, "notification not shown: {}", error ? error->message : "unknown");
        g_clear_error(&error);
      }
      g_object_unref(n);
    }).detach();
    return {};
  }
};

}  // namespace

GtkRelayStats gtk_relay_stats(const WindowSystem& windows) {
  if (const auto* gtk = dynamic_cast<const GtkWindowSystem*>(&windows)) return gtk->stats();
  return {};
}

common::Result<std::shared_ptr<WindowSystem>> start_gtk_window_system(const AppContext& context, AppHandle& app,
                                                                      UiInvoke invoke, GtkHostOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return common::fail("GTK cannot open the display");
  auto system = std::make_shared<GtkWindowSystem>(context, app, std::move(invoke), std::move(options));
  if (auto r = system->start(); !r) return std::unexpected(r.error());
  return std::shared_ptr<WindowSystem>(std::move(system));
}

common::Result<std::shared_ptr<Notifier>> start_libnotify_notifier(std::string_view app_name) {
  if (!notify_is_initted() && !notify_init(std::string(app_name).c_str())) return common::fail("libnotify cannot start");
  return std::shared_ptr<Notifier>(std::make_shared<LibnotifyNotifier>());
}

}  // namespace quarnel::shell
