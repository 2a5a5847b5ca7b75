// The whole view written as it is made, against the text of the edge list built in memory, in
// both forms and through buffers from one byte up, on names in Chinese, accented and emoji text
// and ids that need escaping.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "kg/seeded_view.hpp"
#include "records/graph.hpp"

namespace nusk {
namespace {

GraphNode named_node(const std::string& id, const std::string& name, const std::string& type) {
  GraphNode node;
  node.id = id;
  node.name = name;
  node.node_type = type;
  return node;
}

// The id goes into the path unchanged, so quotes, backslashes and control characters in it must be
// escaped there too.
GraphNode conversation(const std::string& id, const std::string& name) {
  GraphNode node = named_node(id, name, "conversation");
  node.file_path = "/vault/claude/" + id + ".md";
  node.platform = "claude";
  return node;
}

SeededView mixed_fixture() {
  SeededView view;
  // The ids are deliberately out of byte order: sorted, the indexes run 3, 1, 2, 4, 0. An edge
  // between 0 and 1 must therefore name node 1 first, which exercises the writer's swap.
  view.nodes = {conversation("对话-1", "园艺：堆肥与覆盖物"),
                conversation("café\"crème", "Crème brûlée à la française"),
                conversation("emoji-🙂", "Plants 🌱🍅 and \u00e9t\u00e9"),
                conversation("back\\slash\n\ttab", "控制\x01字符\x1f"), conversation("z-last", "")};
  view.nodes[1].phase = "récolte";
  view.nodes[2].synonyms = std::vector<std::string>{"🌿", "verdure"};
  view.nodes[4].platform = "";
  // Five conversations make ten pairs. One pair has a single entry in common and falls below the
  // minimum weight of 2, which leaves nine edges.
  view.shared =
      kg_view::SharedKeywordPairs({{0, 1, 2, 3}, {0, 1, 2}, {1, 2, 3, 4}, {0, 3, 4}, {0, 1, 3, 4}});
  GraphNode provider = named_node("provider:claude", "Claude", "provider");
  provider.platform = "claude";
  // Other nodes go after the conversations, because the writer takes the first node_count() nodes
  // as the ones the pair indexes refer to.
  view.nodes.push_back(provider);
  for (std::size_t i = 0; i < 5; ++i) {
    view.other_edges.push_back({"provider:claude", view.nodes[i].id, "hosts", 1});
  }
  GraphNode topic = named_node("topic:jardin", "Jardin 🌻", "topic");
  topic.description = "Tout sur le jardin, \"bio\" et 有机";
  view.nodes.push_back(topic);
  view.other_edges.push_back({"topic:jardin", view.nodes[0].id, "belongs_to", 2});
  return view;
}

// The in-memory export is the reference for the edge count and for both styles. The
// default-constructed view checks that empty node and edge lists are written alike.
TEST(WholeViewWriter, WritesTheInMemoryTextThroughAnyBuffer) {
  for (const SeededView& view : {mixed_fixture(), SeededView{}}) {
    const GraphExport whole = whole_view(view);
    EXPECT_EQ(whole_view_edge_count(view), whole.edges.size());
    const std::string compact = graph_export_to_json(whole);
    const std::string indented = graph_export_to_pretty_json(whole);
    EXPECT_EQ(whole_view_json(view, ::nusk::json::Style::compact), compact);
    EXPECT_EQ(whole_view_json(view, ::nusk::json::Style::indented), indented);
    // The smallest buffers force frequent hand-overs, while the largest can hold the whole text
    // until the flush.
    for (const std::size_t buffer :
         {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1} << 20}) {
      for (const auto& [style, expected] : {std::pair{::nusk::json::Style::compact, &compact},
                                            std::pair{::nusk::json::Style::indented, &indented}}) {
        std::string streamed;
        std::size_t pieces = 0;
        ::nusk::json::JsonWriter writer(
            style,
            [&](std::string_view piece) {
              EXPECT_FALSE(piece.empty());
              streamed += piece;
              ++pieces;
            },
            buffer);
        write_whole_view(view, writer);
        // Hands over what is still buffered; without it the streamed text could lack its end.
        writer.flush();
        EXPECT_EQ(streamed, *expected) << "buffer " << buffer;
        EXPECT_TRUE(writer.text().empty());
        // Past the buffer's size the text goes out in more than one piece.
        if (expected->size() > 2 * buffer + 64) {
          EXPECT_GT(pieces, 1u) << "buffer " << buffer;
        }
      }
    }
  }
  // The six are five "hosts" edges and one "belongs_to" edge.
  EXPECT_EQ(whole_view(mixed_fixture()).edges.size(), 9u + 6u);  // nine pairs share two seeds
}

}  // namespace
}  // namespace nusk
