/*
 * Writes the knowledge graph and its statistics as JSON. GraphExport nests the node and edge
 * records, so serializing one export draws on three json_record tables, each a static built on
 * first use. Compact and indented output share those tables and differ only in the style passed to
 * json::to_json.
 */
#include "records/graph.hpp"

#include "json/declare.hpp"

namespace nusk {

const json::RecordSpec& json_record(const GraphNode*) {
  using R = GraphNode;
  using json::omitted_when_none;
  // Omission is chosen key by key here: the first three are always written, while the other nine
  // vanish when they hold no value. A node with nothing else set comes out with just "id", "name"
  // and "node_type". A new optional key needs the same wrapper, or it would show up as null on
  // every node that lacks it.
  static const auto spec =
      json::record<R>("GraphNode", json::field("id", &R::id), json::field("name", &R::name),
                      json::field("node_type", &R::node_type),
                      omitted_when_none(json::field("frequency", &R::frequency)),
                      omitted_when_none(json::field("file_path", &R::file_path)),
                      omitted_when_none(json::field("platform", &R::platform)),
                      omitted_when_none(json::field("synonyms", &R::synonyms)),
                      omitted_when_none(json::field("neighbor_count", &R::neighbor_count)),
                      omitted_when_none(json::field("thread_count", &R::thread_count)),
                      omitted_when_none(json::field("entity_type", &R::entity_type)),
                      omitted_when_none(json::field("description", &R::description)),
                      omitted_when_none(json::field("phase", &R::phase)));
  return spec;
}

const json::RecordSpec& json_record(const GraphEdge*) {
  using R = GraphEdge;
  static const auto spec = json::record<R>(
      "GraphEdge", json::field("source", &R::source), json::field("target", &R::target),
      json::field("relation", &R::relation), json::field("weight", &R::weight));
  return spec;
}

const json::RecordSpec& json_record(const GraphExport*) {
  using R = GraphExport;
  static const auto spec = json::record<R>("GraphExport", json::field("nodes", &R::nodes),
                                           json::field("edges", &R::edges));
  return spec;
}

const json::RecordSpec& json_record(const KgStats*) {
  using R = KgStats;
  // The elements of top_entities are pairs, not records, so an entity "x" counted 3 times is
  // written as ["x",3].
  static const auto spec =
      json::record<R>("KgStats", json::field("entity_count", &R::entity_count),
                      json::field("triple_count", &R::triple_count),
                      json::field("conversation_count", &R::conversation_count),
                      json::field("project_count", &R::project_count),
                      json::field("top_entities", &R::top_entities));
  return spec;
}

std::string graph_export_to_json(const GraphExport& graph) { return json::to_json(graph); }

std::string graph_export_to_pretty_json(const GraphExport& graph) {
  return json::to_json(graph, json::Style::indented);
}

std::string kg_stats_to_json(const KgStats& stats) { return json::to_json(stats); }

}  // namespace nusk
