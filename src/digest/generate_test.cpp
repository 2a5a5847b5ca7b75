/*
 * Checks how generate_digest builds its prompt, when it hands out the stored digest again, and
 * what it answers and stores on failure; conv_hash is checked on its own. The Generate fixture
 * fixes the clock at noon and scripts a chat server. Its tests fill the conversation index and an
 * in-memory graph, call generate, then compare the answer with what the server and the graph
 * received. Within one test the graph and server are shared by all steps, so a stored digest, a
 * scripted reply or an injected failure stays in force until a later step replaces it.
 */
#include "digest/generate.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "digest/testing.hpp"
#include "fake_provider.hpp"
#include "records/conversation.hpp"

namespace nusk::digest {
namespace {

using nlohmann::json;
using nusk::testing::Reply;

// 2026-03-10T12:00:00Z
const SysNanos TODAY_NOON = SysNanos(std::chrono::seconds(1'773'144'000));

// The golden file's text; with NUSK_UPDATE_GOLDEN set, `actual` is written into it first.
std::string golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(NUSK_DIGEST_TESTDATA) + "/" + name;
  // The temporary stream is closed at the end of this statement, so the read below sees the
  // complete new text and the comparison then passes.
  if (std::getenv("NUSK_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
  // Binary mode keeps line endings byte for byte. A file that cannot be opened yields an empty
  // string, which fails the comparison against a real prompt.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Generate : public testing::DigestFixture {
 protected:
  Generate() { clock_.set_wall(TODAY_NOON); }

  void SetUp() override {
    DigestFixture::SetUp();
    // Only the OpenAI key is set here; the tests rely on the other providers having none.
    change_settings([](AppConfig& c) { c.openai_api_key = "sk-openai"; });
    server_.script(
        "/v1/chat/completions",
        {Reply::json(200, {{"choices", {{{"message", {{"content", "## Digest\nline two"}}}}}}})});
  }

  // Three conversations, two projects and their summaries, dated against 2026-03-10.
  void fixture_vault() {
    // Each row is id, platform, created, updated. Measured from 2026-03-10 the updates are one,
    // four and thirteen days old, and c1 holds the newest one, which ends up in the hash.
    const std::tuple<const char*, const char*, const char*, const char*> rows[] = {
        {"c1", "claude", "2026-03-09T08:00:00+00:00", "2026-03-09T09:30:00+00:00"},
        {"c2", "chatgpt", "2026-03-05T10:00:00+00:00", "2026-03-06T10:00:00+00:00"},
        {"c3", "gemini", "2026-02-20T10:00:00+00:00", "2026-02-25T10:00:00+00:00"},
    };
    for (const auto& [id, platform, created, updated] : rows) {
      add_conversation(id, updated, "text", 2, platform);
      set_times(id, updated, std::string(created));
    }
    auto& g = *graph_.graph;
    g.projects_["p1"] = {"Lighthouse", "Keeping the lamp lit"};
    g.projects_["p2"] = {"Old garden", "Seeds"};
    // Links are keyed by project and conversation; the value is the phase and the order hint.
    g.links_[{"p1", "c1"}] = {"design", 0};
    g.links_[{"p1", "c2"}] = {"implementation", 1};
    g.links_[{"p2", "c3"}] = {"ideation", 0};
    g.summaries_["c1"] = {"Chose brass wicks.", "Lighthouse", "design", {"brass wicks"},
                          {"lamps", "wicks"},   {},           {}};
    g.summaries_["c2"] = {
        "Wired the timer.", "Lighthouse", "implementation", {}, {"timer", "lamps"}, {}, {}};
    // c3 has a summary row whose text is empty, so the golden prompt also covers a conversation
    // with nothing to quote.
    g.summaries_["c3"] = {"", "", "ideation", {}, {}, {}, {}};
  }

  // Passing std::nullopt as provider names none at all, which differs from leaving the argument
  // out: that means "openai".
  std::expected<DigestResult, std::string> generate(
      bool force = false, std::optional<std::string> provider = "openai") {
    return generate_digest(db_, graph_, env_, clock_, force, provider);
  }
};

TEST_F(Generate, ThePromptOfAFixtureVault) {
  fixture_vault();
  auto result = generate();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->content, "## Digest\nline two");
  EXPECT_EQ(result->generated_at, "2026-03-10T12:00:00+00:00");
  EXPECT_FALSE(result->from_cache);
  const auto sent = server_.requests_to("/v1/chat/completions").back().json();
  EXPECT_EQ(sent["model"], "gpt-5-nano");
  const std::string prompt = sent["messages"][0]["content"].get<std::string>();
  EXPECT_EQ(prompt, golden("digest_prompt.txt", prompt));
  ASSERT_TRUE(graph_.graph->digest_);
  EXPECT_EQ(graph_.graph->digest_->content, "## Digest\nline two");
  // The hash is the number of conversations, a colon and the newest updated_at: three rows, c1
  // being the latest.
  EXPECT_EQ(graph_.graph->digest_->conv_hash, "3:2026-03-09T09:30:00+00:00");
}

// When a stored digest is handed out again, and when a model is asked.
TEST_F(Generate, TheStoredDigestIsReusedForTheRestOfItsDay) {
  fixture_vault();
  const std::string hash = "3:2026-03-09T09:30:00+00:00";
  struct Case {
    const char* name;
    std::string generated_at;
    std::string hash;
    bool force;
    bool cached;
  };
  // Reuse needs a matching hash and a date not before the clock's day, 2026-03-10. One second past
  // midnight is enough, 23:59:59 the evening before is not, and a date ahead of the clock still
  // counts. A text too short to hold a full date is treated as stale.
  const Case cases[] = {
      {"same day", "2026-03-10T00:00:01+00:00", hash, false, true},
      {"a later day", "2026-03-11T08:00:00+00:00", hash, false, true},
      {"forced", "2026-03-10T00:00:01+00:00", hash, true, false},
      {"yesterday", "2026-03-09T23:59:59+00:00", hash, false, false},
      {"the index changed", "2026-03-10T00:00:01+00:00", "2:none", false, false},
      {"too short to date", "2026-03", hash, false, false},
  };
  for (const auto& c : cases) {
    graph_.graph->digest_ = LatestDigest{"stored\ndigest", c.generated_at, c.hash};
    // Requests add up over the cases, so each case is measured against the count taken just before
    // it.
    const auto asked = server_.count_to("/v1/chat/completions");
    // A reusable digest is answered whatever the provider, even one without a key.
    auto result = generate(c.force, c.cached ? std::optional<std::string>("anthropic") : "openai");
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->from_cache, c.cached) << c.name;
    EXPECT_EQ(server_.count_to("/v1/chat/completions"), asked + (c.cached ? 0 : 1)) << c.name;
    if (c.cached) {
      EXPECT_EQ(result->content, "stored\ndigest");
      EXPECT_EQ(result->generated_at, c.generated_at);
    } else {
      // A fresh digest replaces the stored row, with the clock's time and the hash of the current
      // index, whatever hash the old row carried.
      EXPECT_EQ(graph_.graph->digest_->generated_at, "2026-03-10T12:00:00+00:00") << c.name;
      EXPECT_EQ(graph_.graph->digest_->conv_hash, hash) << c.name;
    }
  }

  // The index is read before the stored row.
  graph_.graph->digest_ = LatestDigest{"stored", "2026-03-10T00:00:01+00:00", hash};
  // The stored row would be reusable here, yet the closed index is reported, so reuse cannot hide
  // a missing database.
  DbState closed;
  EXPECT_EQ(generate_digest(closed, graph_, env_, clock_, false, "openai").error(),
            "Database not initialized");
  graph_.graph = nullptr;
  EXPECT_EQ(generate().error(), "KG database not initialized");
}

TEST_F(Generate, NothingToTellAndFailuresStoreNothing) {
  auto empty = generate();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->content, NO_DIGEST_DATA);
  // With nothing to tell, the time is only the date, and neither the model nor the stored row is
  // touched.
  EXPECT_EQ(empty->generated_at, "2026-03-10");
  EXPECT_FALSE(graph_.graph->digest_);
  EXPECT_EQ(server_.requests().size(), 0u);

  fixture_vault();
  server_.script("/v1/chat/completions", {Reply::text(401, "nope")});
  EXPECT_EQ(generate().error(), "OpenAI digest error 401 Unauthorized: nope");
  EXPECT_EQ(generate(false, "openrouter").error(),
            "OpenRouter API key not configured. Set it in Settings.");
  // The set names the graph operations that fail; assigning it anew below also ends this failure.
  graph_.graph->fail = {"project_conversations"};
  EXPECT_EQ(generate().error(), "DrelmDB query error: injected");
  EXPECT_FALSE(graph_.graph->digest_);

  // A failed store is ignored: the digest is still answered.
  graph_.graph->fail = {"put_latest_digest"};
  // Takes the place of the 401 reply scripted above, so the only failure left is the store.
  server_.script("/v1/chat/completions",
                 {Reply::json(200, {{"choices", {{{"message", {{"content", "fresh"}}}}}}})});
  EXPECT_EQ(generate()->content, "fresh");
}

TEST(ConvHash, CountAndTheNewestUpdate) {
  std::vector<ConversationRow> rows;
  EXPECT_EQ(conv_hash(rows), "0:none");
  rows.emplace_back();
  EXPECT_EQ(conv_hash(rows), "1:none");
  // One row now has a time and the other has none: both are counted, but only the dated one can
  // supply the newest update.
  rows.front().updated_at = "2026-03-01 10:00:00";
  rows.emplace_back();
  EXPECT_EQ(conv_hash(rows), "2:2026-03-01 10:00:00");
}

}  // namespace
}  // namespace nusk::digest
