/*
 * Feeds literal replies and error texts to the two pure functions and compares the results, mostly
 * from tables. The reply tests separate what is tolerated (fences, surrounding prose, fields that
 * are missing or of the wrong type) from what yields no judgment at all. The error test pins the
 * order of the substring list as well as its entries, since a text may match several of them.
 */
#include "digest/reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nusk::digest {
namespace {

TEST(ParseSummaryJson, ReadsTheObjectWhereverTheReplyPutsIt) {
  // One reply and the judgment expected from it. Decisions have no field because none of the
  // replies holds any, and the loop expects an empty list.
  struct Case {
    const char* name;
    std::string reply;
    std::string summary, hint, phase;
    std::vector<std::string> topics;
    bool unresolved;
    std::string reason;
  };
  // The less obvious rows: when braces follow the closing fence, cutting there keeps the last "}"
  // from being taken out of the prose. When a fence stands inside the summary, that same cut
  // leaves no "}" at all, so the second read, with only the closing fence removed, finds the
  // object. In the reason with other scripts the ideographic space U+3000 separates words too, so
  // the rocket is a fourth word and is dropped.
  const Case cases[] = {
      {"fenced",
       "```json\n{\"summary\":\"S\",\"phase\":\"design\"}\n```",
       "S",
       "",
       "design",
       {},
       true,
       ""},
      {"prose around",
       "Here: {\"summary\":\"  S  \",\"project_hint\":\" Nusk \"} thanks",
       "S",
       "Nusk",
       "exploration",
       {},
       true,
       ""},
      {"fence without word",
       "```\n{\"summary\":\"S\",\"is_unresolved\":false}```",
       "S",
       "",
       "exploration",
       {},
       false,
       ""},
      {"empty phase stays", R"({"summary":"S","phase":""})", "S", "", "", {}, true, ""},
      {"number phase", R"({"summary":"S","phase":3})", "S", "", "exploration", {}, true, ""},
      {"topics filtered",
       R"({"summary":"S","key_topics":[" a ","",3,"b"]})",
       "S",
       "",
       "exploration",
       {"a", "b"},
       true,
       ""},
      {"flag as text",
       R"({"summary":"S","is_unresolved":"false"})",
       "S",
       "",
       "exploration",
       {},
       true,
       ""},
      {"reason keeps three words",
       "{\"summary\":\"S\",\"attention_reason\":\" Open \\n  next\\tstep "
       "now \"}",
       "S",
       "",
       "exploration",
       {},
       true,
       "Open next step"},
      {"reason of other scripts",
       "{\"summary\":\"S\",\"attention_reason\":\"待 确认\u3000方案 🚀 später\"}",
       "S",
       "",
       "exploration",
       {},
       true,
       "待 确认 方案"},
      {"prose with braces after the fence",
       "```json\n{\"summary\":\"备份 plan\"}\n```\nNotes: use {braces} and {} freely.",
       "备份 plan",
       "",
       "exploration",
       {},
       true,
       ""},
      {"bare fence, then prose with an object",
       "```\n{\"summary\":\"S\",\"phase\":\"build\"}\n```\nAlso {\"summary\":\"other\"}",
       "S",
       "",
       "build",
       {},
       true,
       ""},
      {"fence inside a text of the object",
       "```json\n{\"summary\":\"Wrote ```bash``` blocks 🚀\"}\n```",
       "Wrote ```bash``` blocks 🚀",
       "",
       "exploration",
       {},
       true,
       ""},
      {"reason of two words",
       R"({"summary":"S","attention_reason":" Stalled   plan "})",
       "S",
       "",
       "exploration",
       {},
       true,
       "Stalled plan"},
  };
  for (const auto& c : cases) {
    auto judgment = parse_summary_json(c.reply);
    // The checks below dereference the judgment, so a reply that reads as none has to end the test
    // here; the name tells which row it was.
    ASSERT_TRUE(judgment) << c.name;
    EXPECT_EQ(judgment->summary, c.summary) << c.name;
    EXPECT_EQ(judgment->project_hint, c.hint) << c.name;
    EXPECT_EQ(judgment->phase, c.phase) << c.name;
    EXPECT_EQ(judgment->key_topics, c.topics) << c.name;
    EXPECT_TRUE(judgment->key_decisions.empty()) << c.name;
    EXPECT_EQ(judgment->is_unresolved, c.unresolved) << c.name;
    EXPECT_EQ(judgment->attention_reason, c.reason) << c.name;
  }
}

TEST(ParseSummaryJson, GivesNothingWithoutAUsableObject) {
  // Each reply stops at a different step: a summary that is empty, blank or a number ends up as an
  // empty text, "} before {" has its braces in the wrong order, and the unclosed object has no "}"
  // to end the span. The fenced one parses but has no summary.
  for (const char* reply :
       {R"({"summary":""})", R"({"summary":5})", "no braces", "} before {", R"({"summary":"S")",
        "[1,2]", "```JSON\n{\"x\":1}```", R"({"summary":"   "})"}) {
    EXPECT_FALSE(parse_summary_json(reply)) << reply;
  }
  // Upper-case JSON after the fence is prose before the object, which is ignored.
  EXPECT_TRUE(parse_summary_json("```JSON\n{\"summary\":\"S\"}\n```"));
}

TEST(ClassifyLlmError, FirstMatchingSubstringDecides) {
  // Several rows match more than one entry: "status 429 and timeout" holds both " 429" and
  // "timeout", and the earlier entry wins. The blank in " 5" matters: "error 503" matches it,
  // while "code=500" does not and falls through to "other". Mixed case is covered by the key
  // messages, as the list is in lower case.
  const std::pair<const char*, const char*> cases[] = {
      {"OpenRouter digest error 429 Too Many Requests: slow down", "rate_limit"},
      {"status 429 and timeout", "rate_limit"},
      {"TOO MANY REQUESTS", "rate_limit"},
      {"hit the Rate Limit", "rate_limit"},
      {"maximum context exceeded", "context_length"},
      {"error 413 Payload", "context_length"},
      {"OpenAI digest error 401 Unauthorized: bad key", "auth"},
      {"error 403 Forbidden", "auth"},
      {"operation timed out", "transient"},
      {"Ollama digest error 503 Service Unavailable: busy", "transient"},
      {"code=500", "other"},
      {"", "other"},
      {"something else", "other"},
      {"OpenRouter API key missing", "missing_key"},
      {"Anthropic API key not configured. Set it in Settings.", "missing_key"},
  };
  // The result is a std::string, so comparing it with the plain pointer compares the characters,
  // not addresses.
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_llm_error(text), kind) << text;
}

}  // namespace
}  // namespace nusk::digest
