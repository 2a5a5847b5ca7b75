// Test helpers: an application handle over a fake backend with the six states registered, and
// a blocking call of the dispatcher that returns the single answer.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/commands.hpp"
#include "state/states.hpp"
#include "shell/call.hpp"

namespace nusk::lib::testing {

// Records window operations, scripts, the tray and exits; "main" exists when `has_main`.
class FakeBackend : public shell::Backend {
 public:
  bool has_main = true;
  std::vector<std::pair<std::string, shell::WindowOp>> ops;
  std::vector<std::string> scripts;
  std::vector<std::pair<std::string, std::string>> events;
  std::optional<shell::TraySpec> tray;
  std::optional<int> exit_status;

  void post(std::function<void()> task) override { task(); }
  void deliver_event(std::string name, std::string payload) override {
    events.emplace_back(std::move(name), std::move(payload));
  }
  bool has_window(std::string_view label) const override { return has_main && label == "main"; }
  void window_op(std::string label, shell::WindowOp op) override {
    ops.emplace_back(std::move(label), op);
  }
  void eval(std::string label, std::string script) override {
    scripts.push_back(label + ":" + script);
  }
  std::expected<void, std::string> create_tray(shell::TraySpec spec, shell::AppHandle) override {
    tray = std::move(spec);
    return {};
  }
  void exit(int status) override { exit_status = status; }
};

struct Answer {
  bool handled = false;
  bool ok = false;
  std::string text;
};

struct Harness {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
  std::shared_ptr<AgentCancelState> cancel = std::make_shared<AgentCancelState>();
  std::shared_ptr<CodeConsentState> consent = std::make_shared<CodeConsentState>();

  explicit Harness(bool with_states = true) {
    if (!with_states) return;
    (void)states->manage(std::make_shared<DbState>());
    (void)states->manage(std::make_shared<KgState>());
    (void)states->manage(std::make_shared<GraphCacheState>());
    (void)states->manage(std::make_shared<TokenState>());
    (void)states->manage(consent);
    (void)states->manage(cancel);
  }

  shell::AppHandle app() const { return shell::AppHandle(backend, states); }

  // Calls the dispatcher and waits for the answer (asynchronous ones arrive from a task).
  Answer call(const std::string& command, shell::InvokeArgs args) const {
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto later = answer->get_future();
    shell::Call call{command, std::move(args),
                     shell::Responder([answer](bool ok, std::string text) {
                       answer->set_value({ok, std::move(text)});
                     }),
                     app(), "main", true, ""};
    if (!invoke_handler(call)) return {};
    auto [ok, text] = later.get();
    return {true, ok, text};
  }
};

}  // namespace nusk::lib::testing
