#include "tools/graph_store.hpp"
#include "tools/testing.hpp"

namespace nusk::tools {
namespace {

class FakeGraph : public GraphStore {
 public:
  GraphExport graph;
  mutable std::vector<std::string> calls;
  bool fail = false;

  std::expected<std::vector<GraphNode>, std::string> view_nodes(std::size_t limit) const override {
    calls.push_back("graph " + std::to_string(limit));
    if (fail) return std::unexpected(std::string("DrelmDB query error: boom"));
    return graph.nodes;
  }
  std::expected<GraphExport, std::string> search(const std::vector<std::string>& words,
                                                 const std::vector<float>& embedding,
                                                 double threshold,
                                                 std::size_t limit) const override {
    std::string joined;
    for (const auto& w : words) joined += w + "|";
    calls.push_back("search " + joined + " " + std::to_string(embedding.size()) + " " +
                    std::to_string(threshold) + " " + std::to_string(limit));
    return graph;
  }
  std::expected<GraphExport, std::string> neighbors(const std::string& id) const override {
    calls.push_back("neighbors " + id);
    return GraphExport{};
  }
  std::expected<KgStats, std::string> stats() const override {
    KgStats s;
    s.entity_count = 2;
    s.top_entities = {{"rust", 5}};
    return s;
  }
};

class GraphTools : public testing::ToolsTest {};

TEST_F(GraphTools, WithoutAGraphEveryGraphToolSaysSo) {
  for (const char* tool :
       {"highlight_nodes", "list_nodes", "search_nodes", "get_neighbors", "get_stats"}) {
    EXPECT_EQ(call(tool, {{"node_ids", {"a"}}}), "Knowledge graph not available.") << tool;
  }
}

TEST_F(GraphTools, QueriesAndTexts) {
  auto graph = std::make_shared<FakeGraph>();
  graph->graph.nodes = {{"e1", "Rust", "entity", 5, {}, {}, {}, {}, {}, "tech", {}, {}},
                        {"c1", "Chat", "conversation", {}, {}, "claude", {}, {}, {}, {}, {}, {}}};
  graph->graph.edges = {{"c1", "e1", "mentions", 2}};
  context.kg = graph;

  EXPECT_EQ(
      call("list_nodes", {{"limit", -1}, {"node_type", "entity"}}),
      "[\n  {\n    \"entity_type\": \"tech\",\n    \"frequency\": 5,\n    \"id\": \"e1\",\n"
      "    \"name\": \"Rust\",\n    \"node_type\": \"entity\",\n    \"platform\": null\n  }\n]");
  EXPECT_EQ(call("list_nodes", {{"node_type", "topic"}, {"limit", 2.5}}), "No nodes found.");
  EXPECT_EQ(call("search_nodes", {{"query", " Rust  LANG "}}).find("\"edges\""), 4u);
  EXPECT_EQ(call("get_neighbors", {{"node_id", "e1"}}), "{\n  \"edges\": [],\n  \"nodes\": []\n}");
  EXPECT_EQ(call("get_stats", {}),
            "{\n  \"conversation_count\": 0,\n  \"entity_count\": 2,\n  \"project_count\": 0,\n"
            "  \"top_entities\": [\n    [\n      \"rust\",\n      5\n    ]\n  ],\n"
            "  \"triple_count\": 0\n}");
  EXPECT_EQ(graph->calls,
            (std::vector<std::string>{"graph 50", "graph 50", "search rust|lang| 0 0.700000 20",
                                      "neighbors e1"}));
  graph->fail = true;
  EXPECT_EQ(call("list_nodes", {}), "Error listing nodes: DrelmDB query error: boom");
  graph->graph = {};
  EXPECT_EQ(call("search_nodes", {{"query", ""}}), "No matching nodes found.");
}

TEST_F(GraphTools, HighlightEmitsTheStringIds) {
  context.kg = std::make_shared<FakeGraph>();
  EXPECT_EQ(call("highlight_nodes", {{"node_ids", {"a", 1, "b"}}}), "Highlighted 2 node(s).");
  auto backend = std::make_shared<testing::RecordingBackend>();
  context.app = shell::AppHandle(backend, nullptr);
  EXPECT_EQ(call("highlight_nodes", {{"node_ids", {"a", 1, "b"}}, {"focus", true}}),
            "Highlighted 2 node(s).");
  EXPECT_EQ(call("highlight_nodes", {{"node_ids", "a"}}), "Highlighted 0 node(s).");
  ASSERT_EQ(backend->events.size(), 2u);
  EXPECT_EQ(backend->events[0].first, "kg-agent-highlight");
  EXPECT_EQ(backend->events[0].second, R"({"focus":true,"node_ids":["a","b"]})");
  EXPECT_EQ(backend->events[1].second, R"({"focus":false,"node_ids":[]})");
}

}  // namespace
}  // namespace nusk::tools
