/*
 * Checks the title key, the grouping of cards and the graph writes. The first two are pure
 * functions fed from tables and from cards built by a helper. The Projects fixture supplies a fake
 * graph, whose maps the tests read and fill directly and whose failures they inject, and a
 * database for the path from stored rows to suggestions.
 */
#include "digest/projects.hpp"

#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "digest/testing.hpp"

namespace nusk::digest {
namespace {

// The keys are odd on purpose: articles are replaced inside words too. "seethe now" loses "the "
// and becomes "see now", while "the" alone stays because no blank follows it.
TEST(NormalizeTitleKey, ArticlesPunctuationAndSpaces) {
  const std::pair<const char*, const char*> cases[] = {
      {"The Data Pipeline", "dat pipeline"},  // "a " is also taken from inside a word
      {"data pipeline!", "dat pipeline"},
      {"An API", "api"},
      {"api", "api"},
      {"Front-end", "frontend"},
      {"frontend", "frontend"},
      {"seethe now", "see now"},
      {"vegan food", "veg food"},
      {"the", "the"},
      {"  Alpha \t  Beta  ", "alph bet"},
      {"!!!", ""},
      {"\u00c9COLE d'\u00e9t\u00e9", "\u00e9cole d\u00e9t\u00e9"},
      {"Caf\u00e9 \u00b2 \u2167", "caf\u00e9 \u00b2 \u2177"},  // numbers of every kind stay
  };
  for (const auto& [hint, key] : cases) EXPECT_EQ(normalize_title_key(hint), key) << hint;
}

// Builds a card with just the fields that grouping reads; the title derives from the id so that a
// test can tell which card it came from.
DigestItem card(const std::string& id, std::optional<std::string> hint,
                std::optional<std::string> summary = std::nullopt,
                std::optional<std::string> project = std::nullopt) {
  DigestItem c;
  c.conversation_id = id;
  c.title = "Title " + id;
  c.project_hint = std::move(hint);
  c.summary = std::move(summary);
  c.project_id = std::move(project);
  return c;
}

// Expects groups of four, three and two cards. Cards g to k fall out: one has a project, three
// have no usable hint, and "Solo" stands alone.
TEST(SuggestProjects, GroupsOfTwoOrMoreByTheirKey) {
  const std::vector<DigestItem> cards = {
      card("a", "The Data Pipeline", std::nullopt),
      card("b", "data pipeline!", "S2"),
      card("c", "  Alpha  "),
      card("d", "dat pipeline", "S3"),
      card("e", "DATA PIPELINE", "S4"),
      card("f", "alpha"),
      card("g", "Alpha", std::nullopt, "p1"),  // already in a project
      card("h", "!!!"),
      card("i", "   "),
      card("j", std::nullopt),
      card("k", "Solo"),
      card("l", "ALPHA"),
      card("m", "beta", ""),
      card("n", "Beta", "B2"),
  };
  const auto suggestions = suggest_projects(cards);
  ASSERT_EQ(suggestions.size(), 3u);
  // The name is the first card's hint as written, not the key "dat pipeline" that joined the
  // group.
  EXPECT_EQ(suggestions[0].suggested_name, "The Data Pipeline");
  // Card a has no summary, so the first two found are those of b and d; that of e is left out.
  EXPECT_EQ(suggestions[0].suggested_description, "S2 S3");
  EXPECT_EQ(suggestions[0].conversation_ids, (std::vector<std::string>{"a", "b", "d", "e"}));
  EXPECT_EQ(suggestions[0].conversation_titles.back(), "Title e");
  EXPECT_EQ(suggestions[1].suggested_name, "Alpha");
  // None of the three has a summary, so the description falls back to the count.
  EXPECT_EQ(suggestions[1].suggested_description, "3 related conversations");
  EXPECT_EQ(suggestions[1].conversation_ids, (std::vector<std::string>{"c", "f", "l"}));
  // The empty summary of m takes one of the two places, leaving just the joining blank before
  // "B2".
  EXPECT_EQ(suggestions[2].suggested_description, " B2");  // an empty summary counts
  EXPECT_TRUE(suggest_projects({card("x", "Solo")}).empty());
}

class Projects : public testing::DigestFixture {};

TEST_F(Projects, CreatedWithTheirLinksAndLinkedLater) {
  auto& g = *graph_.graph;
  auto id = create_project_with_conversations(graph_, "Lamps", "", {"c1", "c2", "c1"});
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(is_uuid_text(*id));
  // Index 14 is the version digit of a UUID's text form, 4 for a random one.
  EXPECT_EQ((*id)[14], '4');
  EXPECT_EQ(g.projects_.at(*id).name, "Lamps");
  // Three ids but two links: the repeated "c1" lands on the same project and conversation pair.
  EXPECT_EQ(g.links_.size(), 2u);
  EXPECT_EQ(g.links_.at({*id, "c1"}).phase, "exploration");
  auto second = create_project_with_conversations(graph_, "Lamps", "", {"c1"});
  EXPECT_NE(*second, *id);

  // Put in behind the function's back, so that the next call has a differing phase and order to
  // overwrite.
  g.links_[{*id, "c2"}] = {"review", 4};
  ASSERT_TRUE(link_conversation_to_project(graph_, *id, "c2"));
  ASSERT_TRUE(link_conversation_to_project(graph_, "no-such-project", "c9"));
  EXPECT_EQ(g.links_.at({*id, "c2"}).phase, "exploration");
  EXPECT_EQ(g.links_.at({*id, "c2"}).order, 0);
  EXPECT_EQ(g.links_.count({"no-such-project", "c9"}), 1u);

  // A failing link stops there; what was written stays.
  g.fail = {"link_project_conversation"};
  EXPECT_EQ(create_project_with_conversations(graph_, "Half", "", {"c1"}).error(),
            "DrelmDB mutation error: injected");
  // The two named "Lamps" and "Half", whose project was written before its link failed.
  EXPECT_EQ(g.projects_.size(), 3u);
  // Without a graph both writers must fail even when there is nothing to link.
  graph_.graph = nullptr;
  EXPECT_EQ(create_project_with_conversations(graph_, "x", "", {}).error(), "KG not initialized");
  EXPECT_EQ(link_conversation_to_project(graph_, "p", "c").error(), "KG not initialized");
}

TEST_F(Projects, SuggestionsComeFromTheCompletedCards) {
  for (const char* id : {"a", "b", "c"}) {
    add_conversation(id, "-1 hours");
    // The rows carry no hint or summary; those must come from the graph entries below.
    run_sql(
        std::string("INSERT INTO digest_items (conversation_id, status, is_unresolved) VALUES ('") +
        id + "', 'active', 1)");
  }
  auto& g = *graph_.graph;
  g.summaries_["a"] = {"Sa", "Lamp Room", "design", {}, {}, {}, {}};
  g.summaries_["b"] = {"Sb", "the lamp room", "design", {}, {}, {}, {}};
  g.summaries_["c"] = {"Sc", "Lamp room", "design", {}, {}, {}, {}};
  g.projects_["p"] = {"Existing", ""};
  // Takes c out of the group although its hint has the same key, "lamp room", as those of a and b.
  g.links_[{"p", "c"}] = {"design", 0};
  auto suggestions = get_suggested_projects(db_, graph_);
  ASSERT_TRUE(suggestions) << suggestions.error();
  ASSERT_EQ(suggestions->size(), 1u);
  EXPECT_EQ((*suggestions)[0].conversation_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*suggestions)[0].suggested_description, "Sa Sb");
  graph_.graph = nullptr;
  EXPECT_EQ(get_suggested_projects(db_, graph_).error(), "KG not initialized");
}

}  // namespace
}  // namespace nusk::digest
