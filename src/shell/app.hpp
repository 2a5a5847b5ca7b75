// The application shell: a builder with plugins, managed states, a set-up hook and a command
// handler, built with a context (windows, content policy, embedded pages) over one backend.
//
//   shell::Builder builder;
//   builder.plugin({"opener"});
//   builder.manage(std::make_shared<MyState>());         // a second MyState is refused
//   builder.setup([](shell::AppHandle& app) { ...; return std::expected<void, std::string>{}; });
//   builder.invoke_handler([](shell::Call& call) { ... return true; });
//   auto app = builder.build(context, backend);           // then app->run() gives the status
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"

namespace nusk::shell {

struct Call;

// One embedded file served to the pages, decompressed.
struct Asset {
  std::string mime;
  std::string bytes;
};

// The embedded front end as the shell uses it. Paths begin with "/" ("/index.html").
struct AssetProvider {
  std::function<void()> setup;  // does nothing in this program
  std::function<std::optional<Asset>(std::string_view path)> get;
  std::function<std::vector<std::string>()> paths;  // every asset, in path order
  // The content-security-policy hash sources for the HTML page at `path`.
  std::function<std::vector<std::string>(std::string_view path)> hash_sources;
};

// The asset that answers a request of the window for `path`: one leading "/" is dropped (an
// empty path is "index.html"), then the path itself, the path + ".html", the path +
// "/index.html" and finally "index.html" are tried, so every route of the single-page front end
// is served its page. Each fallback step is logged at debug level. Returns the asset's path
// (with its "/") and the asset, or none when the provider has not even "/index.html".
std::optional<std::pair<std::string, Asset>> serve_asset(const AssetProvider& assets,
                                                         std::string_view path);

// `policy` with `hashes` added to its "script-src" directive (unchanged when there are none).
std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes);

// The settings of one window, under the keys of the window configuration (sizes as doubles;
// an optional without value is a setting that is not set).
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // a path of the embedded pages
  std::string title = "Nusk";
  double width = 1100, height = 750;
  std::optional<double> min_width = 800, min_height = 500;
  std::optional<double> max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focus = true, focusable = true;
  bool decorations = false;
  bool transparent = true;
  bool shadow = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool incognito = false;
  bool javascript_disabled = false;
  bool general_autofill_enabled = true;
  std::optional<bool> devtools;
  std::optional<std::string> theme;
  std::optional<std::string> background_color;
  std::string scroll_bar_style = "default";
};

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  bool operator==(const Version&) const = default;
};

// "MAJOR.MINOR.PATCH" with an optional "-pre" and "+build"; none for any other text.
std::optional<Version> parse_version(std::string_view text);

// What the shell reports as the application's name, version and description.
struct PackageInfo {
  std::string name;
  Version version;
  std::string_view authors;
  std::string_view description;
  std::string_view short_name;
};

struct BuildSettings {
  std::string dev_url;        // the development server, as a URL
  std::string frontend_dist;  // the built front end's folder, relative
};

// An image of `width` by `height` pixels, RGBA with 8 bits per channel, held by reference.
struct Icon {
  std::uint32_t width = 0, height = 0;
  std::string_view rgba;
};

class AccessAuthority;
class CoreState;

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  BuildSettings build;
  std::vector<std::string> bundle_icons;
  std::map<std::string, nlohmann::ordered_json> plugin_settings;
  PackageInfo package;
  AssetProvider assets;
  std::optional<Icon> app_icon;
  Icon default_window_icon;
  std::optional<Icon> tray_icon;
  // Admits the shell operations the pages call; without one every operation is refused.
  std::shared_ptr<const AccessAuthority> authority;
  // Run in every page before its own scripts, in order; they publish window.__NUSK__.
  std::vector<std::string> init_scripts;
  std::string pattern = "brownfield";
};

struct Admitted;

// Runs one admitted operation of a plugin and answers its call.
using PluginHandler = std::function<void(Call& call, const Admitted& admitted)>;

// A plugin as the builder records it; `request_headers` are extra headers of its requests and
// `handler` runs its operations (without one, an admitted operation answers that it is not
// available in this build).
struct Plugin {
  std::string name;
  std::vector<std::pair<std::string, std::string>> request_headers = {};
  PluginHandler handler = {};
};

using SetupHook = std::function<std::expected<void, std::string>(AppHandle&)>;
// Takes the call over and answers it (now or later) and returns true, or returns false
// without answering when the name is not one of its commands.
using InvokeHandler = std::function<bool(Call&)>;
// Told when a window's page has finished loading (GTK backend only).
using PageLoadHook = std::function<void(AppHandle&, std::string_view label)>;

// What the app gives a backend to call back into it.
struct BackendHooks {
  std::function<void(Call call)> dispatch;        // main thread
  std::function<void(std::string label)> loaded;  // main thread
};

// A backend that can also create windows and run the event loop.
class RunnableBackend : public Backend {
 public:
  // Main thread. Creates the window `config` showing the context's pages.
  virtual std::expected<void, std::string> create_window(const WindowConfig& config,
                                                         const Context& context,
                                                         BackendHooks hooks) = 0;
  // Main thread. Runs the event loop until exit(); returns the exit status.
  virtual int run_loop() = 0;
};

class App {
 public:
  // Creates the windows of the context, runs the set-up hook once, then the event loop.
  // Returns the exit status, or an error text when a window cannot be made or the set-up hook
  // fails ("Failed to setup app: " and its error).
  std::expected<int, std::string> run();
  AppHandle handle() const { return handle_; }
  // Hands `call` on. A shell operation ("plugin:…") goes through the context's access authority
  // (refused with "Command {} not allowed by ACL") to the shell itself or its plugin; any other
  // name goes to the command handler, which refuses a name it does not take with
  // "Command {} not found". Main thread.
  void dispatch(Call call);

 private:
  friend class Builder;
  AppHandle handle_;
  std::shared_ptr<RunnableBackend> backend_;
  Context context_;
  SetupHook setup_;
  InvokeHandler invoke_;
  PageLoadHook loaded_;
  std::vector<Plugin> plugins_;
  std::shared_ptr<CoreState> core_;  // what the core operations keep
  void dispatch_operation(Call call);
};

// The refusal of an admitted operation that this build does not carry out.
std::string not_available_text(std::string_view name);

class Builder {
 public:
  Builder();
  Builder& plugin(Plugin plugin);
  const std::vector<Plugin>& plugins() const { return plugins_; }
  // Registers a managed state; a type registered twice is refused (see StateRegistry).
  template <typename T>
  std::expected<void, std::string> manage(std::shared_ptr<T> state) {
    return states_->manage(std::move(state));
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& on_page_load(PageLoadHook hook);
  // Where the page's plugin:image|from_path may read its files; without one it reads none.
  Builder& image_files(
      std::function<std::expected<std::string, std::string>(const std::string&)> reader);
  // The app over `backend`; the builder is left empty.
  std::unique_ptr<App> build(Context context, std::shared_ptr<RunnableBackend> backend);

 private:
  std::vector<Plugin> plugins_;
  std::shared_ptr<StateRegistry> states_;
  SetupHook setup_;
  InvokeHandler invoke_;
  PageLoadHook loaded_;
  std::function<std::expected<std::string, std::string>(const std::string&)> image_files_;
};

}  // namespace nusk::shell
