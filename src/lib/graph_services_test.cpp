// The agent's graph tools over a real knowledge graph: search_nodes finds what the Graph page's
// search finds, and nothing for words that no entity holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kg/database.hpp"
#include "kg/store.hpp"
#include "lib/graph_services.hpp"
#include "tools/testing.hpp"

namespace nusk::lib {
namespace {

class GraphToolsOverGraph : public tools::testing::ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    auto opened = kg_open((home() / "kg.db").string());
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::make_shared<KgDatabase>(std::move(*opened));
    const std::pair<const char*, const char*> mentions[] = {
        {"rust", "c-rust"}, {"增量备份", "c-backup"}, {"café", "c-cafe"}};
    for (const auto& [entity, conversation] : mentions) {
      ASSERT_TRUE(kg_put_entity(*db_, entity, entity, {}, "tech"));
      ASSERT_TRUE(kg_put_mention(*db_, entity, conversation, conversation,
                                 "/v/" + std::string(conversation) + ".md", "claude"));
    }
    context.kg = kg_graph_store(db_);
  }

  std::vector<std::string> conversations(const std::string& query) {
    const std::string text = call("search_nodes", {{"query", query}});
    if (text == "No matching nodes found.") return {};
    std::vector<std::string> ids;
    const auto answer = nlohmann::json::parse(text);
    for (const auto& node : answer["nodes"]) {
      if (node["node_type"] == "conversation") ids.push_back(node["id"]);
    }
    return ids;
  }

  std::shared_ptr<KgDatabase> db_;
};

TEST_F(GraphToolsOverGraph, SearchNodesAnswersOnlyEntitiesThatHoldAWord) {
  const struct {
    const char* query;
    std::vector<std::string> found;
  } cases[] = {
      {"Rust", {"c-rust"}},
      {"RUST, café", {"c-rust", "c-cafe"}},
      {"备份", {"c-backup"}},
      {"python", {}},
      {"", {}},
      {"   ,  ", {}},
  };
  for (const auto& c : cases) {
    auto found = conversations(c.query);
    std::ranges::sort(found);
    auto expected = c.found;
    std::ranges::sort(expected);
    EXPECT_EQ(found, expected) << c.query;
  }
  EXPECT_EQ(call("search_nodes", {{"query", "python"}}), "No matching nodes found.");
}

}  // namespace
}  // namespace nusk::lib
