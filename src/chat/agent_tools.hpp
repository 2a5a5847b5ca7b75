// The seam between the chat loops and the agent's tools. The tools area installs a factory at
// start-up (set_tool_box_factory); until one is installed the loops offer no tools.
//
// A ToolBox is built once per run for the run's privacy mode: the names it offers, their
// schemas in both provider forms (arrays in registry order) and the executor. The executor
// never fails: every outcome is the result text the model reads, and a name the box does not
// offer answers "Unknown tool: " followed by the name. It may be called from several threads
// at once (the calls of one turn run together) and must honour `stop` where it can.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"

namespace nusk {

class IndexDb;
class KgDatabase;
struct AppConfig;
struct CodeConsentState;

namespace chat {

// What a run lends its tools. The overlay chat fills only db and config.
struct ToolEnvironment {
  std::shared_ptr<IndexDb> db;
  std::shared_ptr<const AppConfig> config;
  std::shared_ptr<KgDatabase> kg;              // null: the graph is not open
  std::optional<shell::AppHandle> app;         // none: no window to emit to
  std::shared_ptr<CodeConsentState> consent;   // null: no consent can be asked
  std::optional<std::string> conversation_id;  // never the "anon-" key
};

using ToolExecute = std::function<std::string(const std::string& name,
                                              const nlohmann::json& arguments,
                                              const ToolEnvironment& environment,
                                              std::stop_token stop)>;

struct ToolBox {
  std::vector<std::string> names;
  nlohmann::json openai_tools = nlohmann::json::array();
  nlohmann::json anthropic_tools = nlohmann::json::array();
  ToolExecute execute;  // empty only in a box that offers nothing
};

// The registry's tools for the privacy mode (`restricted`: the restricted set).
using ToolBoxFactory = std::function<ToolBox(bool restricted)>;

// Installs the factory that default_tool_box uses. Call once at start-up, before any run.
void set_tool_box_factory(ToolBoxFactory factory);

// The installed factory's box, or an empty box when none is installed.
ToolBox default_tool_box(bool restricted);

// `box` limited to the tools named in `keep` (in the box's order); the executor refuses every
// other name as unknown.
ToolBox keep_only(ToolBox box, const std::vector<std::string>& keep);

// Runs one call through `box`, answering "Unknown tool: " for names it does not offer.
std::string run_tool(const ToolBox& box, const std::string& name, const nlohmann::json& arguments,
                     const ToolEnvironment& environment, std::stop_token stop);

}  // namespace chat
}  // namespace nusk
