/*
 * Checks the digest's request texts by comparing them with literal strings, so a change of
 * wording, blank or line break in a covered part shows up as a failure. The first tests cover the
 * two whole prompts and the frame that joins the three sections. The fixture tests then fill one
 * shared set of inputs, dated 2026-03-10, and call the section builders on it directly. Rows feed
 * the recent activity, while projects, linked times and summaries, joined by conversation id, feed
 * the project sections.
 */
#include "digest/prompts.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"
#include "records/conversation.hpp"

namespace nusk::digest {
namespace {

TEST(SummaryPrompt, ShowsTheTitleAndTheFirstTwelveThousandCharacters) {
  std::string file;
  // The file holds 30,000 characters in 75,000 bytes. The limit counts characters, so 6,000 pairs
  // (30,000 bytes) are shown; a cut at 12,000 bytes would leave only 4,800 characters.
  for (int i = 0; i < 15'000; ++i) file += "a\U0001F600";  // two characters, five bytes
  const std::string prompt = summary_prompt("My title", file);
  EXPECT_TRUE(prompt.starts_with(
      "You are analyzing an archived AI conversation. Output a single JSON object with these "
      "fields and NOTHING else (no prose, no markdown fences):\n\n{\n  \"summary\": "));
  const std::string marker = "\n\nConversation title: My title\n\nConversation content:\n";
  const auto at = prompt.find(marker);
  // Must stop the test here: adding the marker's size to npos wraps round to a small offset, and
  // the substr below would silently take the wrong text.
  ASSERT_NE(at, std::string::npos);
  const std::string shown = prompt.substr(at + marker.size());
  // The file text is the last thing in the prompt, so the count covers everything after the
  // marker. Together with the prefix check below it fixes both the length and the content of the
  // cut.
  EXPECT_EQ(utf8_length(shown), SUMMARY_FILE_CHARS);
  EXPECT_TRUE(file.starts_with(shown));
}

TEST(DigestPrompt, PutsActiveProjectsThenRecentActivityThenStale) {
  // The inputs hold only a pointer to this vector, so it has to outlive the call that builds the
  // prompt.
  const std::vector<ConversationRow> none;
  DigestInputs inputs;
  inputs.today = "2026-03-10";
  inputs.conversations = &none;
  const std::string prompt = build_digest_prompt(inputs);
  // The recent header directly after the active one proves that an empty project list adds no
  // entry lines, only the blank line between sections.
  const auto active = prompt.find("\n\n## Active Projects (0)\n\n## Recent Activity");
  const auto stale = prompt.find("\n\n## Stale Projects");
  ASSERT_NE(active, std::string::npos) << prompt;
  EXPECT_GT(stale, active);
}

TEST(DigestPromptHead, FramesTheSectionsInOrder) {
  const std::string prompt = digest_prompt_head("2026-03-10", "ACTIVE", "RECENT", "STALE");
  EXPECT_TRUE(prompt.starts_with(
      "You are analyzing a user's AI conversation vault to produce a concise, actionable "
      "digest.\n\nToday's date: 2026-03-10\n\nACTIVE\n\nRECENT\n\nSTALE\n\nGenerate a digest "
      "using **exactly** these markdown sections. Each section starts with `## `.\n\n## What "
      "you've been working on\n"));
  EXPECT_NE(prompt.find("If nothing is stale, write: \"All projects have recent activity \u2014 "
                        "nice work!\"\n"),
            std::string::npos);
  EXPECT_TRUE(
      prompt.ends_with("- Never invent information not present in the data above\n- Be "
                       "conversational but concise"));
}

// Inputs dated against 2026-03-10.
class DigestSections : public ::testing::Test {
 protected:
  DigestSections() {
    inputs.today = "2026-03-10";
    // The address is that of the vector, not of its elements, so rows may be added or cleared
    // later without setting the pointer again.
    inputs.conversations = &rows;
  }
  // Rows keep the order of the calls; nothing here sorts them, so a test has to add them in the
  // order it wants the section to see.
  void row(const std::string& id, std::optional<std::string> created,
           std::optional<std::string> updated, const std::string& platform = "claude") {
    ConversationRow r;
    r.conversation_id = id;
    r.title = "T " + id;
    r.platform = platform;
    r.created_at = std::move(created);
    r.updated_at = std::move(updated);
    rows.push_back(std::move(r));
  }
  // The conversation count is taken from the number of links. The returned reference points into
  // the vector, and the next call may invalidate it.
  ProjectSnapshot& project(const std::string& name, std::vector<ProjectLinkInfo> links) {
    inputs.projects.push_back(
        {name, "about " + name, static_cast<std::int64_t>(links.size()), links});
    return inputs.projects.back();
  }
  std::vector<ConversationRow> rows;
  DigestInputs inputs;
};

TEST_F(DigestSections, WithoutProjects) {
  EXPECT_EQ(active_projects_section(inputs), "## Active Projects (0)");
  EXPECT_EQ(stale_projects_section(inputs),
            "## Stale Projects (no activity in 7+ days)\nNone \u2014 all projects have recent "
            "activity.");
  EXPECT_EQ(recent_activity_section(inputs),
            "## Recent Activity (last 7 days)\n- 0 new conversations\n- Platforms: ");
}

// The expected text shows which time, order and limit apply to a project's entry. A project
// without links still gets a full entry, with "unknown" and "none" as fillers and no summaries
// block.
TEST_F(DigestSections, ProjectEntries) {
  project("Empty", {});
  // Only neighbouring repeats of a phase collapse: ideation, ideation, design, ideation becomes
  // three steps, and the return to ideation stays visible.
  project("Phases", {{"c1", "ideation"}, {"c2", "ideation"}, {"c3", "design"}, {"c4", "ideation"}});
  // The updated time wins over the created one, so the project starts on 2026-02-03, not
  // 2026-02-01.
  inputs.linked["c1"] = {"2026-02-01T00:00:00Z", "2026-02-03T10:00:00Z"};
  // Without an updated time the created one counts: 2026-03-01 is the latest activity, 9 days
  // before today. The links c2 and c4 have no times and are passed over for the dates.
  inputs.linked["c3"] = {"2026-03-01T00:00:00Z", std::nullopt};
  // Decisions are joined in link order with repeats kept (search, api, api, db), whereas topics
  // are listed once each, as api, db, search.
  inputs.summaries["c1"] = {"one", "ideation", R"(["search","api"])", R"(["search","api"])"};
  inputs.summaries["c2"] = {"two", "ideation", R"(["api","db"])", R"(["api","db"])"};
  // Text that is not a JSON array adds no topics and does not spoil the rest of the entry.
  inputs.summaries["c3"] = {"three", "design", "[]", "not a list"};
  // A fourth summary, to show that only the first three in link order are listed.
  inputs.summaries["c4"] = {"four", "ideation", "[]", "[]"};
  EXPECT_EQ(active_projects_section(inputs),
            "## Active Projects (2)\n"
            "- Project: Empty\n  Description: about Empty\n  Started: unknown\n  Last activity: "
            "unknown\n  Days since last activity: unknown\n  Phase progression: \n  "
            "Conversations: 0\n  Key decisions: none\n  Key topics: none\n"
            "- Project: Phases\n  Description: about Phases\n  Started: 2026-02-03T10:00:00Z\n  "
            "Last activity: 2026-03-01T00:00:00Z\n  Days since last activity: 9\n  Phase "
            "progression: ideation \u2192 design \u2192 ideation\n  Conversations: 4\n  Key "
            "decisions: search, api, api, db\n  Key topics: api, db, search\n  Recent "
            "summaries:\n    - one\n    - two\n    - three");
}

TEST_F(DigestSections, RecentActivityTakesTheFirstThirtyOfTheWeek) {
  // Forty rows qualify, yet the count reads 30: it is taken after the limit, and n29 is the last
  // one listed.
  for (int i = 0; i < 40; ++i) row("n" + std::to_string(i), "2026-03-09T00:00:00Z", std::nullopt);
  const std::string many = recent_activity_section(inputs);
  EXPECT_NE(many.find("- 30 new conversations\n- Platforms: claude\n"), std::string::npos);
  EXPECT_NE(many.find("T n29"), std::string::npos);
  EXPECT_EQ(many.find("T n30"), std::string::npos);

  rows.clear();
  // The created time goes first here, unlike in the project entries, so the update of the day
  // before does not bring this row in.
  row("old", "2026-03-02T00:00:00Z", "2026-03-09T00:00:00Z");  // created 8 days ago
  // With no created time the updated one decides, and it is also the time printed in the row's
  // line.
  row("updated", std::nullopt, "2026-03-05T00:00:00Z", "gemini");
  row("neither", std::nullopt, std::nullopt);
  // Seven days before 2026-03-10 is 2026-03-03, and that day still counts. A bare date is read as
  // well as a full time.
  row("edge", "2026-03-03", std::nullopt, "grok");  // the cutoff itself
  // An empty summary leaves out the "Summary:" line but keeps the phase.
  inputs.summaries["updated"] = {"", "review", "[]", "[]"};
  inputs.summaries["edge"] = {"Said things", "design", "[]", "[]"};
  EXPECT_EQ(recent_activity_section(inputs),
            "## Recent Activity (last 7 days)\n- 2 new conversations\n- Platforms: gemini, grok\n"
            "- [2026-03-05T00:00:00Z] T updated (gemini) - Phase: review\n"
            "- [2026-03-03] T edge (grok) - Phase: design\n  Summary: Said things");
}

TEST_F(DigestSections, StaleFromSevenDaysWithTheLatestLinksPhase) {
  project("Seven", {{"a", "design"}, {"b", "review"}, {"c", "debugging"}});
  project("Six", {{"d", "design"}});
  project("Future", {{"e", "design"}});
  // This link has no entry among the linked times, so its age is unknown and the project is not
  // reported as stale.
  project("Unindexed", {{"zz", "design"}});
  inputs.linked["a"] = {std::nullopt, "2026-03-01T00:00:00Z"};
  inputs.linked["b"] = {std::nullopt, "2026-03-03T00:00:00Z"};
  inputs.linked["c"] = {std::nullopt, "2026-03-03T00:00:00Z"};  // a tie keeps the earlier link
  // Days are counted between calendar dates: the 4th to the 10th is 6, although barely five full
  // days lie between this time and the start of the 10th.
  inputs.linked["d"] = {std::nullopt, "2026-03-04T23:59:59Z"};
  // A date after today gives no day count, so the project is not stale, but its time is still
  // shown as the last activity.
  inputs.linked["e"] = {std::nullopt, "2026-04-01T00:00:00Z"};
  EXPECT_EQ(stale_projects_section(inputs),
            "## Stale Projects (no activity in 7+ days)\n- Seven (last active 7 days ago, was in "
            "review phase): about Seven");
  const std::string active = active_projects_section(inputs);
  EXPECT_NE(active.find("Project: Six\n  Description: about Six\n  Started: "
                        "2026-03-04T23:59:59Z\n  Last activity: 2026-03-04T23:59:59Z\n  Days "
                        "since last activity: 6\n"),
            std::string::npos);
  EXPECT_NE(active.find("Last activity: 2026-04-01T00:00:00Z\n  Days since last activity: "
                        "unknown\n"),
            std::string::npos);
}

}  // namespace
}  // namespace nusk::digest
