// Test support for the chat area: a temporary home with the providers' keys, a fake provider
// on loopback reached through a ChatEnv, an event recorder and a small tool box.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/agent_tools.hpp"
#include "chat/events.hpp"
#include "chat/provider.hpp"
#include "config/app_config.hpp"
#include "config/data_dirs.hpp"
#include "config/settings.hpp"
#include "config/test_home.hpp"
#include "fake_provider.hpp"

namespace nusk::chat::testing {

using namespace std::chrono_literals;
using nlohmann::json;
using nusk::testing::FakeHttpServer;
using nusk::testing::FakeToolCall;
using nusk::testing::Reply;

// Events as they are emitted, waitable from another thread.
class Recorder {
 public:
  EventSink sink = [this](std::string_view name, std::string payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload));
    changed_.notify_all();
  };

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<json> payloads() const {
    std::vector<json> out;
    for (const auto& [name, payload] : events()) out.push_back(json::parse(payload));
    return out;
  }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& p : payloads()) out.push_back(p.value("stage", "cancelled"));
    return out;
  }
  // Waits until an event's payload contains `text`.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 5s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& [name, payload] : events_) {
        if (payload.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// "echo" answers "echo:" and its arguments; "gate" waits (up to 5 s) until `gate_size` gate
// calls are running at once and answers "together" or "alone"; "block" waits for its stop.
class TestTools {
 public:
  explicit TestTools(int gate_size = 3) : gate_size_(gate_size) {}

  // Names other than "gate" and "block" answer like "echo", with their name.
  ToolBox box(const std::vector<std::string>& names = {"echo", "gate", "block"}) {
    ToolBox box;
    for (const std::string& name : names) {
      box.names.push_back(name);
      const json schema = {{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
      box.openai_tools.push_back(
          {{"type", "function"},
           {"function", {{"name", name}, {"description", std::string("the ") + name + " tool"}, {"parameters", schema}}}});
      box.anthropic_tools.push_back(
          {{"name", name}, {"description", std::string("the ") + name + " tool"}, {"input_schema", schema}});
    }
    box.execute = [this](const std::string& name, const json& arguments, const ToolEnvironment& env,
                         std::stop_token stop) -> std::string {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(env);
      }
      if (name != "gate" && name != "block") return name + ":" + arguments.dump();
      if (name == "block") {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, 10s, [] { return false; });
        return "unblocked";
      }
      std::unique_lock lock(mutex_);
      ++running_;
      changed_.notify_all();
      const bool together =
          changed_.wait_for(lock, 5s, [&] { return running_ >= gate_size_; });
      return together ? "together" : "alone";
    };
    return box;
  }

  std::vector<ToolEnvironment> environments() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  int gate_size_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  std::vector<ToolEnvironment> seen_;
};

inline http::Limits test_limits() {
  http::Limits limits;
  limits.connect = 2000ms;
  limits.total = 2500ms;
  limits.idle = 1200ms;
  return limits;
}

// A home with the three keys saved, and a ChatEnv on the fake server.
class ChatFixture : public nusk::testing::TempHome {
 protected:
  ChatFixture() : client_(test_limits()) {
    env_.client = &client_;
    env_.endpoints = http::Endpoints::all_at(server_.base_url());
    env_.probe.total = 400ms;
    env_.probe.connect = 400ms;
    env_.tools = [this](bool) { return tools_.box(); };
  }

  void SetUp() override {
    auto made = ensure_data_dirs();
    ASSERT_TRUE(made) << made.error();
    save_keys();
  }

  void save_keys(const std::string& privacy = "") {
    AppConfig config;
    config.openai_api_key = "sk-openai";
    config.anthropic_api_key = "sk-ant";
    config.openrouter_api_key = "sk-or";
    if (!privacy.empty()) config.privacy_mode = privacy;
    auto saved = save_config(config);
    ASSERT_TRUE(saved) << saved.error();
  }
  void save_config_with(const std::function<void(AppConfig&)>& change) {
    auto updated = update_config(change);
    ASSERT_TRUE(updated) << updated.error();
  }

  FakeHttpServer server_;
  http::Client client_;
  ChatEnv env_;
  TestTools tools_;
  Recorder recorder_;
};

}  // namespace nusk::chat::testing
