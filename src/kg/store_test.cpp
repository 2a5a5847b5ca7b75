// The store operations on both engines (a fresh database per test), with the edge cases that
// matter: counters, ordering, missing rows, replacement, and the views' nodes and edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "kg/database.hpp"
#include "kg/store.hpp"
#include "records/graph.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;

// mkdtemp creates the folder and writes its unique name over the X's in place, which is why it
// gets the string's own buffer.
fs::path fresh_folder() {
  std::string pattern = (fs::temp_directory_path() / "kg-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

// The test parameter is the engine's name. GoogleTest builds a new fixture for each test and
// parameter, so no test sees rows written by another.
class Store : public ::testing::TestWithParam<const char*> {
 protected:
  // Failures throw here because the fatal ASSERT macros cannot be used in a constructor.
  Store() : folder_(fresh_folder()) {
    auto opened = kg_open_engine(GetParam(), (folder_ / "kg.db").string());
    if (!opened) throw std::runtime_error(opened.error());
    db_.emplace(std::move(*opened));
  }
  ~Store() override {
    // The database has to go before its folder is deleted. Left to member destruction it would
    // still be open at this point, since members are destroyed after this body.
    db_.reset();
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, as an exception must not
    // leave a destructor.
    fs::remove_all(folder_, ec);
  }
  const KgDatabase& db() { return *db_; }

  // Each write counts the frequency up by one, so writing n times gives frequency n. The id
  // doubles as the name, and the embedding is left empty.
  void entity(const std::string& id, int frequency) {
    for (int i = 0; i < frequency; ++i) ASSERT_TRUE(kg_put_entity(db(), id, id, {}, "keyword"));
  }
  // Writes only the mention, not an entity row. Calling it again for the same entity and
  // conversation raises that row's count and replaces its title and platform.
  void mention(const std::string& entity, const std::string& conv, const std::string& platform,
               const std::string& title = "t.md") {
    ASSERT_TRUE(kg_put_mention(db(), entity, conv, title, "/v/" + conv, platform));
  }
  std::string cell(const std::string& script, drelm::Params params = {}) {
    auto rows = db().query(script, std::move(params));
    if (!rows || rows->rows.empty()) return "<none>";
    const auto& v = rows->rows.front().front();
    return v.is_str() ? std::string(v.get_str()) : std::to_string(kg_value_to_i64(v));
  }

  fs::path folder_;
  std::optional<KgDatabase> db_;
};

std::vector<std::string> ids(const std::vector<GraphNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

// Renders each edge as "relation source>target weight" in the view's order. Tests that do not care
// about the order sort the result themselves.
std::vector<std::string> edges(const GraphExport& view) {
  std::vector<std::string> out;
  for (const auto& e : view.edges) {
    out.push_back(e.relation + " " + e.source + ">" + e.target + " " + std::to_string(e.weight));
  }
  return out;
}

TEST_P(Store, EntitiesAndMentionsCountEveryWrite) {
  ASSERT_TRUE(kg_put_entity(db(), "soil", "one", {1.5}, "concept"));
  ASSERT_TRUE(kg_put_entity(db(), "soil", "two", {}, "keyword"));
  // The empty type must be stored as "concept" and not keep the "keyword" of the write before.
  ASSERT_TRUE(kg_put_entity(db(), "soil", "three", {}, ""));
  EXPECT_EQ(kg_entity_frequency(db(), "soil").value(), 3);
  EXPECT_EQ(kg_entity_frequency(db(), "none").value(), 0);
  EXPECT_EQ(cell("?[n, e, t] := *kg_entity['soil', n, _, e, t]"), "three");
  // The last two writes had no embedding, so the 1.5 of the first one is gone and not carried
  // over.
  EXPECT_EQ(cell("?[e] := *kg_entity['soil', _, _, e, _]"), "[]");
  EXPECT_EQ(cell("?[t] := *kg_entity['soil', _, _, _, t]"), "concept");

  mention("soil", "c1", "claude", "first.md");
  mention("soil", "c1", "gemini", "second.md");
  mention("soil", "c2", "claude");
  // Counts belong to the pair of entity and conversation: c1 was written twice and c2 once,
  // although the entity is the same.
  EXPECT_EQ(cell("?[c] := *kg_mention['soil', 'c1', c, _, _, _]"), "2");
  EXPECT_EQ(cell("?[p] := *kg_mention['soil', 'c1', _, _, _, p]"), "gemini");
  EXPECT_EQ(cell("?[c] := *kg_mention['soil', 'c2', c, _, _, _]"), "1");
}

TEST_P(Store, ConversationWriteCountsAsSingleWritesWould) {
  // Two keywords of one conversation with one id count twice; a second run adds up again.
  ConversationEntities conv{
      "id-1",
      "Title",
      "/v/claude/a.md",
      "claude",
      {{"hello_world", "hello world"}, {"garden", "garden"}, {"hello_world", "hello world"}}};
  for (int run = 1; run <= 2; ++run) {
    // The return value counts keyword writes, not distinct ids: three, with hello_world among them
    // twice.
    EXPECT_EQ(kg_put_conversation_entities(db(), conv).value(), 3u);
  }
  // Two writes in each of two runs make 4 for hello_world; garden has one in each run and so 2.
  EXPECT_EQ(kg_entity_frequency(db(), "hello_world").value(), 4);
  EXPECT_EQ(kg_entity_frequency(db(), "garden").value(), 2);
  EXPECT_EQ(cell("?[c] := *kg_mention['hello_world', 'id-1', c, _, _, _]"), "4");
  EXPECT_EQ(cell("?[f] := *kg_mention['garden', 'id-1', _, _, f, _]"), "/v/claude/a.md");
  EXPECT_EQ(cell("?[t] := *kg_entity['garden', _, _, _, t]"), "keyword");
  // A conversation without keywords is a success that counted nothing, not an error.
  EXPECT_EQ(kg_put_conversation_entities(db(), {"id-2", "", "", "", {}}).value(), 0u);
}

TEST_P(Store, StatsCountAndRankEntities) {
  auto empty = kg_stats(db()).value();
  EXPECT_EQ(
      kg_stats_to_json(empty),
      R"({"entity_count":0,"triple_count":0,"conversation_count":0,"project_count":0,"top_entities":[]})");
  // Frequencies 1 to 11 are all different, so the ranking does not depend on how ties fall. The
  // top ten run from e11 down to e2, and e1 is cut.
  for (int i = 1; i <= 11; ++i) entity("e" + std::to_string(i), i);
  // Five entities mentioned in the same conversation must count as one conversation.
  for (int i = 1; i <= 5; ++i) mention("e" + std::to_string(i), "conv", "claude");
  ASSERT_TRUE(kg_put_project(db(), "p", "P", "", {}));
  auto stats = kg_stats(db()).value();
  EXPECT_EQ(stats.entity_count, 11);
  EXPECT_EQ(stats.conversation_count, 1);
  EXPECT_EQ(stats.project_count, 1);
  ASSERT_EQ(stats.top_entities.size(), 10u);
  EXPECT_EQ(stats.top_entities.front(), (std::pair<std::string, std::int64_t>{"e11", 11}));
  EXPECT_EQ(stats.top_entities.back(), (std::pair<std::string, std::int64_t>{"e2", 2}));
}

TEST_P(Store, SummariesAndDigestReadBackExactly) {
  EXPECT_FALSE(kg_get_latest_digest(db()).value());
  ASSERT_TRUE(kg_put_latest_digest(db(), "first", "t1", "h1"));
  // Holds what a quoted script literal would have to escape. kg_escape_string would turn the \r\n
  // into one space, so these texts have to reach the database some other way to read back
  // unchanged.
  const std::string content = "line one\r\nline \"two\" \\ three\n";
  ASSERT_TRUE(kg_put_latest_digest(db(), content, "t2", "h2"));
  auto digest = kg_get_latest_digest(db()).value();
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->content, content);  // line breaks, quotes and backslashes kept
  EXPECT_EQ(digest->conv_hash, "h2");

  EXPECT_FALSE(kg_get_summary(db(), "c1").value());
  // A conversation without a summary answers with an empty list, not an error.
  EXPECT_TRUE(kg_get_key_topics(db(), "c1").value().empty());
  ASSERT_TRUE(kg_put_summary(db(), "c1", "S", "hint", "exploration", {}, {}, {}));
  // Empty lists are stored as the JSON text "[]", not as an empty string. Only the first column,
  // the decisions, is compared.
  EXPECT_EQ(cell("?[d, t, e] := *kg_summary['c1', _, _, _, d, t, e]"), "[]");
  // Replaces the whole row, so the hint of the first write is overwritten with an empty one and
  // the list below still has one entry.
  ASSERT_TRUE(kg_put_summary(db(), "c1", "S2", "", "building", {"d1"}, {"alpha", "beta"}, {0.5}));
  auto head = kg_get_summary(db(), "c1").value();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->summary, "S2");
  EXPECT_EQ(head->phase, "building");
  EXPECT_EQ(kg_get_key_topics(db(), "c1").value(), (std::vector<std::string>{"alpha", "beta"}));
  auto listed = kg_list_summaries(db()).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].key_decisions, R"(["d1"])");
  EXPECT_EQ(listed[0].key_topics, R"(["alpha","beta"])");
  // A stored list that is not an array of texts reads as empty.
  ASSERT_TRUE(db().mutate(
      "?[conv_id, summary, project_hint, phase, key_decisions, key_topics, embedding] <- "
      "[['c2', '', '', '', '', '[1]', '[]']] :put kg_summary { conv_id => summary, project_hint, "
      "phase, key_decisions, key_topics, embedding }"));
  // The row was put in by a raw script because kg_put_summary takes lists of strings and so could
  // not store the number in "[1]".
  EXPECT_TRUE(kg_get_key_topics(db(), "c2").value().empty());
}

TEST_P(Store, ProjectsLinksAndLookups) {
  ASSERT_TRUE(kg_put_project(db(), "p1", "Old", "d", {}));
  // Writing an existing id replaces the project; the list below must show two projects, with the
  // new name.
  ASSERT_TRUE(kg_put_project(db(), "p1", "New", "d", {}));
  ASSERT_TRUE(kg_put_project(db(), "p2", "Two", "", {}));
  // The hints 2, 0 and 1 for a, b and c make the expected order b, c, a, which differs from both
  // the order of writing and that of the ids.
  ASSERT_TRUE(kg_link_project_conversation(db(), "p1", "a", "exploration", 2));
  ASSERT_TRUE(kg_link_project_conversation(db(), "p1", "b", "general", 0));
  ASSERT_TRUE(kg_link_project_conversation(db(), "p1", "c", "general", 1));
  // The same project and conversation again replaces the phase and adds no link, so p1 ends with
  // three links and not four.
  ASSERT_TRUE(kg_link_project_conversation(db(), "p1", "c", "building", 1));
  ASSERT_TRUE(kg_link_project_conversation(db(), "p2", "a", "general", 0));
  // Links are written without checking that the project exists; kg_conversation_projects leaves
  // this one out when it looks up b.
  ASSERT_TRUE(kg_link_project_conversation(db(), "gone", "b", "general", 0));

  auto projects = kg_list_projects(db()).value();
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].name, "New");
  EXPECT_EQ(projects[0].conversation_count, 3);
  auto links = kg_list_project_conversations(db(), "p1").value();
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].conv_id, "b");
  EXPECT_EQ(links[1].conv_id, "c");
  EXPECT_EQ(links[1].phase, "building");
  EXPECT_EQ(links[2].conv_id, "a");

  EXPECT_TRUE(kg_conversation_projects(db(), {}).value().empty());
  auto by_conv = kg_conversation_projects(db(), {"a", "b", "z"}).value();
  EXPECT_EQ(by_conv.size(), 2u);  // "z" has no link; "b"'s link to "gone" is ignored
  EXPECT_EQ(by_conv.at("b").first, "p1");

  ASSERT_TRUE(kg_unlink_project_conversation(db(), "p1", "b"));
  ASSERT_TRUE(kg_delete_project(db(), "p1"));
  // Deleting an id that was never stored succeeds, so callers need no check beforehand.
  ASSERT_TRUE(kg_delete_project(db(), "never"));
  projects = kg_list_projects(db()).value();
  ASSERT_EQ(projects.size(), 1u);
  // Conversation a was linked to both projects; deleting p1 removes only p1's link and leaves p2's
  // in place.
  EXPECT_EQ(projects[0].conversation_count, 1);
  EXPECT_TRUE(kg_list_project_conversations(db(), "p1").value().empty());
}

TEST_P(Store, GraphViewSeedsByFrequencyAndJoinsWhatIsShown) {
  EXPECT_TRUE(kg_get_graph(db(), 200).value().nodes.empty());
  // With a limit of 3, top comes first and two of the three entities tied at 5 fill the rest. The
  // expected view needs b and c to come ahead of d, so that w, mentioned only by d, stays out.
  entity("top", 9);
  entity("b", 5);
  entity("c", 5);
  entity("d", 5);
  // x and y share three seeds and so get an edge of weight 3.
  for (const char* e : {"top", "b", "c"}) {
    mention(e, "x", "claude", "2024-05-01_my-chat.md");
    mention(e, "y", "kimi");
  }
  // z shares only one seed with x and with y, below the two an edge needs here. Its empty platform
  // gives it neither a provider node nor a "hosts" edge.
  mention("top", "z", "");
  mention("d", "w", "chatgpt");  // the fourth seed is cut by a limit of 3
  ASSERT_TRUE(kg_put_summary(db(), "x", "", "", "exploration", {}, {}, {}));
  ASSERT_TRUE(kg_put_project(db(), "p", "Proj", "", {}));
  ASSERT_TRUE(kg_link_project_conversation(db(), "p", "y", "general", 0));
  // No project "missing" exists: the view still carries the "contains" edge but has no node for
  // it.
  ASSERT_TRUE(kg_link_project_conversation(db(), "missing", "x", "general", 0));
  ASSERT_TRUE(kg_replace_topics(db(), {{"t", "Topic", "about", {}}}));
  ASSERT_TRUE(kg_put_topic_links(db(), {{"t", "Topic", {0, 1}}},
                                 {{"x", "", "", {}, {}}, {"y", "", "", {}, {}}}));

  auto view = kg_get_graph(db(), 3).value();
  // Nodes come in groups: conversations, then providers, projects and topics.
  EXPECT_EQ(ids(view.nodes), (std::vector<std::string>{"x", "y", "z", "provider:claude",
                                                       "provider:kimi", "p", "topic:t"}));
  EXPECT_EQ(edges(view), (std::vector<std::string>{
                             "shared_keywords x>y 3", "hosts provider:claude>x 1",
                             "hosts provider:kimi>y 1", "contains missing>x 1", "contains p>y 1",
                             "belongs_to topic:t>x 2", "belongs_to topic:t>y 2"}));
  // Derived from the file name "2024-05-01_my-chat.md": date and extension dropped, the hyphen
  // turned into a space and the first letter raised.
  EXPECT_EQ(view.nodes[0].name, "My chat");
  EXPECT_EQ(view.nodes[0].phase, "exploration");
  EXPECT_EQ(view.nodes[2].platform, "");
  EXPECT_EQ(view.nodes[4].name, "Kimi");
  EXPECT_EQ(view.nodes[6].description, "about");
  // A limit of 0 means no seeds and so an empty view, not an unlimited one.
  EXPECT_TRUE(kg_get_graph(db(), 0).value().nodes.empty());
}

TEST_P(Store, SearchScoresTermsInEntityIds) {
  entity("garden_soil", 1);
  entity("soil", 1);
  // The capital tells whether matching respects case: the term "garden" must not find this entity.
  entity("Garden", 1);
  mention("garden_soil", "both", "claude");
  mention("soil", "soil-only", "claude");
  mention("Garden", "upper", "claude");
  struct Case {
    std::vector<std::string> terms;
    double min_similarity;
    std::uint64_t limit;
    std::vector<std::string> conversations;
  };
  // At 2 per term, garden_soil scores 4 for "garden" and "soil" while soil scores 2, so a limit of
  // 1 keeps only garden_soil and its conversation. These hits are admitted by their terms although
  // no query vector is given. In the last case no term matches, but a least similarity of 0.0 lets
  // every entity in.
  const std::vector<Case> cases = {
      {{"garden", "soil"}, 0.7, 20, {"both", "soil-only"}},
      {{"garden", "soil"}, 0.7, 1, {"both"}},
      {{"soil", "soil"}, 0.7, 20, {"both", "soil-only"}},
      {{}, 0.7, 20, {}},
      {{"nothing"}, 0.0, 20, {"both", "soil-only", "upper"}},  // every entity admitted
  };
  for (const auto& c : cases) {
    auto view = kg_search(db(), c.terms, {}, c.min_similarity, c.limit).value();
    std::vector<std::string> convs;
    for (const auto& n : view.nodes) {
      // The view also holds provider nodes, which are not part of the expected lists.
      if (n.node_type == "conversation") convs.push_back(n.id);
    }
    std::ranges::sort(convs);
    EXPECT_EQ(convs, c.conversations) << c.terms.size() << " terms, limit " << c.limit;
  }
  // A query vector of another length than the embedding gives no similarity.
  ASSERT_TRUE(kg_put_entity(db(), "vec", "vec", {1.0, 0.0}, ""));
  mention("vec", "v", "claude");
  // With no terms, only similarity can admit an entity. The query equals the stored vector and
  // passes 0.9, while the entities written without an embedding stay out.
  EXPECT_EQ(ids(kg_search(db(), {}, {1.0, 0.0}, 0.9, 20).value().nodes),
            (std::vector<std::string>{"v", "provider:claude"}));
  EXPECT_TRUE(kg_search(db(), {}, {1.0}, 0.9, 20).value().nodes.empty());
}

TEST_P(Store, NeighborsByKindOfNode) {
  // No entity rows are written in this test: the neighbours are found from mentions and topic
  // links alone.
  for (const char* e : {"e1", "e2", "e3"}) {
    mention(e, "a", "claude");
    mention(e, "b", "claude");
  }
  mention("e1", "c", "");
  ASSERT_TRUE(kg_replace_topics(db(), {{"t", "T", "", {}}, {"empty", "E", "", {}}}));
  // Positions index the conversation list that follows: 0 is b and 1 is "no-mentions". The latter
  // has a link but no mention, and the view of topic:t leaves it out.
  ASSERT_TRUE(kg_put_topic_links(db(), {{"t", "T", {0, 1}}},
                                 {{"b", "", "", {}, {}}, {"no-mentions", "", "", {}, {}}}));
  struct Case {
    std::string node;
    std::vector<std::string> edges;
  };
  // Unlike the seeded view, a single shared entity is enough for an edge here: a and c share only
  // e1. Asking for c still gives a>c and b>c, so the source is the lower id and not the node asked
  // for. "provider:" selects the conversations with an empty platform, while "provider" without
  // the colon and the entity id "e1" are looked up as conversation ids and match nothing.
  const std::vector<Case> cases = {
      {"provider:claude", {"hosts provider:claude>a 1", "hosts provider:claude>b 1"}},
      {"provider:", {"hosts provider:>c 1"}},
      {"topic:t", {"belongs_to topic:t>b 2"}},
      {"topic:empty", {}},
      {"a", {"shared_keywords a>b 3", "shared_keywords a>c 1"}},
      {"c", {"shared_keywords a>c 1", "shared_keywords b>c 1"}},
      {"provider", {}},
      {"e1", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto view = kg_get_neighbors(db(), c.node).value();
    auto got = edges(view);
    std::ranges::sort(got);
    EXPECT_EQ(got, c.edges) << c.node;
    // One node per edge: the edges of each case lead to different conversations, so an extra node
    // for the id asked for would make the count one too high.
    EXPECT_EQ(view.nodes.size(), c.edges.size()) << c.node;
  }
}

TEST_P(Store, TopicsReplaceListAndLink) {
  EXPECT_FALSE(kg_has_topics(db()).value());
  const std::vector<ConversationKeywords> convs = {{"c1", "", "", {}, {}}, {"c2", "", "", {}, {}}};
  // The list has two conversations, so positions 2 and 9 are skipped. The repeated 1, and the
  // second assignment of topic a to position 0, write links that already exist and add nothing.
  ASSERT_TRUE(kg_replace_topics_with_links(
      db(), {{"a", "Alpha", "d", {"kw"}}, {"b", "Beta", "", {}}},
      {{"a", "Alpha", {0, 1, 1, 2, 9}}, {"b", "Beta", {1}}, {"a", "Alpha", {0}}}, convs));
  EXPECT_TRUE(kg_has_topics(db()).value());
  auto topics = kg_list_topics(db()).value();
  ASSERT_EQ(topics.size(), 2u);
  // The keyword "kw" was passed in, but listing gives every topic an empty keyword list.
  EXPECT_TRUE(topics[0].keywords.empty());
  EXPECT_EQ(kg_classified_conversation_ids(db()).value(), (std::set<std::string>{"c1", "c2"}));
  auto a = kg_topic_conversations(db(), "a").value();
  // The engine decides the order of the ids, so they are sorted before comparing.
  std::ranges::sort(a);
  EXPECT_EQ(a, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(kg_topic_conversations(db(), "none").value().empty());
  auto names = kg_conversation_topics(db(), {"c2", "c9"}).value();
  // c9 has no topic and is absent from the map, not present with an empty list; a caller has to
  // look it up with find or contains.
  ASSERT_EQ(names.size(), 1u);
  auto c2 = names.at("c2");
  std::ranges::sort(c2);
  EXPECT_EQ(c2, (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_TRUE(kg_conversation_topics(db(), {}).value().empty());

  // Replacing with ids seen before leaves only the new rows; an empty set removes everything.
  ASSERT_TRUE(kg_replace_topics(db(), {{"a", "First", "", {}}, {"a", "Second", "", {}}}));
  topics = kg_list_topics(db()).value();
  ASSERT_EQ(topics.size(), 1u);
  // Of two topics with the same id in one call, the later one wins.
  EXPECT_EQ(topics[0].name, "Second");
  // Replacing the topics also drops their links, even though the id "a" is stored again. Callers
  // that want to keep links have to write them anew.
  EXPECT_TRUE(kg_classified_conversation_ids(db()).value().empty());
  ASSERT_TRUE(kg_replace_topics(db(), {}));
  EXPECT_FALSE(kg_has_topics(db()).value());

  // A read that fails (here: the relation is gone) answers "no topics", not its error.
  ASSERT_TRUE(kg_replace_topics(db(), {{"a", "Alpha", "", {}}}));
  ASSERT_TRUE(db().mutate("::remove kg_topic"));
  auto has = kg_has_topics(db());
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
}

TEST_P(Store, TopicGraph) {
  EXPECT_TRUE(kg_topic_graph(db()).value().nodes.empty());
  mention("e", "x", "claude");
  mention("e", "y", "grok");
  ASSERT_TRUE(kg_put_summary(db(), "x", "", "", "exploration", {}, {}, {}));
  ASSERT_TRUE(kg_put_summary(db(), "y", "", "", "", {}, {}, {}));
  // "ghost" gets a topic link but no mention, to show what the view does with a conversation it
  // knows only by its link.
  const std::vector<ConversationKeywords> convs = {
      {"x", "", "", {}, {}}, {"y", "", "", {}, {}}, {"ghost", "", "", {}, {}}};
  ASSERT_TRUE(kg_replace_topics_with_links(db(), {{"t1", "One", "", {}}, {"t2", "Two", "d", {}}},
                                           {{"t1", "", {0, 1, 2}}, {"t2", "", {0, 1}}}, convs));
  auto view = kg_topic_graph(db()).value();
  // Each topic is followed by those of its conversations not listed yet, so x and y appear once,
  // under t1, although t2 has them too. ghost has no node, but edges still name it.
  EXPECT_EQ(ids(view.nodes), (std::vector<std::string>{"topic:t1", "x", "y", "topic:t2"}));
  auto got = edges(view);
  std::ranges::sort(got);
  // In this view "shared_keywords" counts shared topics: x and y have t1 and t2 in common (2),
  // ghost shares only t1 with each of them (1). The lower id is the source, hence ghost>x.
  EXPECT_EQ(got, (std::vector<std::string>{"belongs_to topic:t1>ghost 1", "belongs_to topic:t1>x 1",
                                           "belongs_to topic:t1>y 1", "belongs_to topic:t2>x 1",
                                           "belongs_to topic:t2>y 1", "shared_keywords ghost>x 1",
                                           "shared_keywords ghost>y 1", "shared_keywords x>y 2"}));
  EXPECT_EQ(view.nodes[1].phase, "exploration");
  // y has a summary whose phase is the empty string, which reads as no phase at all.
  EXPECT_FALSE(view.nodes[2].phase);
  EXPECT_EQ(view.nodes[3].description, "d");
}

TEST_P(Store, EmptyingKeepsWhatIndexingDoesNotRebuild) {
  entity("e", 1);
  mention("e", "c", "claude");
  ASSERT_TRUE(kg_replace_topics_with_links(db(), {{"t", "T", "", {}}}, {{"t", "", {0}}},
                                           {{"c", "", "", {}, {}}}));
  ASSERT_TRUE(kg_put_project(db(), "p", "P", "", {}));
  ASSERT_TRUE(kg_link_project_conversation(db(), "p", "c", "general", 0));
  ASSERT_TRUE(kg_put_summary(db(), "c", "S", "", "", {}, {}, {}));
  ASSERT_TRUE(kg_put_latest_digest(db(), "D", "", ""));
  // Empties only entities and mentions. Everything else written above has to survive, since
  // topics, projects, summaries and the digest are not rebuilt by indexing.
  ASSERT_TRUE(kg_clear_index(db()));
  auto stats = kg_stats(db()).value();
  EXPECT_EQ(stats.entity_count, 0);
  // The count of conversations comes from the mentions, so it falls to 0 while c is still
  // classified under its topic.
  EXPECT_EQ(stats.conversation_count, 0);
  EXPECT_TRUE(kg_has_topics(db()).value());
  EXPECT_EQ(kg_classified_conversation_ids(db()).value(), std::set<std::string>{"c"});
  EXPECT_EQ(stats.project_count, 1);
  EXPECT_EQ(kg_list_project_conversations(db(), "p").value().size(), 1u);
  EXPECT_EQ(kg_list_summaries(db()).value().size(), 1u);
  EXPECT_TRUE(kg_get_latest_digest(db()).value());
  // Removes the rest as well. The reads after it must still succeed, so the database stays usable
  // and just holds no rows.
  ASSERT_TRUE(kg_delete_all(db()));
  EXPECT_EQ(kg_stats(db()).value().project_count, 0);
  EXPECT_FALSE(kg_get_latest_digest(db()).value());
}

// Runs each TEST_P above once per engine. The strings go unchanged to kg_open_engine, so an engine
// added here is put through the whole suite.
INSTANTIATE_TEST_SUITE_P(Engines, Store, ::testing::Values("mem", "rocksdb"));

TEST(KgValues, ReadersEscapeAndTitles) {
  // Fractions are cut toward zero and not rounded down: -2.9 gives -2, not -3.
  EXPECT_EQ(kg_value_to_i64(drelm::DataValue::from_float(2.9)), 2);
  EXPECT_EQ(kg_value_to_i64(drelm::DataValue::from_float(-2.9)), -2);
  EXPECT_EQ(kg_value_to_i64(drelm::DataValue::from_float(std::nan(""))), 0);
  // Infinity gives 0 just as NaN does, whereas a finite value too large for the type is held at
  // its maximum.
  EXPECT_EQ(kg_value_to_i64(drelm::DataValue::from_float(-INFINITY)), 0);
  EXPECT_EQ(kg_value_to_i64(drelm::DataValue::from_float(1e300)),
            std::numeric_limits<std::int64_t>::max());
  // Text is not parsed as a number, and in the other direction a number does not read as text: the
  // wrong kind gives 0 or "".
  EXPECT_EQ(kg_value_to_i64(drelm::DataValue::str("12")), 0);
  EXPECT_EQ(kg_value_to_string(drelm::DataValue::from_int(3)), "");
  // Quotes and backslashes get a backslash in front, and the pair \r\n becomes one space, not two.
  EXPECT_EQ(kg_escape_string("a\"b\\c\r\nd"), "a\\\"b\\\\c d");
  // A leading date is dropped with or without a separator after it, but kept, with spaces for
  // hyphens, when nothing follows it. A name without ".md" is returned as it is, not even
  // capitalised. Raising the first letter follows Unicode and may lengthen the text: ß becomes SS.
  const std::vector<std::pair<std::string, std::string>> titles = {
      {"2024-05-01_my-chat_notes.md", "My chat notes"},
      {"2024-05-01.md", "2024 05 01"},
      {"2024-05-01Xabc.md", "Xabc"},
      {"notes.txt", "notes.txt"},
      {".md", ""},
      {"ßtraße.md", "SStraße"},
      {"élan-vital.md", "Élan vital"},
  };
  for (const auto& [name, title] : titles) EXPECT_EQ(title_from_file_name(name), title) << name;
}

}  // namespace
}  // namespace nusk
