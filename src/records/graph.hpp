// The graph view and the graph's statistics (written only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/record.hpp"

namespace nusk {

// The least embedding similarity at which a graph search admits an entity whose id holds none
// of the query's words: the Graph page's search and the agent's search_nodes alike.
inline constexpr double GRAPH_SEARCH_MIN_SIMILARITY = 0.7;

// One node; every key after node_type is left out when it has no value.
struct GraphNode {
  std::string id;
  std::string name;
  std::string node_type;
  std::optional<std::int64_t> frequency;
  std::optional<std::string> file_path;
  std::optional<std::string> platform;
  std::optional<std::vector<std::string>> synonyms;
  std::optional<std::int64_t> neighbor_count;
  std::optional<std::int64_t> thread_count;
  std::optional<std::string> entity_type;
  std::optional<std::string> description;
  std::optional<std::string> phase;
};

struct GraphEdge {
  std::string source;
  std::string target;
  std::string relation;
  std::int64_t weight = 0;
};

struct GraphExport {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
};

struct KgStats {
  std::int64_t entity_count = 0;
  std::int64_t triple_count = 0;
  std::int64_t conversation_count = 0;
  std::int64_t project_count = 0;
  std::vector<std::pair<std::string, std::int64_t>> top_entities;  // [name, count] arrays
};

const json::RecordSpec& json_record(const GraphNode*);
const json::RecordSpec& json_record(const GraphEdge*);
const json::RecordSpec& json_record(const GraphExport*);
const json::RecordSpec& json_record(const KgStats*);

std::string graph_export_to_json(const GraphExport& graph);
// The indented form printed by the graph dump.
std::string graph_export_to_pretty_json(const GraphExport& graph);
std::string kg_stats_to_json(const KgStats& stats);

}  // namespace nusk
