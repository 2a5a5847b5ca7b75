#include "shell/app.hpp"

#include "shell/call.hpp"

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

std::unique_ptr<App> Builder::build(Context context, std::shared_ptr<RunnableBackend> backend) {
  auto app = std::make_unique<App>();
  app->handle_ = AppHandle(backend, std::move(states_));
  app->backend_ = std::move(backend);
  app->context_ = std::move(context);
  app->setup_ = std::move(setup_);
  app->invoke_ = std::move(invoke_);
  app->loaded_ = std::move(loaded_);
  states_ = std::make_shared<StateRegistry>();
  return app;
}

void App::dispatch(Call call) {
  call.app = handle_;
  if (invoke_ && invoke_(call)) return;
  call.responder.reject("Command " + call.command + " not found");
}

std::expected<int, std::string> App::run() {
  BackendHooks hooks;
  hooks.dispatch = [this](Call call) { dispatch(std::move(call)); };
  hooks.loaded = [this](std::string label) {
    if (loaded_) loaded_(handle_, label);
  };
  for (const auto& window : context_.windows) {
    auto made = backend_->create_window(window, context_, hooks);
    if (!made) return std::unexpected(made.error());
  }
  if (setup_) {
    auto done = setup_(handle_);
    if (!done) return std::unexpected("Failed to setup app: " + done.error());
  }
  return backend_->run_loop();
}

}  // namespace nusk::shell
