/*
 * Checks the registry through its public functions: which tools are offered and in what order, the
 * exact JSON of chosen schemas, dispatch by name, and the text of the debug line. The first two
 * tests run on the real definitions, so adding, renaming or reordering a tool means changing the
 * expected lists and counts here. The dispatch and log tests build one-tool registries whose
 * executors return known text, so each expected string can be worked out by hand.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "json/writer.hpp"
#include "tools/registry.hpp"

namespace nusk::tools {
namespace {

std::vector<std::string> names(const std::vector<ToolDefinition>& tools) {
  std::vector<std::string> out;
  for (const auto& tool : tools) out.push_back(tool.name);
  return out;
}

TEST(Registry, RestrictedModeOffersTheFirstTenTools) {
  const std::vector<std::string> first_ten = {"search_conversations",
                                              "read_conversation",
                                              "list_conversations",
                                              "recommend_conversation",
                                              "execute_code",
                                              "read_pdf",
                                              "read_image",
                                              "list_fs_allowed_paths",
                                              "read_file",
                                              "list_directory"};
  EXPECT_EQ(names(all_tool_definitions(true)), first_ten);
  auto all = names(all_tool_definitions(false));
  // This must be an ASSERT: the three-iterator std::equal calls below do not check the length of
  // `all` and would read past the end of a shorter list.
  ASSERT_EQ(all.size(), 22u);
  EXPECT_TRUE(std::equal(first_ten.begin(), first_ten.end(), all.begin()));
  const std::vector<std::string> rest = {"list_knowledge_files",
                                         "read_knowledge_file",
                                         "search_knowledge_files",
                                         "grep_knowledge_files",
                                         "search_conversation_content",
                                         "highlight_nodes",
                                         "list_nodes",
                                         "search_nodes",
                                         "get_neighbors",
                                         "get_stats",
                                         "web_search",
                                         "read_web_page"};
  // Ten names before this offset and twelve from it make up the 22, so the two comparisons cover
  // the whole list.
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), all.begin() + 10));
}

TEST(Registry, SchemasInBothFormsWithTheirKeyOrder) {
  auto tools = all_tool_definitions(false);
  auto openai = to_openai_tools(tools);
  auto anthropic = to_anthropic_tools(tools);
  ASSERT_EQ(openai.size(), 22u);
  // Keys stand in alphabetical order at each level, which is why "limit" comes before "query" and
  // "function" before "type".
  const std::string expected =
      "{\"function\":{\"description\":\"Full-text search across all archived conversations. "
      "Returns matching conversation titles, snippets, and file paths. Use FTS5 query syntax: "
      "simple words are OR'd by default, use quotes for phrases.\",\"name\":"
      "\"search_conversations\",\"parameters\":{\"properties\":{\"limit\":{\"description\":"
      "\"Maximum number of results (default 20)\",\"type\":\"integer\"},\"query\":"
      "{\"description\":\"The search query (FTS5 syntax)\",\"type\":\"string\"}},"
      "\"required\":[\"query\"],\"type\":\"object\"}},\"type\":\"function\"}";
  EXPECT_EQ(json::dump(openai[0]), expected);
  // Returns a copy of the entry, or a null value when the name is absent; lookups in that null
  // give null again, so the schema comparisons fail instead of crashing.
  auto find = [](const nlohmann::json& list, const std::string& name, bool openai_form) {
    for (const auto& entry : list) {
      if ((openai_form ? entry["function"]["name"] : entry["name"]) == name) return entry;
    }
    return nlohmann::json();
  };
  auto stats = find(anthropic, "get_stats", false);
  // A tool without parameters must still give an empty object and an empty array, not null.
  EXPECT_EQ(json::dump(stats["input_schema"]),
            R"({"properties":{},"required":[],"type":"object"})");
  auto highlight = find(openai, "highlight_nodes", true)["function"]["parameters"];
  EXPECT_EQ(json::dump(highlight["properties"]["node_ids"]),
            R"j({"description":"Array of node IDs to highlight","items":{"type":"string"},)j"
            R"j("type":"array"})j");
  EXPECT_EQ(highlight["required"], nlohmann::json::array({"node_ids"}));
  auto code = find(openai, "execute_code", true)["function"];
  // Pins the description by its length in bytes, so an edit that changes the length must change
  // this number too.
  EXPECT_EQ(code["description"].get<std::string>().size(), 533u);
}

TEST(Registry, DispatchIsByExactNameAndReturnsTheWholeResult) {
  // The result is longer than the 200 characters the log keeps, so getting it back whole shows
  // that the cut never reaches the caller.
  std::vector<ToolDefinition> registry = {
      {"echo", "", {}, [](const ToolContext&, const nlohmann::json& args, std::stop_token) {
         return std::string(250, 'x') + args.dump();
       }}};
  ToolContext context;
  // The name differs only in case, which is enough to miss.
  EXPECT_EQ(execute_tool(registry, "Echo", {}, context), "Unknown tool: Echo");
  EXPECT_EQ(execute_tool(registry, "echo", nlohmann::json::array(), context),
            std::string(250, 'x') + "[]");
  auto image = all_tool_definitions(true);
  EXPECT_EQ(execute_tool(image, "read_image", nullptr, context),
            "Tool not yet implemented: read_image. This capability is coming soon.");
}

TEST(Registry, TheDebugLineCutsArgumentsAndResult) {
  // The filter names the logger that execute_tool asks for; without the debug level the line would
  // not be written.
  init_logging_with("nusk_lib::tools=debug", "never");
  std::vector<ToolDefinition> registry = {
      {"echo", "", {}, [](const ToolContext&, const nlohmann::json&, std::stop_token) {
         std::string out = "line one\nline two ";
         // This letter takes two bytes in UTF-8, so a cut at 200 bytes would keep 91 of them where
         // a cut at 200 characters keeps 182.
         for (int i = 0; i < 250; ++i) out += "\u00e9";
         return out;
       }}};
  ::testing::internal::CaptureStderr();
  auto result = execute_tool(registry, "echo", {{"k", std::string(400, 'a')}}, ToolContext{});
  execute_tool(registry, "nope", {}, ToolContext{});
  const std::string logged = ::testing::internal::GetCapturedStderr();
  init_logging_with("");
  EXPECT_NE(result.find('\n'), std::string::npos);  // the result itself is whole
  std::string cut_result = "line one line two ";
  // "line one line two " is 18 characters, which leaves 182 of the 200.
  for (int i = 0; i < 200 - 18; ++i) cut_result += "\u00e9";
  // The opening {"k":" takes 6 of the 300 characters, so 294 letters remain and the closing quote
  // and brace are cut off.
  const std::string cut_args = "{\"k\":\"" + std::string(300 - 6, 'a');
  // The line feed right after the cut result proves that nothing more was logged.
  EXPECT_NE(logged.find("[tool] echo(" + cut_args + ") \u2192 " + cut_result + "\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("[tool] unknown: nope"), std::string::npos);
}

}  // namespace
}  // namespace nusk::tools
