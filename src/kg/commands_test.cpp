// The graph's commands over a small fixture vault (three platforms) and a fake provider:
// indexing with its progress events and summary, the views it leaves, the topic paths, the
// cache, and the project and topic commands with their state errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "chat/testing.hpp"
#include "config/paths.hpp"
#include "kg/commands_graph.hpp"
#include "kg/database.hpp"
#include "kg/locked.hpp"
#include "kg/store.hpp"
#include "state/states.hpp"

namespace nusk {
namespace {

using chat::testing::ChatFixture;
using nlohmann::json;
using testing::Reply;

json openai_reply_text(const std::string& text) {
  return {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}};
}

constexpr const char* DISCOVERED = R"({"topics": [
  {"id": "gardening", "name": "Gardening", "description": "Plants.", "keywords": ["soil"]},
  {"id": "cooking", "name": "Cooking", "description": "Food.", "keywords": []}]})";

class Commands : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    auto db = kg_open((data() / "kg.db").string());
    ASSERT_TRUE(db) << db.error();
    **kg_.kg.lock() = std::make_shared<KgDatabase>(std::move(*db));
  }
  void TearDown() override { **kg_.kg.lock() = std::nullopt; }

  void conversation(const std::string& platform, const std::string& file, const std::string& id,
                    const std::string& title, const std::string& user) {
    const auto dir = data() / "vault" / platform;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / file) << "---\nid: " << id << "\ntitle: " << title
                              << "\n---\n\n### You — 10:00\n"
                              << user << "\n\n### Assistant\nsoil soil compost recipes\n";
  }
  // Four conversations: "compost" twice in two of them scores, "recipe" likewise.
  void fixture_vault() {
    conversation("claude", "2024-01-02_compost.md", "c-compost", "Compost heap",
                 "compost compost tomatoes");
    conversation("chatgpt", "2024-01-03_more.md", "g-more", "More compost",
                 "compost compost mulch");
    conversation("gemini", "2024-01-04_bread.md", "m-bread", "Bread", "sourdough sourdough recipe");
    conversation("gemini", "2024-01-05_cake.md", "m-cake", "Cake", "sourdough sourdough icing");
  }
  json graph(std::optional<std::uint64_t> limit = std::nullopt) {
    auto answer = cmd_kg_get_graph(kg_, cache_, limit);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? json::parse(*answer) : json();
  }
  KgAnswer index(std::optional<bool> force = std::nullopt,
                 std::optional<std::string> provider = "openai",
                 std::optional<std::string> model = "m") {
    return cmd_kg_index_vault(env_, recorder_.sink, kg_, cache_, provider, model, force);
  }

  KgState kg_;
  GraphCacheState cache_;
};

std::vector<std::string> node_ids(const json& view) {
  std::vector<std::string> out;
  for (const auto& n : view["nodes"]) out.push_back(n["id"]);
  return out;
}

TEST_F(Commands, IndexingTheFixtureVault) {
  fixture_vault();
  server_.script(
      testing::OPENAI_CHAT_PATH,
      {Reply::json(200, openai_reply_text(DISCOVERED)),
       Reply::json(200, openai_reply_text(R"({"gardening": [1, 2], "cooking": [3, 4]})"))});
  auto answer = index();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::parse(*answer),
            "Indexed 4 conversations: 4 entities, 4 mentions. Discovered 2 topics.");
  std::vector<std::string> events;
  for (const auto& [name, payload] : recorder_.events()) {
    EXPECT_EQ(name, "kg_index_progress");
    events.push_back(payload);
  }
  EXPECT_EQ(events,
            (std::vector<std::string>{
                R"({"current":0,"title":"Reading vault conversations","total":3})",
                R"({"current":1,"title":"Extracting keywords from 4 conversations","total":3})",
                R"({"current":2,"title":"Building knowledge graph from keywords","total":5})",
                R"({"current":3,"title":"Discovering topics via LLM","total":5})",
                R"({"current":4,"title":"Classifying conversations into 2 topics","total":5})",
                R"({"current":5,"title":"Done","total":5})"}));
  // The discovery request shows the conversations in vault order, chatgpt first.
  const auto first = server_.requests_to(testing::OPENAI_CHAT_PATH)[0].json();
  EXPECT_TRUE(std::string(first["messages"][1]["content"])
                  .starts_with("1. \"More compost\" \u2014 keywords: compost\n   First prompt: "
                               "compost compost mulch\n"));

  EXPECT_EQ(json::parse(cmd_kg_stats(kg_).value()),
            json::parse(R"({"entity_count":2,"triple_count":0,"conversation_count":4,
                            "project_count":0,"top_entities":[["compost",2],["sourdough",2]]})"));
  const json view = graph();
  EXPECT_EQ(node_ids(view),
            (std::vector<std::string>{"c-compost", "g-more", "m-bread", "m-cake", "provider:claude",
                                      "provider:chatgpt", "provider:gemini", "topic:cooking",
                                      "topic:gardening"}));
  EXPECT_EQ(view["nodes"][1]["file_path"], (data() / "vault/chatgpt/2024-01-03_more.md").string());
  EXPECT_EQ(view["nodes"][1]["name"], "More compost");
  EXPECT_EQ(node_ids(json::parse(cmd_kg_search(kg_, "Compost, nothing", {}).value())),
            (std::vector<std::string>{"c-compost", "g-more", "provider:claude", "provider:chatgpt",
                                      "topic:gardening"}));
  const json neighbors = json::parse(cmd_kg_get_neighbors(kg_, "provider:gemini").value());
  EXPECT_EQ(node_ids(neighbors), (std::vector<std::string>{"m-bread", "m-cake"}));
  const json topics = json::parse(cmd_kg_get_topic_graph(env_, kg_, cache_, {}, {}).value());
  EXPECT_EQ(node_ids(topics), (std::vector<std::string>{"topic:cooking", "m-bread", "m-cake",
                                                        "topic:gardening", "c-compost", "g-more"}));
  EXPECT_EQ(json::parse(cmd_kg_get_topic_conversations(kg_, "cooking").value()),
            json::parse(R"(["m-bread","m-cake"])"));

  // A second run counts up again and classifies nothing: every conversation has a topic.
  recorder_.clear();
  answer = index();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::parse(*answer), "Indexed 4 conversations: 4 entities, 4 mentions.");
  EXPECT_EQ(recorder_.events().size(), 4u);
  EXPECT_EQ(server_.count_to(testing::OPENAI_CHAT_PATH), 2u);
  EXPECT_EQ(json::parse(cmd_kg_stats(kg_).value())["top_entities"][0][1], 4);

  // Forcing empties what indexing rebuilds, and keeps projects and their links.
  ASSERT_TRUE(cmd_kg_link_conversation(kg_, "p", "c-compost", "general"));
  ASSERT_TRUE(cmd_kg_update_project(kg_, "p", "Garden", ""));
  server_.script(testing::OPENAI_CHAT_PATH, {Reply::text(500, "down")});
  ::testing::internal::CaptureStderr();
  answer = index(true);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error();  // a failed discovery still builds the graph
  EXPECT_EQ(json::parse(*answer), "Indexed 4 conversations: 4 entities, 4 mentions.");
  const json stats = json::parse(cmd_kg_stats(kg_).value());
  EXPECT_EQ(stats["top_entities"][0][1], 2);
  EXPECT_EQ(stats["project_count"], 1);
  EXPECT_EQ(json::parse(cmd_kg_get_projects(kg_).value())[0]["conversation_count"], 1);
  EXPECT_FALSE(kg_locked_has_topics(kg_).value());
}

TEST_F(Commands, IndexingRefusals) {
  recorder_.clear();
  EXPECT_EQ(index().error(), "Vault is empty \u2014 nothing to index.");
  EXPECT_EQ(recorder_.events().size(), 1u);
  KgState empty;
  EXPECT_EQ(cmd_kg_index_vault(env_, {}, empty, cache_, {}, {}, true).error(),
            "KG database not initialized");
  fixture_vault();
  // No model given and an empty agentic role: no topic step at all.
  save_config_with([](AppConfig& c) { (*c.model_assignments)["agentic"] = {}; });
  auto answer = index({}, std::nullopt, std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_EQ(cmd_kg_get_topic_graph(env_, kg_, cache_, {}, "m").error(),
            "No topic data cached. Please configure a model for agentic tasks in Settings \u2192 "
            "Model Assignments.");
  EXPECT_EQ(cmd_kg_get_topic_graph(env_, kg_, cache_, "openai", {}).error(),
            "No topic data cached. Model not specified.");
  EXPECT_EQ(cmd_kg_classify_new_conversations(env_, kg_, cache_).value(), "0");
}

TEST_F(Commands, GraphViewIsCachedPerLimit) {
  fixture_vault();
  ASSERT_TRUE(index({}, std::nullopt, std::nullopt));
  const json first = graph();
  ASSERT_TRUE(cmd_kg_link_conversation(kg_, "p", "g-more", "general"));
  ASSERT_TRUE(cmd_kg_update_project(kg_, "p", "P", ""));
  EXPECT_EQ(graph(200), first);  // no limit and 200 share one entry; links do not empty it
  EXPECT_NE(graph(50), first);   // a new entry, built now with the project
  ASSERT_TRUE(clear_graph_cache(cache_));
  EXPECT_NE(graph(), first);
  KgState empty;
  GraphCacheState fresh;
  EXPECT_EQ(cmd_kg_get_graph(empty, fresh, 5).error(), "KG database not initialized");
  EXPECT_TRUE(fresh.cache.lock().value()->empty());
}

TEST_F(Commands, ProjectAndTopicCommands) {
  EXPECT_EQ(cmd_kg_get_topics(kg_).value(), "[]");
  auto created = json::parse(cmd_kg_create_project(kg_, "", "desc").value());
  const std::string id = created["id"];
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(created.dump(),
            R"({"conversation_count":0,"conversations":[],"description":"desc","id":")" + id +
                R"(","name":""})");
  EXPECT_NE(json::parse(cmd_kg_create_project(kg_, "", "").value())["id"], id);
  ASSERT_EQ(cmd_kg_link_conversation(kg_, id, "c", "exploration").value(), "null");
  ASSERT_TRUE(cmd_kg_link_conversation(kg_, id, "c", "general"));
  const json projects = json::parse(cmd_kg_get_projects(kg_).value());
  ASSERT_EQ(projects.size(), 2u);
  for (const auto& p : projects) {
    if (p["id"] != id) continue;
    EXPECT_EQ(p["conversations"].dump(), R"([{"conv_id":"c","order":0,"phase":"general"}])");
  }
  EXPECT_EQ(cmd_kg_unlink_conversation(kg_, id, "c").value(), "null");
  EXPECT_EQ(cmd_kg_delete_project(kg_, id).value(), "null");
  EXPECT_EQ(cmd_kg_get_topic_conversations(kg_, "none").value(), "[]");
  EXPECT_EQ(cmd_kg_get_neighbors(kg_, "").value(), R"({"nodes":[],"edges":[]})");

  // A holder that failed inside poisons KgState for every later command.
  try {
    auto guard = kg_.kg.lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(cmd_kg_get_topics(kg_).error(),
            "KG lock error: poisoned lock: another task failed inside");
  kg_.kg.clear_poison();
  KgState absent;
  EXPECT_EQ(cmd_kg_get_projects(absent).error(), "KG database not initialized");
  EXPECT_TRUE(cmd_kg_extract_keywords());
}

}  // namespace
}  // namespace nusk
