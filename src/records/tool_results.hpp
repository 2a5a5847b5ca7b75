// The JSON values that agent tools hand to the model (written in the indented form by
// tool_text), and the tool-call conversions of the in-app agent and of streamed replies.
// Every builder keeps its input order and copies texts whole; absent values become null.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/agent.hpp"
#include "records/conversation.hpp"
#include "records/graph.hpp"

namespace nusk {

// The indented text of a tool's answer.
std::string tool_text(const nlohmann::json& value);

// Objects with "file_path", "platform", "role", "snippet", "title". The snippet is copied as
// held: callers clean it first.
nlohmann::json search_hits_to_tool_json(const std::vector<SearchHit>& hits);

// Content search: hits whose platform equals `platform` (when given), whose lower-cased title
// holds `lowered_title` (when given), and whose file was not seen yet; `seen_paths` gains the
// files written. Empty filters count as not given.
nlohmann::json content_hits_to_tool_json(const std::vector<SearchHit>& hits,
                                         const std::optional<std::string>& platform,
                                         const std::optional<std::string>& lowered_title,
                                         std::set<std::string>& seen_paths);

// Objects with "created_at", "file_path", "message_count", "model", "platform", "title".
nlohmann::json conversations_to_tool_json(const std::vector<ConversationRow>& rows);

// Objects with "entity_type", "frequency", "id", "name", "node_type", "platform".
nlohmann::json graph_nodes_to_json(const std::vector<GraphNode>& nodes);
// As graph_nodes_to_json, keeping only nodes of `node_type` when it is given and not empty.
nlohmann::json graph_nodes_by_type_to_json(const std::vector<GraphNode>& nodes,
                                           const std::optional<std::string>& node_type);
// Objects with "relation", "source", "target", "weight".
nlohmann::json graph_edges_to_json(const std::vector<GraphEdge>& edges);
// {"edges": [...], "nodes": [...]}.
nlohmann::json neighbourhood_to_json(const GraphExport& graph);
// tool_text(neighbourhood_to_json(graph)), written straight from the graph: a large view's text
// without a tree of its values beside it.
std::string neighbourhood_tool_text(const GraphExport& graph);

// The "tool_calls" array of a provider reply, for the in-app agent: one call per element.
// For "ollama" the arguments are taken as given (null when missing); otherwise a text is
// parsed (an empty object when it does not parse), an object is kept, anything else is {}.
std::vector<ToolCall> parse_agent_tool_calls_json(const nlohmann::json& tool_calls, bool ollama);

// One tool call gathered from a stream.
struct StreamToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the arguments text, left unparsed
};

// Tool-call objects {"function":{"arguments","name"},"id","type":"function"} by stream index.
nlohmann::json stream_tool_calls_to_json(const std::map<std::size_t, StreamToolCall>& calls);

// The gathered reasoning details by stream index, objects without their "index" member.
nlohmann::json reasoning_details_without_index(
    const std::map<std::size_t, nlohmann::json>& details);

}  // namespace nusk
