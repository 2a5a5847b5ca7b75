// Test support: runs core operations as the dispatcher does, over a headless backend whose
// events are recorded, and gives their answers.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/backends.hpp"
#include "shell/call.hpp"
#include "shell/core_ops/core_ops.hpp"
#include "shell/core_ops/core_state.hpp"

namespace nusk::shell {

struct OpRunner {
  std::vector<std::pair<std::string, std::string>> events;  // name, payload
  std::shared_ptr<RunnableBackend> backend =
      make_headless_backend([this](const std::string& name, const std::string& payload) {
        events.emplace_back(name, payload);
      });
  AppHandle app{backend, std::make_shared<StateRegistry>()};
  CoreState state;
  Context context;

  // Runs "plugin|command" with `args`: whether it succeeded, and the answer's JSON text.
  std::pair<bool, std::string> run(std::string_view name,
                                   const nlohmann::json& args = nlohmann::json::object()) {
    const auto bar = name.find('|');
    CoreHandler handler = find_core_op(name.substr(0, bar), name.substr(bar + 1));
    if (!handler) return {false, "no handler"};
    std::pair<bool, std::string> answer{false, "no answer"};
    Call call;
    call.command = "plugin:" + std::string(name);
    call.window_label = "main";
    call.responder = Responder([&](bool ok, std::string text) { answer = {ok, std::move(text)}; });
    CoreCall op{call, args, state, app, context};
    handler(op);
    return answer;
  }
  // The answer of a call that must succeed.
  nlohmann::json value(std::string_view name,
                       const nlohmann::json& args = nlohmann::json::object()) {
    auto [ok, text] = run(name, args);
    EXPECT_TRUE(ok) << name << " " << args.dump() << ": " << text;
    return nlohmann::json::parse(text);
  }
  // The refusal's text of a call that must fail.
  std::string refusal(std::string_view name,
                      const nlohmann::json& args = nlohmann::json::object()) {
    auto [ok, text] = run(name, args);
    EXPECT_FALSE(ok) << name << " " << args.dump() << " answered " << text;
    return ok ? "" : nlohmann::json::parse(text).get<std::string>();
  }
};

}  // namespace nusk::shell
