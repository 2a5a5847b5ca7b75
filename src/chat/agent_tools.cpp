/*
 * Holds one process-wide tool factory and hands out, narrows and runs the boxes it builds. A run
 * takes its box from default_tool_box, may limit it with keep_only, and sends its calls through
 * run_tool, which checks the offered names before the executor sees a call.
 */
#include "chat/agent_tools.hpp"

#include <algorithm>
#include <mutex>

namespace nusk::chat {

namespace {

std::mutex& factory_mutex() {
  static std::mutex mutex;
  return mutex;
}

ToolBoxFactory& installed_factory() {
  static ToolBoxFactory factory;
  return factory;
}

bool offers(const ToolBox& box, const std::string& name) {
  return std::find(box.names.begin(), box.names.end(), name) != box.names.end();
}

// The tool's name in either provider form.
std::string schema_name(const nlohmann::json& tool) {
  // One provider form nests the name under "function", the other has it at the top level; a
  // missing name gives "".
  if (tool.contains("function")) return tool["function"].value("name", "");
  return tool.value("name", "");
}

nlohmann::json keep_schemas(const nlohmann::json& tools, const std::vector<std::string>& keep) {
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& tool : tools) {
    const auto name = schema_name(tool);
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) kept.push_back(tool);
  }
  return kept;
}

}  // namespace

void set_tool_box_factory(ToolBoxFactory factory) {
  std::lock_guard lock(factory_mutex());
  installed_factory() = std::move(factory);
}

ToolBox default_tool_box(bool restricted) {
  ToolBoxFactory factory;
  {
    // The factory is copied under the lock and called after it, so a slow factory does not hold up
    // other callers.
    std::lock_guard lock(factory_mutex());
    factory = installed_factory();
  }
  return factory ? factory(restricted) : ToolBox{};
}

ToolBox keep_only(ToolBox box, const std::vector<std::string>& keep) {
  ToolBox kept;
  for (const auto& name : box.names) {
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) kept.names.push_back(name);
  }
  // Filtered by kept.names instead of `keep`, so a schema whose name the box does not offer is
  // dropped as well.
  kept.openai_tools = keep_schemas(box.openai_tools, kept.names);
  kept.anthropic_tools = keep_schemas(box.anthropic_tools, kept.names);
  // The executor moves over unchanged; run_tool does the refusing, from the shortened names.
  kept.execute = std::move(box.execute);
  return kept;
}

std::string run_tool(const ToolBox& box, const std::string& name, const nlohmann::json& arguments,
                     const ToolEnvironment& environment, std::stop_token stop) {
  if (!offers(box, name) || !box.execute) return "Unknown tool: " + name;
  return box.execute(name, arguments, environment, stop);
}

}  // namespace nusk::chat
