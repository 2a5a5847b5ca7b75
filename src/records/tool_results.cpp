/*
 * Turns search hits, conversation rows and graph parts into JSON values, and tool-call arrays into
 * ToolCall records and back. The list builders walk their input once and append one object per
 * kept element, with hit_object and node_object fixing the shape that several of them share. A
 * caller passes the finished value to tool_text for the indented text, while
 * neighbourhood_tool_text skips the value and writes the same text directly. The functions hold no
 * state between calls; the one thing carried over is the set of seen paths that
 * content_hits_to_tool_json takes from its caller.
 */
#include "records/tool_results.hpp"

#include "json/parse.hpp"
#include "json/writer.hpp"
#include "records/text.hpp"

namespace nusk {
namespace {

// Both branches are wrapped in nlohmann::json so that the conditional has one type; an empty
// string stays "" and is distinct from null.
nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The list of string-keyed pairs becomes a JSON object, not an array. Both hit builders go through
// here, so a member added or dropped changes plain and content search alike.
nlohmann::json hit_object(const SearchHit& hit) {
  return {{"file_path", hit.file_path},
          {"platform", hit.platform},
          {"role", hit.role},
          {"snippet", hit.snippet},
          {"title", hit.title}};
}

// The order of the assignments does not matter: nlohmann::json keeps object members sorted by key,
// so "entity_type" comes out before "id". The members must match those neighbourhood_tool_text
// writes by hand.
nlohmann::json node_object(const GraphNode& node) {
  nlohmann::json out = {{"id", node.id}, {"name", node.name}, {"node_type", node.node_type}};
  out["entity_type"] = optional_text(node.entity_type);
  out["frequency"] = node.frequency ? nlohmann::json(*node.frequency) : nlohmann::json(nullptr);
  out["platform"] = optional_text(node.platform);
  return out;
}

}  // namespace

std::string tool_text(const nlohmann::json& value) {
  return json::dump(value, json::Style::indented);
}

nlohmann::json search_hits_to_tool_json(const std::vector<SearchHit>& hits) {
  auto out = nlohmann::json::array();
  for (const auto& hit : hits) out.push_back(hit_object(hit));
  return out;
}

nlohmann::json content_hits_to_tool_json(const std::vector<SearchHit>& hits,
                                         const std::optional<std::string>& platform,
                                         const std::optional<std::string>& lowered_title,
                                         std::set<std::string>& seen_paths) {
  // An empty filter text is treated like an absent one; without this test an empty platform would
  // reject each hit whose platform is not empty.
  bool by_platform = platform && !platform->empty();
  bool by_title = lowered_title && !lowered_title->empty();
  auto out = nlohmann::json::array();
  for (const auto& hit : hits) {
    if (by_platform && hit.platform != *platform) continue;
    // Only the hit's title is lower-cased here, so the caller must pass lowered_title already in
    // lower case: "Rust" would not be found in "rust tips".
    if (by_title && lowercase_text(hit.title).find(*lowered_title) == std::string::npos) continue;
    // This check comes last because insert also records the path. Placed before the filters, a
    // rejected hit would mark its file and hide a later hit of the same file that passes. As the
    // set belongs to the caller, a file written by an earlier call with the same set is skipped
    // too.
    if (!seen_paths.insert(hit.file_path).second) continue;
    out.push_back(hit_object(hit));
  }
  return out;
}

nlohmann::json conversations_to_tool_json(const std::vector<ConversationRow>& rows) {
  auto out = nlohmann::json::array();
  for (const auto& row : rows) {
    out.push_back({{"created_at", optional_text(row.created_at)},
                   {"file_path", row.file_path},
                   {"message_count", row.message_count},
                   {"model", optional_text(row.model)},
                   {"platform", row.platform},
                   {"title", row.title}});
  }
  return out;
}

nlohmann::json graph_nodes_to_json(const std::vector<GraphNode>& nodes) {
  auto out = nlohmann::json::array();
  for (const auto& node : nodes) out.push_back(node_object(node));
  return out;
}

nlohmann::json graph_nodes_by_type_to_json(const std::vector<GraphNode>& nodes,
                                           const std::optional<std::string>& node_type) {
  // With no type, or an empty one, the filter is off and the result equals that of
  // graph_nodes_to_json.
  bool filter = node_type && !node_type->empty();
  auto out = nlohmann::json::array();
  for (const auto& node : nodes) {
    if (!filter || node.node_type == *node_type) out.push_back(node_object(node));
  }
  return out;
}

nlohmann::json graph_edges_to_json(const std::vector<GraphEdge>& edges) {
  auto out = nlohmann::json::array();
  for (const auto& edge : edges) {
    out.push_back({{"relation", edge.relation},
                   {"source", edge.source},
                   {"target", edge.target},
                   {"weight", edge.weight}});
  }
  return out;
}

nlohmann::json neighbourhood_to_json(const GraphExport& graph) {
  return {{"edges", graph_edges_to_json(graph.edges)}, {"nodes", graph_nodes_to_json(graph.nodes)}};
}

// Has to stay in step with graph_edges_to_json and node_object: a member added there needs a key
// and value here, at its sorted place. NeighbourhoodTextIsTheTreesText compares the two texts.
std::string neighbourhood_tool_text(const GraphExport& graph) {
  json::JsonWriter out(json::Style::indented);
  // The members in ascending order, as a tree of values writes them.
  out.begin_object();
  out.key("edges");
  out.begin_array();
  for (const auto& edge : graph.edges) {
    out.begin_object();
    out.key("relation");
    out.string(edge.relation);
    out.key("source");
    out.string(edge.source);
    out.key("target");
    out.string(edge.target);
    out.key("weight");
    out.signed_integer(edge.weight);
    out.end_object();
  }
  out.end_array();
  out.key("nodes");
  out.begin_array();
  for (const auto& node : graph.nodes) {
    out.begin_object();
    // Sorted order puts "entity_type" and "frequency" ahead of "id", unlike the order in which
    // node_object sets them.
    out.key("entity_type");
    out.string_or_null(node.entity_type);
    out.key("frequency");
    out.integer_or_null(node.frequency);
    out.key("id");
    out.string(node.id);
    out.key("name");
    out.string(node.name);
    out.key("node_type");
    out.string(node.node_type);
    out.key("platform");
    out.string_or_null(node.platform);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

std::vector<ToolCall> parse_agent_tool_calls_json(const nlohmann::json& tool_calls, bool ollama) {
  std::vector<ToolCall> out;
  // A null or an object in place of the array gives no calls, not an error.
  if (!tool_calls.is_array()) return out;
  out.reserve(tool_calls.size());
  for (const auto& element : tool_calls) {
    ToolCall call;
    // The two pointers refer into tool_calls and avoid copying; null means that the member is
    // missing or, for the function, not an object.
    const nlohmann::json* function = nullptr;
    if (element.is_object()) {
      if (auto it = element.find("id"); it != element.end() && it->is_string()) {
        call.id = it->get<std::string>();
      }
      if (auto it = element.find("function"); it != element.end() && it->is_object()) {
        function = &*it;
      }
    }
    const nlohmann::json* arguments = nullptr;
    if (function) {
      if (auto it = function->find("name"); it != function->end() && it->is_string()) {
        call.name = it->get<std::string>();
      }
      if (auto it = function->find("arguments"); it != function->end()) arguments = &*it;
    }
    if (ollama) {
      // Copied without a look at its type, so a text such as "" stays a text here, where the other
      // branch would parse it.
      call.arguments = arguments ? *arguments : nlohmann::json(nullptr);
    } else if (arguments && arguments->is_string()) {
      auto parsed = json::parse(arguments->get_ref<const std::string&>());
      // Whatever kind of value the text holds is kept, so callers cannot count on an object.
      call.arguments = parsed ? std::move(*parsed) : nlohmann::json::object();
    } else if (arguments && arguments->is_object()) {
      call.arguments = *arguments;  // sent as an object: kept, not lost
    } else {
      call.arguments = nlohmann::json::object();
    }
    // Reached for malformed elements too: the text "plain" adds a call with empty id and name,
    // which keeps the result aligned with the input by position.
    out.push_back(std::move(call));
  }
  return out;
}

nlohmann::json stream_tool_calls_to_json(const std::map<std::size_t, StreamToolCall>& calls) {
  auto out = nlohmann::json::array();
  // The map yields ascending indexes, whatever order the stream filled them in. The index itself
  // is not written, so entries 0 and 2 end up at positions 0 and 1.
  for (const auto& [index, call] : calls) {
    out.push_back({{"function", {{"arguments", call.arguments}, {"name", call.name}}},
                   {"id", call.id},
                   {"type", "function"}});
  }
  return out;
}

nlohmann::json reasoning_details_without_index(
    const std::map<std::size_t, nlohmann::json>& details) {
  auto out = nlohmann::json::array();
  for (const auto& [index, detail] : details) {
    nlohmann::json copy = detail;
    // Erasing by key throws on a value that is not an object, so a plain text detail skips this
    // step and is passed on unchanged.
    if (copy.is_object()) copy.erase("index");
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace nusk
