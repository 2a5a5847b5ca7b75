/*
 * Assembles the application and routes the calls of its pages. The builder collects plugins,
 * states and hooks and moves them into an app, whose run creates the windows, runs the set-up hook
 * and enters the backend's loop. Calls come back through the backend hooks: names with the
 * "plugin:" prefix need admission and then go to the dialog backend, a core operation or a plugin,
 * while the others go to the command handler.
 */
#include "shell/app.hpp"

#include <charconv>

#include "shell/acl.hpp"
#include "shell/call.hpp"
#include "shell/core_ops/core_ops.hpp"
#include "shell/core_ops/core_state.hpp"

namespace nusk::shell {

Builder::Builder() : states_(std::make_shared<StateRegistry>()) {}

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Builder& Builder::on_page_load(PageLoadHook hook) {
  loaded_ = std::move(hook);
  return *this;
}

Builder& Builder::image_files(
    std::function<std::expected<std::string, std::string>(const std::string&)> reader) {
  image_files_ = std::move(reader);
  return *this;
}

std::unique_ptr<App> Builder::build(Context context, std::shared_ptr<RunnableBackend> backend) {
  auto app = std::make_unique<App>();
  // The handle takes its copy of the backend pointer first, because the next line moves it away.
  app->handle_ = AppHandle(backend, std::move(states_));
  app->backend_ = std::move(backend);
  app->context_ = std::move(context);
  app->setup_ = std::move(setup_);
  app->invoke_ = std::move(invoke_);
  app->loaded_ = std::move(loaded_);
  app->plugins_ = std::move(plugins_);
  app->core_ = std::make_shared<CoreState>();
  app->core_->image_files = std::move(image_files_);
  plugins_.clear();
  // The old registry now belongs to the app; without a new one, a later manage() would go through
  // a null pointer.
  states_ = std::make_shared<StateRegistry>();
  return app;
}

std::string not_available_text(std::string_view name) {
  return "Command " + std::string(name) + " is not available in this build";
}

NativeWindow Backend::native_window(std::string_view) const { return {}; }

void Backend::dialog_command(std::string, std::string, Call call) {
  call.responder.reject(not_available_text(call.command));
}

void App::dispatch_operation(Call call) {
  // The window's label serves as the webview label too, so an entry's window and webview globs are
  // tested against the same text.
  Caller caller{call.window_label, call.window_label, call.local_origin, call.page_url};
  if (!context_.authority) return call.responder.reject(not_allowed_text(call.command));
  auto admitted = context_.authority->admit(call.command, caller);
  if (!admitted) return call.responder.reject(admitted.error());
  if (admitted->plugin == "dialog") {
    // Copied out first, since the same call expression also moves the call and argument evaluation
    // order is not fixed.
    std::string label = call.window_label;
    return backend_->dialog_command(std::move(label), admitted->command, std::move(call));
  }
  if (auto handler = find_core_op(admitted->plugin, admitted->command)) {
    // Core operations get an empty object when the arguments are not JSON.
    const nlohmann::json args = std::holds_alternative<nlohmann::json>(call.args)
                                    ? std::get<nlohmann::json>(call.args)
                                    : nlohmann::json::object();
    CoreCall op{call, args, *core_, call.app, context_};
    return handler(op);
  }
  for (const auto& plugin : plugins_) {
    // A plugin without a handler is passed over, so its admitted operation ends in the rejection
    // below.
    if (plugin.name == admitted->plugin && plugin.handler) return plugin.handler(call, *admitted);
  }
  call.responder.reject(not_available_text(call.command));
}

std::optional<Version> parse_version(std::string_view text) {
  Version version;
  std::string_view rest = text;
  // The build part is cut off before the dash is sought, so "1.2.3+a-b" has build "a-b" and no
  // pre-release part.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    if (version.build.empty()) return std::nullopt;
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (version.pre.empty()) return std::nullopt;
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const auto piece = rest.substr(0, dot);
    // "0" is valid, but "01" is refused.
    if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
    if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return version;
}

void App::dispatch(Call call) {
  call.app = handle_;
  if (call.command.starts_with("plugin:")) return dispatch_operation(std::move(call));
  // A handler that returns false must leave the call unanswered, because it is rejected next.
  if (invoke_ && invoke_(call)) return;
  call.responder.reject("Command " + call.command + " not found");
}

std::expected<int, std::string> App::run() {
  BackendHooks hooks;
  // Both hooks capture this app, so it must outlive every use the backend makes of them.
  hooks.dispatch = [this](Call call) { dispatch(std::move(call)); };
  hooks.loaded = [this](std::string label) {
    if (loaded_) loaded_(handle_, label);
  };
  for (const auto& window : context_.windows) {
    auto made = backend_->create_window(window, context_, hooks);
    if (!made) return std::unexpected(made.error());
  }
  // Runs after the windows exist; a window that fails ends the run before this hook.
  if (setup_) {
    auto done = setup_(handle_);
    if (!done) return std::unexpected("Failed to setup app: " + done.error());
  }
  return backend_->run_loop();
}

}  // namespace nusk::shell
