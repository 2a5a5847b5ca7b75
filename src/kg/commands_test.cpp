// The graph's commands over a small fixture vault (three platforms) and a fake provider:
// indexing with its progress events and summary, the views it leaves, the topic paths, the
// cache, and the project and topic commands with their state errors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "chat/testing.hpp"
#include "config/paths.hpp"
#include "kg/commands_graph.hpp"
#include "kg/database.hpp"
#include "kg/locked.hpp"
#include "kg/store.hpp"
#include "kg/topic_llm.hpp"
#include "state/states.hpp"

namespace nusk {
namespace {

using chat::testing::ChatFixture;
using nlohmann::json;
using testing::Reply;

// Wraps the text as choices[0].message.content, where the chat reply is read. json::array states
// the list outright, because nlohmann turns braces that hold pairs beginning with a string into an
// object.
json openai_reply_text(const std::string& text) {
  return {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", text}}}}})}};
}

// Gardening comes first here while the stored views list cooking first, so the tests can tell
// reply order from stored order. Cooking has no keywords, which covers the empty list.
constexpr const char* DISCOVERED = R"({"topics": [
  {"id": "gardening", "name": "Gardening", "description": "Plants.", "keywords": ["soil"]},
  {"id": "cooking", "name": "Cooking", "description": "Food.", "keywords": []}]})";

// GoogleTest makes a new fixture object for each test, so the state and the cache start fresh each
// time. The environment, the fake server and the event recorder are inherited from ChatFixture.
class Commands : public ChatFixture {
 protected:
  // The base is set up first because the database is opened under data(). A failed ASSERT in SetUp
  // keeps the test body from running on a state without a database.
  void SetUp() override {
    ChatFixture::SetUp();
    auto db = kg_open((data() / "kg.db").string());
    ASSERT_TRUE(db) << db.error();
    **kg_.kg.lock() = std::make_shared<KgDatabase>(std::move(*db));
  }
  // Lets go of the state's share of the database before the fixture's members are destroyed. The
  // lock is dereferenced unchecked, so a test that poisons it has to clear it first.
  void TearDown() override { **kg_.kg.lock() = std::nullopt; }

  void conversation(const std::string& platform, const std::string& file, const std::string& id,
                    const std::string& title, const std::string& user) {
    const auto dir = data() / "vault" / platform;
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete when a command reads it. The assistant's turn says "soil" twice in each
    // file, yet the expected entities come from the user's words alone.
    std::ofstream(dir / file) << "---\nid: " << id << "\ntitle: " << title
                              << "\n---\n\n### You — 10:00\n"
                              << user
                              << "\n\n---\n\n### Assistant\nsoil soil compost recipes\n\n---\n\n";
  }
  // Four conversations: "compost" twice in two of them scores, "recipe" likewise.
  void fixture_vault() {
    // The vault is read platform by platform, chatgpt first, so the numbers in the model's replies
    // are 1 for g-more, 2 for c-compost, and 3 and 4 for the two gemini conversations. Adding a
    // platform or file that sorts earlier would shift them.
    conversation("claude", "2024-01-02_compost.md", "c-compost", "Compost heap",
                 "compost compost tomatoes");
    conversation("chatgpt", "2024-01-03_more.md", "g-more", "More compost",
                 "compost compost mulch");
    conversation("gemini", "2024-01-04_bread.md", "m-bread", "Bread", "sourdough sourdough recipe");
    conversation("gemini", "2024-01-05_cake.md", "m-cake", "Cake", "sourdough sourdough icing");
  }
  // Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that has
  // one. On failure it gives back null JSON, which makes the caller's comparison fail instead of
  // parsing an absent answer.
  json graph(std::optional<std::uint64_t> limit = std::nullopt) {
    auto answer = cmd_kg_get_graph(kg_, cache_, limit);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? json::parse(*answer) : json();
  }
  // By default a model is named, so the topic steps run against the fake server. Tests that want
  // keywords alone pass nullopt for both provider and model.
  KgAnswer index(std::optional<bool> force = std::nullopt,
                 std::optional<std::string> provider = "openai",
                 std::optional<std::string> model = "m") {
    return cmd_kg_index_vault(env_, recorder_.sink, kg_, cache_, provider, model, force);
  }

  // One state and one cache serve all calls of a test, which is how the tests see one command
  // empty or fill what another one reads.
  KgState kg_;
  GraphCacheState cache_;
};

// Keeps the order of the answer, so a comparison checks the ordering of the nodes as well as which
// ones are there.
std::vector<std::string> node_ids(const json& view) {
  std::vector<std::string> out;
  for (const auto& n : view["nodes"]) out.push_back(n["id"]);
  return out;
}

// Runs indexing three times over the same vault: on an empty graph, again without force, and with
// force. The later expectations build on the counts and links left by the earlier runs.
TEST_F(Commands, IndexingTheFixtureVault) {
  fixture_vault();
  // The replies are used in order: discovery asks first, then classification.
  server_.script(
      testing::OPENAI_CHAT_PATH,
      {Reply::json(200, openai_reply_text(DISCOVERED)),
       Reply::json(200, openai_reply_text(R"({"gardening": [1, 2], "cooking": [3, 4]})"))});
  // Compost is mentioned by c-compost and g-more, sourdough by m-bread and m-cake: 2 entities and
  // 2 + 2 = 4 mentions. Words that stand once in a prompt, such as tomatoes or icing, are not
  // expected as entities.
  auto answer = index();
  ASSERT_TRUE(answer) << answer.error();
  // Distinct entities, as the statistics count them, and one mention per entity and conversation.
  EXPECT_EQ(json::parse(*answer),
            "Indexed 4 conversations: 2 entities, 4 mentions. Discovered 2 topics.");
  std::vector<std::string> events;
  for (const auto& [name, payload] : recorder_.events()) {
    EXPECT_EQ(name, "kg_index_progress");
    events.push_back(payload);
  }
  // The total grows from 3 to 5 at the third event, so a receiver has to take it from each event
  // and not keep the first one.
  EXPECT_EQ(events,
            (std::vector<std::string>{
                R"({"current":0,"title":"Reading vault conversations","total":3})",
                R"({"current":1,"title":"Extracting keywords from 4 conversations","total":3})",
                R"({"current":2,"title":"Building knowledge graph from keywords","total":5})",
                R"({"current":3,"title":"Discovering topics via LLM","total":5})",
                R"({"current":4,"title":"Classifying conversations into 2 topics","total":5})",
                R"({"current":5,"title":"Done","total":5})"}));
  // The discovery request shows the conversations in vault order, chatgpt first, each first
  // prompt without the vault's separator after it.
  const auto first = server_.requests_to(testing::OPENAI_CHAT_PATH)[0].json();
  EXPECT_TRUE(std::string(first["messages"][1]["content"])
                  .starts_with("1. \"More compost\" \u2014 keywords: compost\n   First prompt: "
                               "compost compost mulch\n"));

  // Each count is 2 because two conversations mention the word; saying it twice within one prompt
  // does not raise it to 4.
  EXPECT_EQ(json::parse(cmd_kg_stats(kg_).value()),
            json::parse(R"({"entity_count":2,"triple_count":0,"conversation_count":4,
                            "project_count":0,"top_entities":[["compost",2],["sourdough",2]]})"));
  // Conversations come first, then providers, then topics. The providers follow the order in which
  // their conversations appear, which puts claude before chatgpt.
  const json view = graph();
  EXPECT_EQ(node_ids(view),
            (std::vector<std::string>{"c-compost", "g-more", "m-bread", "m-cake", "provider:claude",
                                      "provider:chatgpt", "provider:gemini", "topic:cooking",
                                      "topic:gardening"}));
  EXPECT_EQ(view["nodes"][1]["file_path"], (data() / "vault/chatgpt/2024-01-03_more.md").string());
  EXPECT_EQ(view["nodes"][1]["name"], "More compost");
  // The match ignores case and the comma, and a term that finds nothing does not empty the result.
  // Only the nodes tied to the matches remain, so gemini and cooking are gone.
  EXPECT_EQ(node_ids(json::parse(cmd_kg_search(kg_, "Compost, nothing", {}).value())),
            (std::vector<std::string>{"c-compost", "g-more", "provider:claude", "provider:chatgpt",
                                      "topic:gardening"}));
  // The node asked about is not among its own neighbours.
  const json neighbors = json::parse(cmd_kg_get_neighbors(kg_, "provider:gemini").value());
  EXPECT_EQ(node_ids(neighbors), (std::vector<std::string>{"m-bread", "m-cake"}));
  // Neither provider nor model is needed once topics are stored. Each topic is followed by its own
  // conversations.
  const json topics = json::parse(cmd_kg_get_topic_graph(env_, kg_, cache_, {}, {}).value());
  EXPECT_EQ(node_ids(topics), (std::vector<std::string>{"topic:cooking", "m-bread", "m-cake",
                                                        "topic:gardening", "c-compost", "g-more"}));
  EXPECT_EQ(json::parse(cmd_kg_get_topic_conversations(kg_, "cooking").value()),
            json::parse(R"(["m-bread","m-cake"])"));

  // A second run counts up again and classifies nothing: every conversation has a topic.
  recorder_.clear();
  answer = index();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::parse(*answer), "Indexed 4 conversations: 2 entities, 4 mentions.");
  // Four events instead of six: the discovery and classification steps are left out.
  EXPECT_EQ(recorder_.events().size(), 4u);
  EXPECT_EQ(server_.count_to(testing::OPENAI_CHAT_PATH), 2u);
  // Mention counts add up across runs, 2 + 2 = 4, although the summary above still reports the
  // numbers of the single run.
  EXPECT_EQ(json::parse(cmd_kg_stats(kg_).value())["top_entities"][0][1], 4);

  // Rebuilding empties what indexing rebuilds from keywords, keeps projects and their links,
  // and discovers topics anew in place of the stored ones.
  ASSERT_TRUE(cmd_kg_link_conversation(kg_, "p", "c-compost", "general"));
  // The link was made before project p existed; this put makes the project appear, and the link
  // has to show up under it after the rebuild.
  ASSERT_TRUE(cmd_kg_update_project(kg_, "p", "Garden", ""));
  server_.script(testing::OPENAI_CHAT_PATH,
                 {Reply::json(200, openai_reply_text(R"({"topics": [
                    {"id": "food", "name": "Food", "description": "", "keywords": []}]})")),
                  Reply::json(200, openai_reply_text(R"({"food": [3, 4]})"))});
  answer = index(true);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::parse(*answer),
            "Indexed 4 conversations: 2 entities, 4 mentions. Discovered 1 topics.");
  const json stats = json::parse(cmd_kg_stats(kg_).value());
  // Back from 4 to 2, because a forced run starts the counts anew.
  EXPECT_EQ(stats["top_entities"][0][1], 2);
  EXPECT_EQ(stats["project_count"], 1);
  EXPECT_EQ(json::parse(cmd_kg_get_projects(kg_).value())[0]["conversation_count"], 1);
  EXPECT_EQ(json::parse(cmd_kg_get_topics(kg_).value()).size(), 1u);
}

// A provider that answers 500: the graph is still built, the summary says what failed, and
// stored topics stay until new ones are written, with and without rebuilding.
TEST_F(Commands, IndexingWithAFailingProvider) {
  fixture_vault();
  // The single scripted 500 answers the direct call below and also the first indexing run, as the
  // last reply goes on being served.
  server_.script(testing::OPENAI_CHAT_PATH, {Reply::text(500, "overloaded")});
  // The expected failure text is taken from the provider call itself, so the test does not repeat
  // its wording.
  const std::string failure = topic_llm_call(env_, "openai", "m", "s", "u").error();
  ASSERT_FALSE(failure.empty());
  const std::string built = "Indexed 4 conversations: 2 entities, 4 mentions.";

  auto answer = index();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::parse(*answer), built + " Topic discovery failed: " + failure);
  EXPECT_FALSE(kg_locked_has_topics(kg_).value());
  // Progress still ends in 5 of 5 when the topic step fails; the failure shows in the summary
  // alone.
  EXPECT_EQ(recorder_.events().back().second, R"({"current":5,"title":"Done","total":5})");

  // Discovery answers, classification fails: the discovered topics are not stored.
  server_.script(testing::OPENAI_CHAT_PATH,
                 {Reply::json(200, openai_reply_text(DISCOVERED)), Reply::text(500, "overloaded")});
  answer = index();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::parse(*answer), built + " Topic classification failed: " + failure);
  EXPECT_FALSE(kg_locked_has_topics(kg_).value());

  server_.script(
      testing::OPENAI_CHAT_PATH,
      {Reply::json(200, openai_reply_text(DISCOVERED)),
       Reply::json(200, openai_reply_text(R"({"gardening": [1, 2], "cooking": [3, 4]})"))});
  ASSERT_TRUE(index(true));
  // The whole answer is kept as a baseline, so the comparisons below cover topics, their
  // conversations and the order together.
  const std::string stored = cmd_kg_get_topic_graph(env_, kg_, cache_, {}, {}).value();

  // Without rebuilding: a new conversation is not classified, the topics stay.
  conversation("claude", "2024-01-06_pots.md", "c-pots", "Pots", "terracotta terracotta");
  server_.script(testing::OPENAI_CHAT_PATH, {Reply::text(500, "overloaded")});
  // Five conversations, but still 2 entities and 4 mentions: terracotta stands in a single
  // conversation and adds none.
  answer = index();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::parse(*answer),
            "Indexed 5 conversations: 2 entities, 4 mentions. Classifying "
            "new conversations failed: " +
                failure);
  EXPECT_EQ(cmd_kg_get_topic_graph(env_, kg_, cache_, {}, {}).value(), stored);

  // Rebuilding: the old topics and their links are kept when discovery fails.
  for (const bool discovery_answers : {false, true}) {
    // The first round scripts nothing, so the 500 set above still answers and discovery fails. In
    // the second round discovery gets its topics and the 500 hits classification.
    if (discovery_answers) {
      server_.script(testing::OPENAI_CHAT_PATH, {Reply::json(200, openai_reply_text(DISCOVERED)),
                                                 Reply::text(500, "overloaded")});
    }
    answer = index(true);
    ASSERT_TRUE(answer) << answer.error();
    const std::string step = discovery_answers ? "Topic classification" : "Topic discovery";
    EXPECT_EQ(json::parse(*answer), "Indexed 5 conversations: 2 entities, 4 mentions. " + step +
                                        " failed, the earlier topics are kept: " + failure);
    EXPECT_EQ(cmd_kg_get_topic_graph(env_, kg_, cache_, {}, {}).value(), stored);
  }
}

TEST_F(Commands, IndexingRefusals) {
  recorder_.clear();
  // An empty vault is an error, not a summary with zeros. One progress event has gone out by then.
  EXPECT_EQ(index().error(), "Vault is empty \u2014 nothing to index.");
  EXPECT_EQ(recorder_.events().size(), 1u);
  KgState empty;
  // The vault is still empty at this point, so this also fixes the order of the checks: with
  // force, the missing database is reported ahead of the empty vault.
  EXPECT_EQ(cmd_kg_index_vault(env_, {}, empty, cache_, {}, {}, true).error(),
            "KG database not initialized");
  fixture_vault();
  // No model given and an empty agentic role: no topic step at all.
  save_config_with([](AppConfig& c) { (*c.model_assignments)["agentic"] = {}; });
  auto answer = index({}, std::nullopt, std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  // Shows that the topic step was skipped and not tried in vain, as no request reached the server.
  EXPECT_EQ(server_.requests().size(), 0u);
  // A model without a provider counts as no choice at all and asks for the settings, whereas a
  // provider without a model gets its own message in the next check.
  EXPECT_EQ(cmd_kg_get_topic_graph(env_, kg_, cache_, {}, "m").error(),
            "No topic data cached. Please configure a model for agentic tasks in Settings \u2192 "
            "Model Assignments.");
  EXPECT_EQ(cmd_kg_get_topic_graph(env_, kg_, cache_, "openai", {}).error(),
            "No topic data cached. Model not specified.");
  // With no topics stored there is nothing to classify into, so the answer is 0 even though the
  // agentic role is empty; the missing model is not reached.
  EXPECT_EQ(cmd_kg_classify_new_conversations(env_, kg_, cache_).value(), "0");
}

// Discovery on its own answers the topics and stores nothing.
TEST_F(Commands, DiscoverTopicsCommand) {
  EXPECT_EQ(cmd_kg_discover_topics(env_, "openai", "m").error(),
            "Vault is empty \u2014 nothing to analyze.");
  EXPECT_EQ(server_.requests().size(), 0u);
  fixture_vault();
  // One scripted reply serves both successful discoveries in this test.
  server_.script(testing::OPENAI_CHAT_PATH, {Reply::json(200, openai_reply_text(DISCOVERED))});
  auto answer = cmd_kg_discover_topics(env_, "openai", "m");
  ASSERT_TRUE(answer) << answer.error();
  // The topics come back in the order of the model's reply, gardening first, since they do not
  // pass through the store.
  EXPECT_EQ(json::parse(*answer), json::parse(R"([
    {"id": "gardening", "name": "Gardening", "description": "Plants.", "keywords": ["soil"]},
    {"id": "cooking", "name": "Cooking", "description": "Food.", "keywords": []}])"));
  EXPECT_FALSE(kg_locked_has_topics(kg_).value());

  // Stored topics stay as they were; a failing provider is the answer.
  ASSERT_TRUE(kg_locked_replace_topics(kg_, {{"kept", "Kept", "", {}}}, {}, {}));
  ASSERT_TRUE(cmd_kg_discover_topics(env_, "openai", "m"));
  // If discovery had written its result, gardening or cooking would stand here in place of the
  // topic stored by hand.
  EXPECT_EQ(json::parse(cmd_kg_get_topics(kg_).value())[0]["id"], "kept");
  server_.script(testing::OPENAI_CHAT_PATH, {Reply::text(500, "overloaded")});
  EXPECT_EQ(cmd_kg_discover_topics(env_, "openai", "m").error(),
            topic_llm_call(env_, "openai", "m", "s", "u").error());
  EXPECT_EQ(cmd_kg_discover_topics(env_, "nobody", "m").error(), "Unknown provider: nobody");
}

// Classification of the conversations without a topic, with the first agentic model.
TEST_F(Commands, ClassifyNewConversationsCommand) {
  fixture_vault();
  save_config_with([](AppConfig& c) {
    (*c.model_assignments)["agentic"] = {{"openai", "m"}, {"anthropic", "never"}};
  });
  // The assignment below refers to this list by position counted from 0, so {0} links c-compost to
  // gardening. The numbers in the model's replies count from 1.
  const std::vector<ConversationKeywords> linked = {{"c-compost", "", "", {}, {}}};
  ASSERT_TRUE(kg_locked_replace_topics(
      kg_, {{"gardening", "Gardening", "", {}}, {"cooking", "Cooking", "", {}}},
      {{"gardening", "", {0}}}, linked));
  (void)graph();
  // Makes sure the cache holds an entry, as otherwise finding it empty after classification would
  // prove nothing.
  ASSERT_FALSE(cache_.cache.lock().value()->empty());
  // Requests are compared with a count taken beforehand, so the checks do not depend on what ran
  // earlier.
  const std::size_t before = server_.count_to(testing::OPENAI_CHAT_PATH);

  // Three new conversations; the model puts the bread and the cake under cooking, "more" nowhere.
  server_.script(testing::OPENAI_CHAT_PATH,
                 {Reply::json(200, openai_reply_text(R"({"cooking": [2, 3]})"))});
  // The graph was never indexed in this test, so the new conversations come from the vault. With
  // c-compost already linked they are numbered 1 for g-more, 2 for m-bread and 3 for m-cake. The
  // answer 3 counts the conversations asked about, not the two that received a topic.
  auto answer = cmd_kg_classify_new_conversations(env_, kg_, cache_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer.value(), "3");
  EXPECT_EQ(server_.count_to(testing::OPENAI_CHAT_PATH), before + 1);
  // The second message carries the list of conversations; the first one is the system prompt.
  const std::string sent =
      server_.requests_to(testing::OPENAI_CHAT_PATH).back().json()["messages"][1]["content"];
  EXPECT_NE(sent.find("\"More compost\""), std::string::npos);
  EXPECT_EQ(sent.find("\"Compost heap\""), std::string::npos);  // already linked
  EXPECT_EQ(json::parse(cmd_kg_get_topic_conversations(kg_, "cooking").value()),
            json::parse(R"(["m-bread","m-cake"])"));
  // New links change the topic part of the graph view, so the cached views have to go.
  EXPECT_TRUE(cache_.cache.lock().value()->empty());

  // "More compost" got no topic, so it is new again; a failure writes no link.
  server_.script(testing::OPENAI_CHAT_PATH, {Reply::text(500, "overloaded")});
  EXPECT_EQ(cmd_kg_classify_new_conversations(env_, kg_, cache_).error(),
            topic_llm_call(env_, "openai", "m", "s", "u").error());
  server_.script(testing::OPENAI_CHAT_PATH,
                 {Reply::json(200, openai_reply_text(R"({"gardening": [1]})"))});
  // Just "More compost" is left without a topic, so it is number 1 this time.
  EXPECT_EQ(cmd_kg_classify_new_conversations(env_, kg_, cache_).value(), "1");
  const std::size_t asked = server_.count_to(testing::OPENAI_CHAT_PATH);
  // With nothing left to classify the command answers 0 without a request, which the next check
  // confirms.
  EXPECT_EQ(cmd_kg_classify_new_conversations(env_, kg_, cache_).value(), "0");
  EXPECT_EQ(server_.count_to(testing::OPENAI_CHAT_PATH), asked);

  // Only the first agentic entry is used; an empty role is refused.
  conversation("claude", "2024-01-06_pots.md", "c-pots", "Pots", "terracotta");
  save_config_with([](AppConfig& c) {
    (*c.model_assignments)["agentic"] = {{"nobody", "m"}, {"openai", "m"}};
  });
  // The second entry would have worked, so this error shows that there is no falling back to it.
  EXPECT_EQ(cmd_kg_classify_new_conversations(env_, kg_, cache_).error(),
            "Unknown provider: nobody");
  save_config_with([](AppConfig& c) { (*c.model_assignments)["agentic"] = {}; });
  // Here topics are stored and c-pots is waiting, so the empty role is an error and not the answer
  // 0.
  EXPECT_EQ(cmd_kg_classify_new_conversations(env_, kg_, cache_).error(),
            "No agentic model configured");
  EXPECT_EQ(server_.count_to(testing::OPENAI_CHAT_PATH), asked);
}

// With no topics stored the topic graph discovers them first, then only reads.
TEST_F(Commands, TopicGraphDiscoversWhenNoTopicsAreStored) {
  EXPECT_EQ(cmd_kg_get_topic_graph(env_, kg_, cache_, "openai", "m").error(),
            "Vault is empty \u2014 nothing to analyze.");
  EXPECT_EQ(server_.requests().size(), 0u);
  fixture_vault();
  // Builds the keyword graph with no topics, leaving them for the topic graph command to discover.
  ASSERT_TRUE(index({}, std::nullopt, std::nullopt));
  // This call also fills the cache for the default limit, which the comparison with the later view
  // depends on.
  const json before = graph();

  server_.script(testing::OPENAI_CHAT_PATH, {Reply::text(500, "overloaded")});
  EXPECT_EQ(cmd_kg_get_topic_graph(env_, kg_, cache_, "openai", "m").error(),
            topic_llm_call(env_, "openai", "m", "s", "u").error());
  // The failed discovery must leave no half-written topics, or the next call would read them
  // instead of asking again.
  EXPECT_FALSE(kg_locked_has_topics(kg_).value());

  server_.script(
      testing::OPENAI_CHAT_PATH,
      {Reply::json(200, openai_reply_text(DISCOVERED)),
       Reply::json(200, openai_reply_text(R"({"gardening": [1, 2], "cooking": [3, 4]})"))});
  const std::size_t asked = server_.count_to(testing::OPENAI_CHAT_PATH);
  auto answer = cmd_kg_get_topic_graph(env_, kg_, cache_, "openai", "m");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(node_ids(json::parse(*answer)),
            (std::vector<std::string>{"topic:cooking", "m-bread", "m-cake", "topic:gardening",
                                      "c-compost", "g-more"}));
  // Two requests, one for discovery and one for classification.
  EXPECT_EQ(server_.count_to(testing::OPENAI_CHAT_PATH), asked + 2);
  // The second call names no model and still gives the same text, so it was answered from the
  // store.
  EXPECT_EQ(cmd_kg_get_topic_graph(env_, kg_, cache_, {}, {}).value(), *answer);
  EXPECT_EQ(server_.count_to(testing::OPENAI_CHAT_PATH), asked + 2);
  // The graph view is built anew and shows the topics.
  const json after = graph();
  // Both calls use the same limit; had the cached entry survived, the two views would be equal.
  EXPECT_NE(after, before);
  const auto after_ids = node_ids(after);
  EXPECT_NE(std::ranges::find(after_ids, "topic:gardening"), after_ids.end());

  // A topic read that fails counts as "no topics": discovery starts instead of an error.
  ASSERT_TRUE(with_kg_state(kg_, [](const KgDatabase& db) -> KgResult {
    // Removing the relation makes the next read of topics fail while the database itself stays
    // open.
    auto done = db.mutate("::remove kg_topic");
    if (!done) return std::unexpected(done.error());
    return {};
  }));
  EXPECT_EQ(cmd_kg_get_topic_graph(env_, kg_, cache_, {}, {}).error(),
            "No topic data cached. Please configure a model for agentic tasks in Settings \u2192 "
            "Model Assignments.");
}

TEST_F(Commands, GraphViewIsCachedPerLimit) {
  fixture_vault();
  ASSERT_TRUE(index({}, std::nullopt, std::nullopt));
  // Puts the view without a project into the cache under 200, the default limit.
  const json first = graph();
  ASSERT_TRUE(cmd_kg_link_conversation(kg_, "p", "g-more", "general"));
  ASSERT_TRUE(cmd_kg_update_project(kg_, "p", "P", ""));
  EXPECT_EQ(graph(200), first);  // no limit and 200 share one entry; links do not empty it
  EXPECT_NE(graph(50), first);   // a new entry, built now with the project
  ASSERT_TRUE(clear_graph_cache(cache_));
  // Emptying the cache is what makes the project visible under the default limit.
  EXPECT_NE(graph(), first);
  KgState empty;
  GraphCacheState fresh;
  // The state has no database, so the build fails, and the check after it shows that a failure
  // leaves no entry under limit 5.
  EXPECT_EQ(cmd_kg_get_graph(empty, fresh, 5).error(), "KG database not initialized");
  EXPECT_TRUE(fresh.cache.lock().value()->empty());
}

// The page's bound: the conversations that mention the most entities, the providers that host
// them, and the number left out; within the bound, the whole view as it is.
TEST_F(Commands, GraphViewBoundedByThePage) {
  fixture_vault();
  // This is the one conversation with two entities, compost and sourdough, so a bound of 1 has to
  // keep it. Its title also takes text outside ASCII through the answer.
  conversation("kimi", "2024-01-06_both.md", "k-both", "Both 双方",
               "compost compost sourdough sourdough");
  // Each word is repeated within one conversation and found in no other, so these add
  // conversations that rank below k-both.
  for (const char* word : {"lantern", "granite", "violin", "glacier"}) {
    conversation("grok", std::string("2024-01-07_") + word + ".md", std::string("x-") + word, word,
                 std::string(word) + " " + word + " 🚀");
  }
  auto indexed = index({}, std::nullopt, std::nullopt);
  ASSERT_TRUE(indexed) << indexed.error();
  const json whole = graph();
  // The number is counted from the whole view and not written down, so the test does not depend on
  // how many conversations the keyword scoring lets in.
  std::size_t conversations = 0;
  // The comparison gives a bool, which adds 1 for each conversation node and 0 for providers.
  for (const auto& node : whole["nodes"]) conversations += node["node_type"] == "conversation";
  ASSERT_GE(conversations, 3u) << whole.dump();
  // The provider node comes on top of the bound: with max_nodes 1 the answer holds two nodes,
  // since the bound counts conversations.
  auto one = cmd_kg_get_graph(kg_, cache_, std::nullopt, 1);
  ASSERT_TRUE(one) << one.error();
  const json bounded = json::parse(*one);
  EXPECT_EQ(node_ids(bounded), (std::vector<std::string>{"k-both", "provider:kimi"}));
  EXPECT_EQ(bounded["omitted_nodes"], conversations - 1);
  EXPECT_EQ(bounded["edges"].size(), 1u);  // kimi hosts it; no pair is left
  // A bound equal to the count leaves nothing out, so "omitted_nodes" is absent and the answer
  // equals the whole view.
  auto all = cmd_kg_get_graph(kg_, cache_, std::nullopt, conversations);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(json::parse(*all), whole);
  EXPECT_EQ(cache_.cache.lock().value()->size(), 1u);  // only the unbounded view is kept
}

TEST_F(Commands, ProjectAndTopicCommands) {
  EXPECT_EQ(cmd_kg_get_topics(kg_).value(), "[]");
  // An empty name is accepted and given back as it is.
  auto created = json::parse(cmd_kg_create_project(kg_, "", "desc").value());
  const std::string id = created["id"];
  // The text form of a version 4 UUID has 36 characters, the version digit at index 14 and one of
  // 8, 9, a or b at index 19.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  // The keys stand in alphabetical order because nlohmann's default object is sorted by key.
  EXPECT_EQ(created.dump(),
            R"({"conversation_count":0,"conversations":[],"description":"desc","id":")" + id +
                R"(","name":""})");
  // The same empty name again makes a second project, as names are not keys.
  EXPECT_NE(json::parse(cmd_kg_create_project(kg_, "", "").value())["id"], id);
  ASSERT_EQ(cmd_kg_link_conversation(kg_, id, "c", "exploration").value(), "null");
  // Linking the same pair again replaces the phase; the check below finds one link with "general".
  ASSERT_TRUE(cmd_kg_link_conversation(kg_, id, "c", "general"));
  const json projects = json::parse(cmd_kg_get_projects(kg_).value());
  ASSERT_EQ(projects.size(), 2u);
  for (const auto& p : projects) {
    // The ids are random, so the order of the two projects cannot be relied on and the wanted one
    // is looked up.
    if (p["id"] != id) continue;
    EXPECT_EQ(p["conversations"].dump(), R"([{"conv_id":"c","order":0,"phase":"general"}])");
  }
  EXPECT_EQ(cmd_kg_unlink_conversation(kg_, id, "c").value(), "null");
  EXPECT_EQ(cmd_kg_delete_project(kg_, id).value(), "null");
  // An unknown topic and an empty node id give empty results, not errors.
  EXPECT_EQ(cmd_kg_get_topic_conversations(kg_, "none").value(), "[]");
  EXPECT_EQ(cmd_kg_get_neighbors(kg_, "").value(), R"({"nodes":[],"edges":[]})");

  // A holder that failed inside a change of several steps poisons KgState for every later
  // command.
  try {
    // The exception unwinds while the change is still open, so the change is abandoned halfway and
    // the lock is marked as poisoned.
    auto guard = kg_.kg.lock();
    auto change = guard->changing();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(cmd_kg_get_topics(kg_).error(),
            "KG lock error: poisoned lock: another task failed inside");
  // TearDown takes this lock without checking it, so the poison must be gone before the test ends.
  kg_.kg.clear_poison();
  KgState absent;
  EXPECT_EQ(cmd_kg_get_projects(absent).error(), "KG database not initialized");
  // Extraction needs no open graph, and a vault without conversations is no error for it, unlike
  // for indexing.
  EXPECT_TRUE(cmd_kg_extract_keywords());
}

}  // namespace
}  // namespace nusk
