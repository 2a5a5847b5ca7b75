// Test support of the tools: a fresh home folder with its data folder and secrets, files
// written in one call, a recording window backend for events, and calls by tool name.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/data_dirs.hpp"
#include "config/settings.hpp"
#include "config/test_home.hpp"
#include "shell/app_handle.hpp"
#include "tools/registry.hpp"

namespace nusk::tools {
namespace fs = std::filesystem;
}

namespace nusk::tools::testing {

// Records every event; the window operations do nothing.
class RecordingBackend : public shell::Backend {
 public:
  void post(std::function<void()> task) override { task(); }
  void deliver_event(std::string name, std::string payload_json) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::move(name), std::move(payload_json));
    if (on_event) on_event(events.back().first, events.back().second);
  }
  bool has_window(std::string_view) const override { return true; }
  void window_op(std::string, shell::WindowOp) override {}
  void eval(std::string, std::string) override {}
  std::expected<void, std::string> create_tray(shell::TraySpec, shell::AppHandle) override {
    return {};
  }
  void exit(int) override {}

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::function<void(const std::string&, const std::string&)> on_event;
};

class ToolsTest : public nusk::testing::TempHome {
 protected:
  void SetUp() override {
    auto made = ensure_data_dirs();
    ASSERT_TRUE(made) << made.error();
    context.config.fs_allowed_paths = std::vector<std::string>{home().string()};
  }

  // Writes `text` to `path`, creating its folders.
  static fs::path write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    put(path, text);
    return path;
  }

  std::string call(const std::string& tool, const nlohmann::json& args) {
    return execute_tool(registry, tool, args, context);
  }

  void save_kb_paths(std::vector<std::string> paths) {
    auto config = load_config();
    ASSERT_TRUE(config) << config.error();
    config->kb_paths = std::move(paths);
    ASSERT_TRUE(save_config(*config));
  }

  std::vector<ToolDefinition> registry = all_tool_definitions(false);
  ToolContext context;
};

}  // namespace nusk::tools::testing
