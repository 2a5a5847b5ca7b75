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

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"

namespace nusk::shell {

struct Call;

// One embedded file served to the pages.
struct Asset {
  std::string_view mime;
  std::string_view bytes;
};

// Finds the embedded file at `path` (no leading "/", e.g. "index.html").
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a path of the embedded pages
  std::string title = "Nusk";
  double width = 1100, height = 750;
  double min_width = 800, min_height = 500;
  bool resizable = true;
  bool decorations = false;
  bool transparent = true;
  bool visible = true;
  bool focus = true;
};

struct Context {
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  AssetResolver assets;
};

// A plugin as the builder records it; `request_headers` are extra headers of its requests.
struct Plugin {
  std::string name;
  std::vector<std::pair<std::string, std::string>> request_headers = {};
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
  // Hands `call` to the command handler; a name it does not take is refused with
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
};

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
  // The app over `backend`; the builder is left empty.
  std::unique_ptr<App> build(Context context, std::shared_ptr<RunnableBackend> backend);

 private:
  std::vector<Plugin> plugins_;
  std::shared_ptr<StateRegistry> states_;
  SetupHook setup_;
  InvokeHandler invoke_;
  PageLoadHook loaded_;
};

}  // namespace nusk::shell
