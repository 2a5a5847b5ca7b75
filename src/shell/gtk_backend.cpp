// The GTK3 + WebKitGTK backend. Every GTK and WebKit call runs on the main thread: calls from
// other threads are posted there with g_idle_add, which is thread-safe and never waits.
//
// Pages come from the "nusk" URI scheme, served from the embedded assets with the content
// security policy as a response header. Program commands are answered only for pages of that
// scheme, and top-level navigation to any other address is refused, so no outside page can
// reach the command handler; shell operations are admitted by the access table, which grants
// nothing to outside pages either. The context's initialisation scripts, injected at document
// start, give the page window.__NUSK__.invoke(cmd, args) (a promise) and
// window.__NUSK__.listen(event, callback).
//
// Automation (WebDriver sessions through WebKit's automation API) is accepted only when the
// backend was made for it, which the program does in its test mode alone.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "common/quit_signals.hpp"
#include "shell/app.hpp"
#include "shell/backends.hpp"
#include "shell/call.hpp"
#include "shell/clipboard.hpp"
#include "shell/context_menu.hpp"
#include "shell/drag.hpp"
#include "shell/gtk_dialogs.hpp"
#include "shell/scripts.hpp"
#include "shell/sni_tray.hpp"

namespace nusk::shell {

namespace {

constexpr const char* SCHEME = "nusk";
constexpr const char* PAGE_ORIGIN = "nusk://localhost/";

void run_posted(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));  // freed by the destroy notify
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool is_own_page(const char* uri) { return uri && g_str_has_prefix(uri, "nusk:"); }

class GtkBackend;

struct WindowEntry {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  BackendHooks hooks;
  GtkBackend* backend = nullptr;
  // Scripts asked for before the first page finished loading run once it has, in order, so
  // that a script evaluated at set-up reaches the page rather than the empty start document.
  bool page_ready = false;
  std::vector<std::string> pending;

  void run_script(const std::string& script) {
    if (page_ready) {
      evaluate(view, script);
    } else {
      pending.push_back(script);
    }
  }
  void first_load_finished() {
    page_ready = true;
    for (const auto& script : pending) evaluate(view, script);
    pending.clear();
  }
};

class GtkBackend final : public RunnableBackend {
 public:
  GtkBackend() {
    // SIGINT and SIGTERM end the loop as the tray's "Quit" does, through the main loop's own
    // signal sources (a signal that arrives before the loop runs is seen once it does).
    for (int signal_number : {SIGINT, SIGTERM}) {
      g_unix_signal_add(
          signal_number,
          +[](gpointer self) -> gboolean {
            static_cast<GtkBackend*>(self)->exit(0);
            return G_SOURCE_CONTINUE;
          },
          this);
    }
    if (held_quit_signal()) exit(0);  // one came during start-up, before these sources
  }

  void post(std::function<void()> task) override { run_posted(std::move(task)); }

  void deliver_event(std::string name, std::string payload_json) override {
    std::string script = deliver_script(name, payload_json);
    post([this, script = std::move(script)] {
      for (auto& [label, entry] : windows_) entry->run_script(script);
    });
  }

  bool has_window(std::string_view label) const override {
    std::lock_guard lock(labels_mutex_);
    return labels_.count(std::string(label)) > 0;
  }

  void window_op(std::string label, WindowOp op) override {
    post([this, label = std::move(label), op] {
      auto found = windows_.find(label);
      if (found == windows_.end()) return;
      auto* window = GTK_WINDOW(found->second->window);
      switch (op) {
        case WindowOp::Unminimize:
          gtk_window_deiconify(window);
          break;
        case WindowOp::Show:
          gtk_widget_show_all(GTK_WIDGET(window));
          break;
        case WindowOp::SetFocus:
          gtk_window_present(window);
          break;
        case WindowOp::RequestAttentionInformational:
          gtk_window_set_urgency_hint(window, TRUE);
          break;
        case WindowOp::ClearAttention:
          gtk_window_set_urgency_hint(window, FALSE);
          break;
        case WindowOp::SetAlwaysOnTop:
          gtk_window_set_keep_above(window, TRUE);
          break;
        case WindowOp::ClearAlwaysOnTop:
          gtk_window_set_keep_above(window, FALSE);
          break;
      }
    });
  }

  void eval(std::string label, std::string script) override {
    post([this, label = std::move(label), script = std::move(script)] {
      auto found = windows_.find(label);
      if (found != windows_.end()) found->second->run_script(script);
    });
  }

  std::expected<void, std::string> create_tray(TraySpec spec, AppHandle app) override;

  void exit(int status) override {
    post([this, status] {
      status_ = status;
      if (running_) gtk_main_quit();
      quit_requested_ = true;
    });
  }

  std::expected<void, std::string> create_window(const WindowConfig& config, const Context& context,
                                                 BackendHooks hooks) override;

  int run_loop() override {
    if (!quit_requested_) {
      running_ = true;
      gtk_main();
      running_ = false;
    }
    return status_;
  }

  bool activate_item(const std::string& id) {
    auto found = tray_items_.find(id);
    if (found == tray_items_.end()) return false;
    GtkWidget* item = found->second;
    post([item] { gtk_menu_item_activate(GTK_MENU_ITEM(item)); });
    return true;
  }

  // Main thread: the window `label` went away; the loop ends with the last window.
  void forget_window(const std::string& label) {
    windows_.erase(label);
    {
      std::lock_guard lock(labels_mutex_);
      labels_.erase(label);
    }
    if (windows_.empty() && running_) gtk_main_quit();
  }

  NativeWindow native_window(std::string_view label) const override {
    auto found = windows_.find(std::string(label));
    if (found == windows_.end()) return {};
    return {found->second->window, GTK_WIDGET(found->second->view), automation_};
  }

  void dialog_command(std::string label, std::string command, Call call) override {
    post([this, label = std::move(label), command = std::move(command),
          call = std::move(call)]() mutable {
      auto found = windows_.find(label);
      GtkWindow* parent = found == windows_.end() ? nullptr : GTK_WINDOW(found->second->window);
      const nlohmann::json args = std::holds_alternative<nlohmann::json>(call.args)
                                      ? std::get<nlohmann::json>(call.args)
                                      : nlohmann::json::object();
      run_dialog_command(parent, command, args, std::move(call.responder));
    });
  }

  AssetProvider assets_;
  std::string csp_;
  bool automation_ = false;

 private:
  std::map<std::string, std::unique_ptr<WindowEntry>> windows_;  // main thread only
  mutable std::mutex labels_mutex_;
  std::set<std::string> labels_;  // GUARDED_BY(labels_mutex_)
  bool scheme_registered_ = false;
  bool running_ = false;
  bool quit_requested_ = false;
  int status_ = 0;
  // The tray: its TraySpec and handle outlive the GTK objects that call back into them.
  struct Tray {
    TraySpec spec;
    AppHandle app;
    GtkStatusIcon* icon = nullptr;
    GtkWidget* menu = nullptr;
    SniTrayPtr item;  // the StatusNotifierItem, where a watcher answers
  };
  std::unique_ptr<Tray> tray_;
  static bool show_status_icon(Tray& tray, bool visible);
  std::map<std::string, GtkWidget*> tray_items_;

  static void serve(WebKitURISchemeRequest* request, gpointer self_data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer entry_data);
  static void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  WebKitWebView* automation_view_ = nullptr;
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult* hit, gpointer entry_data);
  void open_in_browser(const std::string& label, const std::string& url);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer);
};

void GtkBackend::serve(WebKitURISchemeRequest* request, gpointer self_data) {
  auto* self = static_cast<GtkBackend*>(self_data);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(self->assets_, path);
  if (!served) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %.*s",
                                static_cast<int>(path.size()), path.data());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto& [key, asset] = *served;
  const gsize size = asset.bytes.size();
  GBytes* bytes = g_bytes_new(asset.bytes.data(), size);  // a copy the stream owns
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!self->csp_.empty()) {
    std::vector<std::string> hashes;
    if (key.ends_with(".html") && self->assets_.hash_sources)
      hashes = self->assets_.hash_sources(key);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                policy_with_hashes(self->csp_, hashes).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean GtkBackend::on_message(WebKitUserContentManager*, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer entry_data) {
  auto* entry = static_cast<WindowEntry*>(entry_data);
  JSCContext* js = jsc_value_get_context(message);
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  GtkBackend* backend = entry->backend;  // outlives the window, unlike `entry`
  Responder responder([backend, reply, js](bool ok, std::string json_text) {
    // Sent as text and parsed by the page, which keeps the order of object keys.
    std::string wrapped = (ok ? "1" : "0") + json_text;
    backend->post([reply, js, wrapped = std::move(wrapped)] {
      // A body's text that is not UTF-8 reaches the page with U+FFFD in place of the bad bytes.
      gchar* valid = g_utf8_make_valid(wrapped.data(), static_cast<gssize>(wrapped.size()));
      JSCValue* value = jsc_value_new_string(js, valid);
      g_free(valid);
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });

  Call call;
  call.window_label = entry->label;
  call.responder = responder;
  gchar* text = jsc_value_to_json(message, 0);
  auto parsed = nlohmann::json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    responder.reject("IPC message without a command name");
    return TRUE;
  }
  call.command = parsed["cmd"].get<std::string>();
  const char* page = webkit_web_view_get_uri(entry->view);
  call.local_origin = is_own_page(page);
  call.page_url = page ? page : "";
  // Shell operations are judged by the access table; program commands need an own page.
  if (!call.local_origin && !call.command.starts_with("plugin:")) {
    responder.reject("Command " + call.command + " not allowed from this page");
    return TRUE;
  }
  call.args = parsed.contains("args") ? std::move(parsed["args"]) : nlohmann::json::object();
  entry->hooks.dispatch(std::move(call));
  return TRUE;
}

gboolean GtkBackend::on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_own_page(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The window's icon from the context's pixels (RGBA, 8 bits a channel), which the pixbuf
// borrows: they are constant data of the program.
void set_window_icon(GtkWindow* window, const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < 4ull * icon.width * icon.height)
    return;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      reinterpret_cast<const guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
      static_cast<int>(icon.width), static_cast<int>(icon.height), static_cast<int>(4 * icon.width),
      nullptr, nullptr);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

// Main thread: Open in Browser goes through the opener plugin as the page's own call would, so
// the access table and the opener's address scope decide; its answer is not waited for.
void GtkBackend::open_in_browser(const std::string& label, const std::string& url) {
  auto found = windows_.find(label);
  if (found == windows_.end()) return;
  WindowEntry& entry = *found->second;
  Call call;
  call.command = "plugin:opener|open_url";
  call.args = nlohmann::json{{"url", url}};
  call.responder = Responder([](bool, std::string) {});
  call.window_label = label;
  const char* page = webkit_web_view_get_uri(entry.view);
  call.local_origin = is_own_page(page);
  call.page_url = page ? page : "";
  entry.hooks.dispatch(std::move(call));
}

// The engine's menu is emptied and given the entries of context_menu_entries; with none, no
// menu shows. In test mode the page learns the entries (window.__nuskContextMenu).
gboolean GtkBackend::on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*,
                                     WebKitHitTestResult* hit, gpointer entry_data) {
  auto* entry = static_cast<WindowEntry*>(entry_data);
  MenuTarget target;
  target.selection = webkit_hit_test_result_context_is_selection(hit);
  target.editable = webkit_hit_test_result_context_is_editable(hit);
  if (webkit_hit_test_result_context_is_link(hit)) {
    if (const char* uri = webkit_hit_test_result_get_link_uri(hit)) target.link = uri;
  }
  const auto entries = context_menu_entries(target);
  webkit_context_menu_remove_all(menu);
  nlohmann::json labels = nlohmann::json::array();
  for (const auto& item : entries) {
    const std::string label(item.label);
    labels.push_back(label);
    WebKitContextMenuAction stock = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
    switch (item.action) {
      case MenuAction::Cut:
        stock = WEBKIT_CONTEXT_MENU_ACTION_CUT;
        break;
      case MenuAction::Copy:
        stock = WEBKIT_CONTEXT_MENU_ACTION_COPY;
        break;
      case MenuAction::Paste:
        stock = WEBKIT_CONTEXT_MENU_ACTION_PASTE;
        break;
      case MenuAction::CopyLink:
        stock = WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD;
        break;
      case MenuAction::OpenLink: {
        struct Target {
          GtkBackend* backend;
          std::string label;
          std::string url;
        };
        GSimpleAction* action = g_simple_action_new("open-in-browser", nullptr);
        g_signal_connect_data(
            action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
              auto* t = static_cast<Target*>(data);
              t->backend->open_in_browser(t->label, t->url);
            }),
            new Target{entry->backend, entry->label, *target.link},
            +[](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags(0));
        webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(
                                             G_ACTION(action), label.c_str(), nullptr));
        g_object_unref(action);  // the item holds it
        continue;
      }
    }
    webkit_context_menu_append(
        menu, webkit_context_menu_item_new_from_stock_action_with_label(stock, label.c_str()));
  }
  if (entry->backend->automation_) {
    evaluate(view, "window.__nuskContextMenu=" + labels.dump() + ";");
  }
  return entries.empty() ? TRUE : FALSE;  // TRUE: handled, nothing shows
}

std::expected<void, std::string> GtkBackend::create_window(const WindowConfig& config,
                                                           const Context& context,
                                                           BackendHooks hooks) {
  if (windows_.count(config.label)) return std::unexpected("a window with the same label exists");
  assets_ = context.assets;
  csp_ = context.content_security_policy;
  WebKitWebContext* web = webkit_web_context_get_default();
  if (!scheme_registered_) {
    webkit_web_context_register_uri_scheme(web, SCHEME, &GtkBackend::serve, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
    if (automation_) {
      webkit_web_context_set_automation_allowed(web, TRUE);
      g_signal_connect(web, "automation-started", G_CALLBACK(&GtkBackend::on_automation), this);
    }
    scheme_registered_ = true;
  }

  auto entry = std::make_unique<WindowEntry>();
  entry->label = config.label;
  entry->hooks = std::move(hooks);
  entry->backend = this;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const std::string& script : context.init_scripts) {
    WebKitUserScript* init =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, init);
    webkit_user_script_unref(init);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::ipc",
                   G_CALLBACK(&GtkBackend::on_message), entry.get());

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                   content, "is-controlled-by-automation", automation_, nullptr));
  if (automation_ && !automation_view_) automation_view_ = view;
  g_object_unref(content);  // the view holds it
  entry->view = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkBackend::on_policy), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(&GtkBackend::on_context_menu), entry.get());
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* window = static_cast<WindowEntry*>(data);
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     if (!window->page_ready) window->first_load_finished();
                     if (window->hooks.loaded) window->hooks.loaded(window->label);
                   }),
                   entry.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = window;
  g_object_set_data_full(G_OBJECT(window), WINDOW_LABEL_KEY, g_strdup(config.label.c_str()),
                         g_free);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  set_window_icon(GTK_WINDOW(window), context.app_icon.value_or(context.default_window_icon));
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width),
                              static_cast<int>(config.height));
  GdkGeometry limits{};
  int hints = 0;
  if (config.min_width || config.min_height) {
    limits.min_width = static_cast<int>(config.min_width.value_or(0));
    limits.min_height = static_cast<int>(config.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    limits.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
    limits.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints) {
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits,
                                  static_cast<GdkWindowHints>(hints));
  }
  if (config.x && config.y) {
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(*config.x), static_cast<int>(*config.y));
  }
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(window, visual);
      gtk_widget_set_app_paintable(window, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
  }
  // The view fills a box of its own, where a menu bar the page sets goes above it.
  GtkWidget* content_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(content_box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), content_box);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* gone = static_cast<WindowEntry*>(data);
                     gone->backend->forget_window(gone->label);  // frees `gone`
                   }),
                   entry.get());

  std::string url = PAGE_ORIGIN + config.url;
  webkit_web_view_load_uri(view, url.c_str());
  if (config.visible) gtk_widget_show_all(window);
  if (config.focus) gtk_window_present(GTK_WINDOW(window));
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(config.label);
  }
  windows_.emplace(config.label, std::move(entry));
  return {};
}

void GtkBackend::on_automation(WebKitWebContext*, WebKitAutomationSession* session,
                               gpointer self_data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Nusk");
  webkit_application_info_set_version(info, 1, 0, 1);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // A session drives the program's own window: it is handed the main view, not a new one.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     return static_cast<GtkBackend*>(data)->automation_view_;
                   }),
                   self_data);
}

// The tray is a StatusNotifierItem of our own where the session bus has a watcher (current
// desktops), and a GtkStatusIcon elsewhere (an XEmbed tray host). The menu widgets exist in both
// cases, so tests can activate an item either way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::expected<void, std::string> GtkBackend::create_tray(TraySpec spec, AppHandle app) {
  if (tray_) return std::unexpected("the tray icon exists already");
  tray_ = std::make_unique<Tray>();
  tray_->spec = std::move(spec);
  tray_->app = std::move(app);
  Tray* tray = tray_.get();

  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (const auto& item : tray->spec.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    g_object_set_data_full(G_OBJECT(widget), "nusk-item-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* clicked, gpointer data) {
                       auto* owner = static_cast<Tray*>(data);
                       const auto* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(clicked), "nusk-item-id"));
                       if (owner->spec.on_menu && id) owner->spec.on_menu(owner->app, id);
                     }),
                     tray);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), widget);
    tray_items_[item.id] = widget;
  }
  gtk_widget_show_all(tray->menu);

  SniCallbacks callbacks;
  auto click = [tray](MouseButton button) {
    if (!tray->spec.on_icon) return;
    TrayIconEvent report;
    report.button = button;
    report.state = ButtonState::Up;  // a host calls Activate once the click is complete
    tray->spec.on_icon(tray->app, report);
  };
  callbacks.activate = [click] { click(MouseButton::Left); };
  callbacks.secondary_activate = [click] { click(MouseButton::Middle); };
  callbacks.menu = [tray](const std::string& id) {
    if (tray->spec.on_menu) tray->spec.on_menu(tray->app, id);
  };
  // While no watcher hosts the item (none yet, or the panel restarts), the old-style icon
  // stands in for it.
  callbacks.hosted = [tray](bool hosted) { (void)show_status_icon(*tray, !hosted); };
  tray->item = register_sni_tray(tray->spec.tooltip, tray->spec.items, std::move(callbacks));
  if (tray->item && sni_hosted(*tray->item)) return {};
  if (!show_status_icon(*tray, true)) return std::unexpected("the tray icon cannot be created");
  return {};
}

// Shows or hides the old-style status icon, creating it the first time; false when it cannot
// be created.
bool GtkBackend::show_status_icon(Tray& tray, bool visible) {
  if (!tray.icon && !visible) return true;
  if (tray.icon) {
    gtk_status_icon_set_visible(tray.icon, visible);
    return true;
  }
  tray.icon = gtk_status_icon_new_from_icon_name("application-x-executable");
  if (!tray.icon) return false;
  gtk_status_icon_set_tooltip_text(tray.icon, tray.spec.tooltip.c_str());
  gtk_status_icon_set_visible(tray.icon, TRUE);
  auto on_button = +[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
    auto* owner = static_cast<Tray*>(data);
    TrayIconEvent report;
    report.kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick
                                                   : TrayIconEvent::Kind::Click;
    report.button = event->button == 1   ? MouseButton::Left
                    : event->button == 3 ? MouseButton::Right
                                         : MouseButton::Middle;
    report.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::Up : ButtonState::Down;
    const bool opens_menu =
        event->type == GDK_BUTTON_PRESS &&
        (event->button == 3 || (event->button == 1 && owner->spec.menu_on_left_click));
    if (opens_menu) {
      gtk_menu_popup_at_pointer(GTK_MENU(owner->menu), reinterpret_cast<GdkEvent*>(event));
    }
    if (owner->spec.on_icon) owner->spec.on_icon(owner->app, report);
    return TRUE;
  };
  g_signal_connect(tray.icon, "button-press-event", G_CALLBACK(on_button), &tray);
  g_signal_connect(tray.icon, "button-release-event", G_CALLBACK(on_button), &tray);
  return true;
}
#pragma GCC diagnostic pop

}  // namespace

std::shared_ptr<RunnableBackend> make_gtk_backend(bool automation) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  auto backend = std::make_shared<GtkBackend>();
  backend->automation_ = automation;
  set_clipboard_reader(gtk_clipboard_text);
  return backend;
}

bool activate_tray_item(Backend& backend, const std::string& id) {
  auto* gtk = dynamic_cast<GtkBackend*>(&backend);
  return gtk && gtk->activate_item(id);
}

}  // namespace nusk::shell
