/*
 * Pins down the exact JSON text of the records, the rule for event names and the pairing of topics
 * with conversation numbers. The first test compares whole strings, so member order, spacing and
 * the choice between null and a left-out member all count. The other two check single calls by
 * their results. Nothing is shared between the tests except the NaN constant.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/conversation.hpp"
#include "records/digest.hpp"
#include "records/events.hpp"
#include "records/graph.hpp"
#include "records/models.hpp"
#include "records/stored.hpp"
#include "records/vault.hpp"

namespace nusk {
namespace {

// Stands for a number JSON cannot express; the cases below expect null wherever it is written.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Two rules for empty optionals appear side by side here. Graph nodes, model entries and the
// progress records leave the member out, while digest cards, search hits and ingested
// conversations write null. Vault entries mix both: title, updated_at and path become null, but
// the last two optionals vanish.
TEST(ResultRecords, WrittenWithOrderAndNoneRule) {
  GraphNode bare;
  bare.id = "n1";
  bare.name = "Rust";
  bare.node_type = "entity";
  // Copied from bare so that the two expected texts differ in thread_count alone, which shows that
  // the member appears only once it is set.
  GraphNode threads = bare;
  threads.thread_count = 3;
  // Only conversation_id is filled in, so the expected text also records the defaults of a new
  // card: empty strings, a zero count and null for the rest.
  DigestItem card;
  card.conversation_id = "c";
  // The text is produced while the array is being initialised, so every serialiser has run before
  // the first comparison. An exception from one of them ends the test with no case compared.
  struct Case {
    std::string written;
    const char* expected;
  };
  // Records declared with json::field keep their declared member order. Payloads built as
  // nlohmann::json values come out of dump() sorted by key, which is why "conversation_count"
  // precedes "id" in the project case and "arguments" precedes "name" in the cancellation case.
  // Wrongly typed input is tolerated by highlight_payload: focus "yes" gives false, the number 1
  // among the node ids is dropped, and a node_ids that is no array gives an empty list.
  const Case cases[] = {
      {graph_export_to_json({}), R"({"nodes":[],"edges":[]})"},
      {nusk::json::to_json(bare), R"({"id":"n1","name":"Rust","node_type":"entity"})"},
      {nusk::json::to_json(threads),
       R"({"id":"n1","name":"Rust","node_type":"entity","thread_count":3})"},
      {nusk::json::to_json(GraphEdge{"a", "b", "rel", -2}),
       R"({"source":"a","target":"b","relation":"rel","weight":-2})"},
      {kg_stats_to_json({1, 2, 3, 4, {{"rust", 5}}}),
       R"({"entity_count":1,"triple_count":2,"conversation_count":3,"project_count":4,)"
       R"("top_entities":[["rust",5]]})"},
      {digest_items_to_json({card}),
       R"([{"conversation_id":"c","platform":"","title":"","model":null,"message_count":0,)"
       R"("file_path":"","preview":null,"updated_at":null,"created_at":null,"status":"",)"
       R"("reason":"","summary":null,"last_role":null,"days_inactive":null,)"
       R"("snoozed_until":null,"project_id":null,"project_name":null,"project_hint":null,)"
       R"("key_topics":null,"is_unresolved":null,"attention_reason":null,"seen_at":null,)"
       R"("topics":null}])"},
      {extension_status_to_json({}), R"({"connected":false,"last_seen_ms":null})"},
      {model_infos_to_json({{"gpt", "openai", std::nullopt, std::nullopt}}),
       R"([{"id":"gpt","provider":"openai"}])"},
      {model_infos_to_json({{"gpt", "openai", "GPT", "me"}}),
       R"([{"id":"gpt","provider":"openai","display_name":"GPT","owned_by":"me"}])"},
      {vault_tree_to_json({{"claude",
                            std::nullopt,
                            std::nullopt,
                            "/v/claude",
                            true,
                            {{"a.md",
                              std::nullopt,
                              std::nullopt,
                              std::nullopt,
                              false,
                              {},
                              std::nullopt,
                              std::nullopt}},
                            std::nullopt,
                            std::nullopt}}),
       R"([{"name":"claude","title":null,"updated_at":null,"path":"/v/claude","is_dir":true,)"
       R"("children":[{"name":"a.md","title":null,"updated_at":null,"path":null,"is_dir":false,)"
       R"("children":[]}]}])"},
      {search_hits_to_json({{"c", "p", "t", "f", "s", "user", NaN}}),
       R"([{"conversation_id":"c","platform":"p","title":"t","file_path":"f","snippet":"s",)"
       R"("role":"user","rank":null}])"},
      {search_hits_to_json({{"c", "p", "t", "f", "s", "user", -1.5}}),
       R"([{"conversation_id":"c","platform":"p","title":"t","file_path":"f","snippet":"s",)"
       R"("role":"user","rank":-1.5}])"},
      {file_entries_to_pretty_json({{"a.pdf", "/k/a.pdf", 10, false}}),
       "[\n  {\n    \"name\": \"a.pdf\",\n    \"path\": \"/k/a.pdf\",\n    \"size\": 10,\n"
       "    \"is_dir\": false\n  }\n]"},
      {file_entries_to_pretty_json({}), "[]"},
      {conversation_ingested_to_json({"c", "claude", "T", "/f.md", true, std::nullopt, 3,
                                      "2026-01-02T10:00:00Z", std::nullopt}),
       R"({"conversation_id":"c","platform":"claude","title":"T","file_path":"/f.md","skipped":true,)"
       R"("model":null,"message_count":3,"created_at":"2026-01-02T10:00:00Z","updated_at":null})"},
      {agent_tool_progress_to_json({"thinking", std::nullopt, std::nullopt, 1}),
       R"({"stage":"thinking","iteration":1})"},
      {agent_tool_progress_to_json({"tool_call", "search", nlohmann::json::parse(R"({"q":1})"), 2}),
       R"({"stage":"tool_call","tool_name":"search","tool_arguments":{"q":1},"iteration":2})"},
      {agent_progress_to_json(
           {"reasoning_delta", std::nullopt, 1, std::nullopt, "hm", std::nullopt}),
       R"({"stage":"reasoning_delta","iteration":1,"reasoning_delta":"hm"})"},
      {highlight_payload(nlohmann::json::parse(R"({"focus":"yes","node_ids":["a",1,"b"]})")).dump(),
       R"({"focus":false,"node_ids":["a","b"]})"},
      {highlight_payload(nlohmann::json::parse(R"({"focus":true,"node_ids":"a"})")).dump(),
       R"({"focus":true,"node_ids":[]})"},
      {cancellation_payload("so far", std::nullopt, 3, "r", {{"t", nullptr}}).dump(),
       R"({"content":"so far","conversation_id":null,"iteration":3,"reasoning":"r",)"
       R"("tool_calls":[{"arguments":null,"name":"t"}]})"},
      {index_progress_payload(1, "Indexing", 9).dump(),
       R"({"current":1,"title":"Indexing","total":9})"},
      {project_to_json({"p1", "Trip\nplan", "d", 2}, project_conv_links_to_json({})).dump(),
       R"({"conversation_count":2,"conversations":[],"description":"d","id":"p1","name":"Trip\nplan"})"},
      {project_conv_links_to_json({{"c1", "explore", -1}}).dump(),
       R"([{"conv_id":"c1","order":-1,"phase":"explore"}])"},
      {conversation_keywords_to_json({{"c", "t", "p", {{"rust", "title", 2, NaN}}, {"q"}}}),
       R"([{"conv_id":"c","title":"t","platform":"p","keywords":[{"term":"rust","source":"title",)"
       R"("count":2,"tfidf":null}],"user_prompts":["q"]}])"},
      {topics_to_json({{"web", "Web", "d", {}}}),
       R"([{"id":"web","name":"Web","description":"d","keywords":[]}])"},
      {topics_to_json({}), "[]"},
      {embedding_to_json_text({0.5, NaN, 1.0}), "[0.5,null,1.0]"},
      {embedding_to_json_text({}), "[]"},
      {texts_to_json_text({"a\"b"}), R"(["a\"b"])"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports all the differing cases; the printed
  // texts tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(Events, NameCheck) {
  // Besides ASCII letters and digits, names may hold "-", "_", "/" and ":". The last two entries
  // show that letters and digits of other scripts count too.
  for (const char* ok : {"agent-progress", "kg_index_progress", "a/b:c", "Ünïcode9", "٣"}) {
    EXPECT_TRUE(check_event_name(ok).has_value()) << ok;
  }
  // Each name has one kind of refused character among valid ones: a space, a dot, a tab and an
  // asterisk.
  for (const char* bad : {"agent progress", "agent.progress", "a\tb", "a*"}) {
    EXPECT_FALSE(check_event_name(bad).has_value()) << bad;
  }
}

TEST(StoredForms, TopicConversationNumbers) {
  // Topic "a" has numbers, topic "b" has none, and the numbers for "z" belong to no topic. The
  // result follows the topics, so "b" still gets an entry and "z" gets none.
  std::vector<Topic> topics = {{"a", "A", "", {}}, {"b", "B", "", {}}};
  auto paired = topic_conversation_numbers(topics, {{"a", {3, 1, 3}}, {"z", {0}}});
  // ASSERT rather than EXPECT, because the lines below index both entries and must not run on a
  // shorter result.
  ASSERT_EQ(paired.size(), 2u);
  // The numbers come back exactly as stored, neither sorted nor stripped of the repeated 3.
  EXPECT_EQ(std::get<2>(paired[0]), (std::vector<std::size_t>{3, 1, 3}));
  EXPECT_EQ(std::get<1>(paired[1]), "B");
  EXPECT_TRUE(std::get<2>(paired[1]).empty());
}

}  // namespace
}  // namespace nusk
