// The graph page's answer against the whole view cut edge by edge (heaviest first, equal
// weights in view order, the first that does not fit ending it), at every size.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "kg/seeded_view.hpp"
#include "records/graph.hpp"

namespace nusk {
namespace {

// Checks graph_answer_json against a plain reference that builds the full edge list and cuts it
// one edge at a time. The fixture makes one small view with awkward ids and tied weights,
// whole_view turns it into the flat form the reference needs, and the test compares both texts at
// every byte limit from 0 to just past the full size. A change to the cutting rule has to be made
// in both places.
std::string cut_edge_by_edge(const GraphExport& view, std::size_t max_bytes) {
  const std::string whole = graph_export_to_json(view);
  if (whole.size() <= max_bytes) return whole;
  GraphExport kept{view.nodes, {}};
  // Room for the omitted count is set aside using the digits of the full edge count, before it is
  // known how many will be left out. With 26 edges that is two digits, even when 5 are omitted and
  // one digit is written.
  std::size_t size = graph_export_to_json(kept).size() + std::string(",\"omitted_edges\":").size() +
                     std::to_string(view.edges.size()).size();
  std::vector<std::size_t> order(view.edges.size());
  std::iota(order.begin(), order.end(), 0);
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return view.edges[a].weight > view.edges[b].weight;
  });
  std::vector<bool> take(view.edges.size(), false);
  std::size_t taken = 0;
  for (const std::size_t i : order) {
    const std::size_t cost = nusk::json::to_json(view.edges[i]).size() + (taken > 0 ? 1 : 0);
    // Stops instead of skipping, so a lighter but shorter edge never fills the gap.
    if (size + cost > max_bytes) break;
    size += cost;
    take[i] = true;
    ++taken;
  }
  // Goes back to view order, since the weight order decided only what to keep.
  for (std::size_t i = 0; i < view.edges.size(); ++i) {
    if (take[i]) kept.edges.push_back(view.edges[i]);
  }
  std::string out = graph_export_to_json(kept);
  out.pop_back();
  return out + ",\"omitted_edges\":" + std::to_string(view.edges.size() - taken) + "}";
}

GraphNode plain_node(const std::string& id, const std::string& name, const std::string& type) {
  GraphNode node;
  node.id = id;
  node.name = name;
  node.node_type = type;
  return node;
}

GraphNode conversation_with_id(const std::string& id) {
  GraphNode node = plain_node(id, "T", "conversation");
  node.file_path = "/v/" + id;
  node.platform = "claude";
  return node;
}

// Ids that need escaping, are long or not ASCII (accented, Chinese, emoji), weights 2 to 4, and
// edges of weight 1 and 2 besides.
SeededView answer_fixture() {
  SeededView view;
  const std::vector<std::string> ids = {"c\"1",
                                        "b\\2",
                                        "a\u00e9",
                                        "z-long-conversation-id-4",
                                        "d5",
                                        "e\n6",
                                        "\u4f1a\u8bdd-\U0001F600"};
  for (const auto& id : ids) view.nodes.push_back(conversation_with_id(id));
  // One list of seed numbers per conversation node, by position. Nodes 0 and 1 have 0 to 3 in
  // common, an edge of weight 4; nodes 0 and 3 share only seed 1, which is below the least weight
  // of 2. In all, 16 pairs reach 2.
  view.shared = kg_view::SharedKeywordPairs(
      {{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 4}, {1, 4, 5}, {0, 1, 4, 5}, {4, 5}, {1, 2, 4, 5}});
  view.nodes.push_back(plain_node("provider:claude", "Claude", "provider"));
  for (const auto& id : ids) view.other_edges.push_back({"provider:claude", id, "hosts", 1});
  view.nodes.push_back(plain_node("p", "P", "project"));
  view.other_edges.push_back({"p", ids[2], "contains", 1});
  view.nodes.push_back(plain_node("topic:t", "T", "topic"));
  view.other_edges.push_back({"topic:t", ids[0], "belongs_to", 2});
  view.other_edges.push_back({"topic:t", ids[5], "belongs_to", 2});
  return view;
}

TEST(GraphAnswer, KeepsTheHeaviestEdgesThatFitAtEverySize) {
  const SeededView view = answer_fixture();
  const GraphExport whole = whole_view(view);
  const std::string text = graph_export_to_json(whole);
  std::set<std::size_t> kept_counts;
  // Limits below the size of the nodes alone are included: no edge fits there, and the answer is
  // longer than the limit.
  for (std::size_t max = 0; max <= text.size() + 1; ++max) {
    const std::string answer = graph_answer_json(view, max);
    ASSERT_EQ(answer, cut_edge_by_edge(whole, max)) << "at " << max << " bytes";
    kept_counts.insert(nlohmann::json::parse(answer)["edges"].size());
  }
  // The 16 shared pairs and 10 other edges make 26, so 0 to 26 can be kept, which is 27 counts.
  EXPECT_EQ(kept_counts.size(), whole.edges.size() + 1);  // every cut point met
  EXPECT_EQ(graph_answer_json(view, text.size()), text);
  EXPECT_EQ(graph_answer_json(SeededView{}, 100), R"({"nodes":[],"edges":[]})");
}

}  // namespace
}  // namespace nusk
