// The agent's tool registry: each tool's name, description for the model, typed parameters and
// executor; the provider forms of the schemas; and dispatch by name.
//
// Executors are stateless and never fail towards the caller: every outcome, failures included,
// is the result text the model reads. They run synchronously on the caller's thread (the chat
// loop runs the calls of one turn on threads of their own) and poll `stop` where they wait, so a
// cancelled chat ends consent waits, installs and runs early.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "tools/context.hpp"

namespace nusk::tools {

enum class ParamType { String, Integer, Boolean, Array };

struct ToolParam {
  std::string name;
  std::string description;
  ParamType param_type;
  bool required;
};

// Runs one call: the run's context and the call's arguments (any JSON value) in, result out.
using ToolExecutorFn =
    std::function<std::string(const ToolContext&, const nlohmann::json&, std::stop_token)>;

struct ToolDefinition {
  std::string name;
  std::string description;
  std::vector<ToolParam> parameters;
  ToolExecutorFn executor;
};

// The families in registry order; restricted leaves out the knowledge-base, graph and web ones.
std::vector<ToolDefinition> all_tool_definitions(bool restricted);
// True when `config` selects the restricted privacy mode (privacy_mode exactly "restricted").
bool is_restricted(const AppConfig& config);

// The "properties" object and the required names, in declaration order.
std::pair<nlohmann::json, std::vector<std::string>> tool_parameters_schema(
    const std::vector<ToolParam>& parameters);

// {"function": {"description", "name", "parameters"}, "type": "function"} per tool.
nlohmann::json to_openai_tools(const std::vector<ToolDefinition>& definitions);
// {"description", "input_schema", "name"} per tool.
nlohmann::json to_anthropic_tools(const std::vector<ToolDefinition>& definitions);

// Runs the first tool named exactly `name`; "Unknown tool: {name}" when there is none. Logs one
// debug line (target "nusk_lib::tools") with the cut arguments and result.
std::string execute_tool(const std::vector<ToolDefinition>& registry, std::string_view name,
                         const nlohmann::json& arguments, const ToolContext& context,
                         std::stop_token stop = {});

// The families, each a new list per call.
std::vector<ToolDefinition> conversation_tool_definitions();
std::vector<ToolDefinition> code_exec_tool_definitions();
std::vector<ToolDefinition> pdf_tool_definitions();
std::vector<ToolDefinition> image_tool_definitions();
std::vector<ToolDefinition> filesystem_tool_definitions();
std::vector<ToolDefinition> knowledge_tool_definitions();
std::vector<ToolDefinition> graph_tool_definitions();
std::vector<ToolDefinition> web_tool_definitions();

}  // namespace nusk::tools
