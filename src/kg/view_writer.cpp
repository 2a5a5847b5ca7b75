// The whole view written out as it is made: the nodes, then each "shared_keywords" edge as its
// pair is met, then the other edges. No edge list is built, so with a writer that hands its
// text on the memory taken is the view's own and the writer's buffer, whatever the text's size.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "kg/seeded_view.hpp"
#include "records/graph.hpp"

namespace nusk {

namespace {

// A "shared_keywords" edge as the writer puts it in the edge list, cut where its two quoted ids
// and its weight go: GraphEdge's record written once with empty ids and weight 0, the only
// empty strings and the only digit in it.
struct SharedEdgeForm {
  std::string before_source;
  std::string before_target;
  std::string before_weight;
  std::string after_weight;
};

SharedEdgeForm shared_edge_form(json::Style style) {
  json::JsonWriter scratch(style);
  scratch.begin_object();
  scratch.key("edges");
  scratch.begin_array();
  const std::size_t start = scratch.text().size();
  const GraphEdge edge{"", "", "shared_keywords", 0};
  json::spec_of<GraphEdge>().write(scratch, &edge);
  std::string_view text(scratch.text());
  text.remove_prefix(start);
  text.remove_prefix(text.find('{'));  // the line break and indentation are the writer's own
  const std::size_t source = text.find("\"\"");
  const std::size_t target = text.find("\"\"", source + 2);
  const std::size_t weight = text.rfind('0');
  return {std::string(text.substr(0, source)),
          std::string(text.substr(source + 2, target - source - 2)),
          std::string(text.substr(target + 2, weight - target - 2)),
          std::string(text.substr(weight + 1))};
}

}  // namespace

std::size_t whole_view_edge_count(const SeededView& view) {
  std::size_t count = view.other_edges.size();
  view.shared.for_each_row(2, false, [&](std::uint32_t, auto highs) { count += highs.size(); });
  return count;
}

void write_view(const SeededView& view, json::JsonWriter& out, std::int64_t& min_weight,
                const SharedEdgeFilter& keep_shared, const std::vector<bool>* keep_other) {
  const json::RecordSpec& node_spec = json::spec_of<GraphNode>();
  const json::RecordSpec& edge_spec = json::spec_of<GraphEdge>();
  out.begin_object();
  out.key("nodes");
  out.begin_array();
  for (const auto& node : view.nodes) node_spec.write(out, &node);
  out.end_array();
  out.key("edges");
  out.begin_array();
  // The conversations' ids quoted once and ranked in byte order, so that a "shared_keywords"
  // edge is put together from its written form without escaping or comparing text.
  const std::size_t conversations = view.shared.node_count();
  std::vector<std::string> quoted;
  quoted.reserve(conversations);
  for (std::size_t i = 0; i < conversations; ++i) quoted.push_back(json::quote(view.nodes[i].id));
  std::vector<std::uint32_t> rank(conversations);
  {
    std::vector<std::uint32_t> order(conversations);
    std::iota(order.begin(), order.end(), 0);
    std::ranges::sort(order, [&](std::uint32_t a, std::uint32_t b) {
      return view.nodes[a].id < view.nodes[b].id;
    });
    for (std::size_t r = 0; r < conversations; ++r) rank[order[r]] = static_cast<std::uint32_t>(r);
  }
  const SharedEdgeForm form = shared_edge_form(out.style());
  std::string text;
  view.shared.for_each_row(
      min_weight, true, [&](std::uint32_t low, std::span<const kg_view::SharedNeighbour> highs) {
        for (const auto& high : highs) {
          if (keep_shared && !keep_shared(low, high.node, high.weight)) continue;
          const bool swapped = rank[high.node] < rank[low];
          char digits[24];
          const auto weight = std::to_chars(digits, digits + sizeof digits, high.weight);
          text.assign(form.before_source);
          text += quoted[swapped ? high.node : low];
          text += form.before_target;
          text += quoted[swapped ? low : high.node];
          text += form.before_weight;
          text.append(digits, weight.ptr);
          text += form.after_weight;
          out.written(text);
        }
      });
  for (std::size_t i = 0; i < view.other_edges.size(); ++i) {
    if (!keep_other || (*keep_other)[i]) edge_spec.write(out, &view.other_edges[i]);
  }
  out.end_array();
  out.end_object();
}

void write_whole_view(const SeededView& view, json::JsonWriter& out) {
  std::int64_t min_weight = 2;
  write_view(view, out, min_weight, {}, nullptr);
}

std::string whole_view_json(const SeededView& view, json::Style style) {
  json::JsonWriter out(style);
  write_whole_view(view, out);
  return out.take();
}

}  // namespace nusk
