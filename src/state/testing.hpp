// Test helpers: an application handle over a fake backend with the six states registered, and
// a blocking call of a command that returns its single answer. Area tests call their own rows
// (Harness(area_commands())); the dispatcher's tests call through it.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/call.hpp"
#include "shell/state_registry.hpp"
#include "state/command.hpp"
#include "state/states.hpp"

namespace nusk::testing {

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

// The answer text of a call refused with `text` (a JSON string).
inline std::string refusal(std::string_view text) { return shell::json_string(text); }

struct Answer {
  bool handled = false;
  bool ok = false;
  std::string text;
};

// The handler that receives the calls: false when it does not know the command.
using CallHandler = std::function<bool(shell::Call&)>;

struct Harness {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<shell::StateRegistry> states = std::make_shared<shell::StateRegistry>();
  std::shared_ptr<AgentCancelState> cancel = std::make_shared<AgentCancelState>();
  std::shared_ptr<CodeConsentState> consent = std::make_shared<CodeConsentState>();
  CallHandler handler;

  // Calls go to the rows of `table`, which must outlive the harness.
  explicit Harness(const CommandTable& table, bool with_states = true)
      : Harness(table_handler(table), with_states) {}
  Harness(CallHandler calls, bool with_states) : handler(std::move(calls)) {
    if (!with_states) return;
    (void)states->manage(std::make_shared<DbState>());
    (void)states->manage(std::make_shared<KgState>());
    (void)states->manage(std::make_shared<GraphCacheState>());
    (void)states->manage(std::make_shared<TokenState>());
    (void)states->manage(consent);
    (void)states->manage(cancel);
  }

  shell::AppHandle app() const { return shell::AppHandle(backend, states); }

  // Calls the command and waits for the answer (asynchronous ones arrive from a task).
  Answer call(const std::string& command, shell::InvokeArgs args) const {
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto later = answer->get_future();
    shell::Responder responder([answer](bool ok, std::string text) {
      answer->set_value({ok, std::move(text)});
    });
    shell::Call call{command, std::move(args), std::move(responder), app(), "main", true, ""};
    if (!handler(call)) return {};
    auto [ok, text] = later.get();
    return {true, ok, text};
  }

 private:
  static CallHandler table_handler(const CommandTable& table) {
    return [&table](shell::Call& call) {
      for (const auto& command : table) {
        if (command.name == call.command) return dispatch(&command, call);
      }
      return false;
    };
  }
};

}  // namespace nusk::testing
