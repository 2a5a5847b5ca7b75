// The whole view written out as it is made: the nodes, then each "shared_keywords" edge as its
// pair is met, then the other edges. No edge list is built, so with a writer that hands its
// text on the memory taken is the view's own and the writer's buffer, whatever the text's size.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "kg/seeded_view.hpp"
#include "kg/view_parts.hpp"
#include "records/graph.hpp"

namespace nusk {

std::size_t whole_view_edge_count(const SeededView& view) {
  std::size_t count = view.other_edges.size();
  view.shared.for_each_row(2, false, [&](std::uint32_t, auto highs) { count += highs.size(); });
  return count;
}

void write_whole_view(const SeededView& view, json::JsonWriter& out) {
  const json::RecordSpec& node_spec = json::spec_of<GraphNode>();
  const json::RecordSpec& edge_spec = json::spec_of<GraphEdge>();
  out.begin_object();
  out.key("nodes");
  out.begin_array();
  for (const auto& node : view.nodes) node_spec.write(out, &node);
  out.end_array();
  out.key("edges");
  out.begin_array();
  GraphEdge edge{"", "", "shared_keywords", 0};  // one edge reused: its strings keep their room
  view.shared.for_each_row(
      2, true, [&](std::uint32_t low, std::span<const kg_view::SharedNeighbour> highs) {
        for (const auto& high : highs) {
          const auto [a, b] = kg_view::ordered(view.nodes[low].id, view.nodes[high.node].id);
          edge.source.assign(a);
          edge.target.assign(b);
          edge.weight = high.weight;
          edge_spec.write(out, &edge);
        }
      });
  for (const auto& other : view.other_edges) edge_spec.write(out, &other);
  out.end_array();
  out.end_object();
}

std::string whole_view_json(const SeededView& view, json::Style style) {
  json::JsonWriter out(style);
  write_whole_view(view, out);
  return out.take();
}

}  // namespace nusk
