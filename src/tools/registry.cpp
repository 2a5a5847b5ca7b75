/*
 * Gathers the tool families into one ordered list, turns such a list into the two JSON shapes that
 * providers expect, and runs a single call by name. Both converters build their parameter schemas
 * through object_schema, which wraps what tool_parameters_schema returns. No list is kept between
 * calls: the caller holds it and passes it in, so the tools offered to the model and the tools
 * execute_tool can find agree only when both come from the same list.
 */
#include "tools/registry.hpp"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "json/writer.hpp"

namespace nusk::tools {

namespace {

constexpr std::size_t LOGGED_ARGUMENT_CHARS = 300;
constexpr std::size_t LOGGED_RESULT_CHARS = 200;

// There is no default case, so a compiler can warn when a ParamType is added without a name here.
const char* type_text(ParamType type) {
  switch (type) {
    case ParamType::String:
      return "string";
    case ParamType::Integer:
      return "integer";
    case ParamType::Boolean:
      return "boolean";
    case ParamType::Array:
      return "array";
  }
  return "string";
}

nlohmann::json object_schema(const std::vector<ToolParam>& parameters) {
  auto [properties, required] = tool_parameters_schema(parameters);
  return {
      {"properties", std::move(properties)}, {"required", std::move(required)}, {"type", "object"}};
}

// The first `chars` characters with every line feed a space: for the log line only.
std::string log_piece(std::string_view text, std::size_t chars) {
  // Cutting by characters, not bytes, keeps a multi-byte character whole at the end.
  std::string out(utf8_prefix_chars(text, chars));
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

}  // namespace

bool is_restricted(const AppConfig& config) {
  // An unset mode counts as unrestricted; that test must come before the dereference.
  return config.privacy_mode && *config.privacy_mode == "restricted";
}

std::vector<ToolDefinition> all_tool_definitions(bool restricted) {
  std::vector<ToolDefinition> all;
  auto append = [&](std::vector<ToolDefinition> family) {
    for (auto& definition : family) all.push_back(std::move(definition));
  };
  append(conversation_tool_definitions());
  append(code_exec_tool_definitions());
  append(pdf_tool_definitions());
  append(image_tool_definitions());
  append(filesystem_tool_definitions());
  // These come last so that the restricted list is a prefix of the full one.
  if (!restricted) {
    append(knowledge_tool_definitions());
    append(graph_tool_definitions());
    append(web_tool_definitions());
  }
  return all;
}

std::pair<nlohmann::json, std::vector<std::string>> tool_parameters_schema(
    const std::vector<ToolParam>& parameters) {
  auto properties = nlohmann::json::object();
  std::vector<std::string> required;
  for (const auto& param : parameters) {
    nlohmann::json property = {{"description", param.description},
                               {"type", type_text(param.param_type)}};
    // ParamType carries no element type, so an array parameter is declared as a list of strings.
    if (param.param_type == ParamType::Array) property["items"] = {{"type", "string"}};
    // nlohmann's default object sorts its keys, so properties lose the declaration order that
    // required keeps.
    properties[param.name] = std::move(property);
    if (param.required) required.push_back(param.name);
  }
  return {std::move(properties), std::move(required)};
}

nlohmann::json to_openai_tools(const std::vector<ToolDefinition>& definitions) {
  auto out = nlohmann::json::array();
  for (const auto& tool : definitions) {
    out.push_back({{"function",
                    {{"description", tool.description},
                     {"name", tool.name},
                     {"parameters", object_schema(tool.parameters)}}},
                   {"type", "function"}});
  }
  return out;
}

nlohmann::json to_anthropic_tools(const std::vector<ToolDefinition>& definitions) {
  auto out = nlohmann::json::array();
  for (const auto& tool : definitions) {
    out.push_back({{"description", tool.description},
                   {"input_schema", object_schema(tool.parameters)},
                   {"name", tool.name}});
  }
  return out;
}

std::string execute_tool(const std::vector<ToolDefinition>& registry, std::string_view name,
                         const nlohmann::json& arguments, const ToolContext& context,
                         std::stop_token stop) {
  auto log = logger("nusk_lib::tools");
  auto found = std::find_if(registry.begin(), registry.end(),
                            [&](const ToolDefinition& tool) { return tool.name == name; });
  if (found == registry.end()) {
    log->debug("[tool] unknown: {}", name);
    return "Unknown tool: " + std::string(name);
  }
  // Only the log line below is cut; the caller gets this text whole.
  std::string result = found->executor(context, arguments, stop);
  // Checked first so that the arguments are not serialised when the line would be dropped.
  if (log->should_log(spdlog::level::debug)) {
    log->debug("[tool] {}({}) \u2192 {}", name,
               log_piece(json::dump(arguments), LOGGED_ARGUMENT_CHARS),
               log_piece(result, LOGGED_RESULT_CHARS));
  }
  return result;
}

}  // namespace nusk::tools
