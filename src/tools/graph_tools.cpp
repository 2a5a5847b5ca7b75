// search_conversation_content, highlight_nodes, list_nodes, search_nodes, get_neighbors and
// get_stats. The five graph tools need the graph's queries in the context and answer
// "Knowledge graph not available." without them.
#include <nlohmann/json.hpp>

#include <set>

#include "db/search.hpp"
#include "json/writer.hpp"
#include "records/conversation.hpp"
#include "records/graph.hpp"
#include "records/text.hpp"
#include "records/tool_results.hpp"
#include "tools/args.hpp"
#include "tools/conversation_tools.hpp"
#include "tools/graph_store.hpp"
#include "tools/registry.hpp"
#include "tools/text_util.hpp"

namespace nusk::tools {

namespace {

constexpr const char* NO_GRAPH = "Knowledge graph not available.";
constexpr std::int64_t DEFAULT_CONTENT_LIMIT = 20;
constexpr std::uint64_t DEFAULT_LIST_LIMIT = 50;
constexpr std::uint64_t DEFAULT_GRAPH_SEARCH_LIMIT = 20;

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::string search_conversation_content(const ToolContext& context, const nlohmann::json& args,
                                        std::stop_token) {
  const auto limit = signed_arg(args, "limit").value_or(DEFAULT_CONTENT_LIMIT);
  const auto platform = non_empty(string_arg(args, "platform"));
  std::optional<std::string> title = non_empty(string_arg(args, "title_contains"));
  if (title) title = lowercase_text(*title);
  auto hits = context.db ? search_messages(*context.db, text_arg(args, "query"), limit)
                         : std::unexpected(std::string("Database not initialized"));
  if (!hits) return "Search error: " + hits.error();
  for (auto& hit : *hits) hit.snippet = clean_snippet(hit.snippet);
  std::set<std::string> seen;
  auto results = content_hits_to_tool_json(*hits, platform, title, seen);
  if (results.empty()) return "No conversations found matching that query.";
  return tool_text(results);
}

std::string highlight_nodes(const ToolContext& context, const nlohmann::json& args,
                            std::stop_token) {
  if (!context.kg) return NO_GRAPH;
  auto ids = nlohmann::json::array();
  if (const auto* given = member(args, "node_ids"); given && given->is_array()) {
    for (const auto& id : *given) {
      if (id.is_string()) ids.push_back(id);
    }
  }
  const std::size_t count = ids.size();
  if (context.app) {
    // The payload's members in this order: "focus", then "node_ids".
    std::string payload = "{\"focus\":" + std::string(true_arg(args, "focus") ? "true" : "false") +
                          ",\"node_ids\":" + json::dump(ids) + "}";
    (void)context.app->emit("kg-agent-highlight", std::move(payload));
  }
  return "Highlighted " + std::to_string(count) + " node(s).";
}

std::string list_nodes(const ToolContext& context, const nlohmann::json& args, std::stop_token) {
  if (!context.kg) return NO_GRAPH;
  const auto limit = unsigned_arg(args, "limit").value_or(DEFAULT_LIST_LIMIT);
  auto view_nodes = context.kg->view_nodes(limit);
  if (!view_nodes) return "Error listing nodes: " + view_nodes.error();
  auto nodes = graph_nodes_by_type_to_json(*view_nodes, non_empty(string_arg(args, "node_type")));
  if (nodes.empty()) return "No nodes found.";
  return tool_text(nodes);
}

std::string search_nodes(const ToolContext& context, const nlohmann::json& args, std::stop_token) {
  if (!context.kg) return NO_GRAPH;
  // As the Graph page searches: the query's words, and only entities that hold one of them
  // (without a query vector every similarity is 0, so any threshold of 0 would admit all).
  const auto words = split_query_terms(text_arg(args, "query"));
  const auto limit = unsigned_arg(args, "limit").value_or(DEFAULT_GRAPH_SEARCH_LIMIT);
  auto graph = context.kg->search(words, {}, GRAPH_SEARCH_MIN_SIMILARITY, limit);
  if (!graph) return "Graph search error: " + graph.error();
  if (graph->nodes.empty()) return "No matching nodes found.";
  return neighbourhood_tool_text(*graph);
}

std::string get_neighbors(const ToolContext& context, const nlohmann::json& args, std::stop_token) {
  if (!context.kg) return NO_GRAPH;
  auto graph = context.kg->neighbors(text_arg(args, "node_id"));
  if (!graph) return "Error getting neighbors: " + graph.error();
  return neighbourhood_tool_text(*graph);
}

std::string get_stats(const ToolContext& context, const nlohmann::json&, std::stop_token) {
  if (!context.kg) return NO_GRAPH;
  auto stats = context.kg->stats();
  if (!stats) return "Error getting stats: " + stats.error();
  auto top = nlohmann::json::array();
  for (const auto& [name, frequency] : stats->top_entities)
    top.push_back(nlohmann::json::array({name, frequency}));
  return tool_text(nlohmann::json{{"conversation_count", stats->conversation_count},
                                  {"entity_count", stats->entity_count},
                                  {"project_count", stats->project_count},
                                  {"top_entities", std::move(top)},
                                  {"triple_count", stats->triple_count}});
}

}  // namespace

std::vector<ToolDefinition> graph_tool_definitions() {
  using P = ParamType;
  return {
      {"search_conversation_content",
       "Full-text search across archived conversations. Optionally filter by platform or title. "
       "Returns deduplicated results with cleaned snippets.",
       {{"query", "Search query text", P::String, true},
        {"platform", "Filter by platform (e.g. 'chatgpt', 'claude', 'gemini')", P::String, false},
        {"title_contains",
         "Filter results to conversations whose title contains this string (case-insensitive)",
         P::String, false},
        {"limit", "Maximum number of results to return (default 20)", P::Integer, false}},
       search_conversation_content},
      {"highlight_nodes",
       "Highlight specific nodes in the knowledge graph view by emitting a frontend event.",
       {{"node_ids", "Array of node IDs to highlight", P::Array, true},
        {"focus", "Whether to focus/zoom the graph to the highlighted nodes", P::Boolean, false}},
       highlight_nodes},
      {"list_nodes",
       "List nodes in the knowledge graph, optionally filtered by node type.",
       {{"node_type",
         "Filter by node type: 'entity', 'conversation', 'provider', 'topic', 'project'", P::String,
         false},
        {"limit", "Maximum number of nodes to return (default 50)", P::Integer, false}},
       list_nodes},
      {"search_nodes",
       "Search for nodes in the knowledge graph by keyword. Returns matching nodes and their "
       "edges.",
       {{"query", "Keywords to search for", P::String, true},
        {"limit", "Maximum number of results (default 20)", P::Integer, false}},
       search_nodes},
      {"get_neighbors",
       "Get all directly connected nodes and edges for a given node ID.",
       {{"node_id", "The ID of the node to get neighbors for", P::String, true}},
       get_neighbors},
      {"get_stats",
       "Get aggregate statistics about the knowledge graph: entity count, triple count, "
       "conversation count, project count, and top entities.",
       {},
       get_stats},
  };
}

}  // namespace nusk::tools
