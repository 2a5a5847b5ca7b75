/*
 * Builds the chat's tool box from one registry list, so that the names, both schema forms and the
 * executor agree on which tools exist for the given mode.
 */
#include "lib/tool_box.hpp"

#include <memory>

#include "config/app_config.hpp"
#include "lib/graph_services.hpp"
#include "state/states.hpp"
#include "tools/registry.hpp"

namespace nusk::lib {

chat::ToolBox registry_tool_box(bool restricted) {
  auto registry = std::make_shared<const std::vector<tools::ToolDefinition>>(
      tools::all_tool_definitions(restricted));
  chat::ToolBox box;
  for (const auto& tool : *registry) box.names.push_back(tool.name);
  box.openai_tools = tools::to_openai_tools(*registry);
  box.anthropic_tools = tools::to_anthropic_tools(*registry);
  // The capture shares ownership of the list, so the executor still works after this function has
  // returned. A null config or consent leaves that field of the context at its default.
  box.execute = [registry](const std::string& name, const nlohmann::json& arguments,
                           const chat::ToolEnvironment& environment, std::stop_token stop) {
    tools::ToolContext context;
    context.db = environment.db;
    context.kg = kg_graph_store(environment.kg);
    if (environment.config) context.config = *environment.config;
    context.app = environment.app;
    if (environment.consent) context.consent = environment.consent->pending;
    context.conversation_id = environment.conversation_id;
    return tools::execute_tool(*registry, name, arguments, context, stop);
  };
  return box;
}

}  // namespace nusk::lib
