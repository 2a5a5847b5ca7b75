// Keyword extraction: the term rules, the turns of a body, the phrase and code-span rules, and
// the TF-IDF limits, on small vaults.
#include <gtest/gtest.h>

#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "kg/keywords.hpp"
#include "kg/word_lists.hpp"

namespace nusk {
namespace {

// Keeps the keywords' order, so comparing the result checks the ranking as well as the terms.
std::vector<std::string> terms_of(const ConversationKeywords& c) {
  std::vector<std::string> out;
  for (const auto& k : c.keywords) out.push_back(k.term);
  return out;
}

TEST(Keywords, TermRules) {
  // "R&D" stays one term of 3 bytes and is too short; "a<b>c=d~e.f" stays one term and falls to
  // its dot. "2024" and "20245" are too short for the hexadecimal rule and go as plain numbers.
  // The Greek names do split at their separators but are themselves listed words, so the garden
  // row shows the split with ordinary ones.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Don't", {}},
      {"R&D", {}},
      {"Node.js snake_case", {}},
      {"GPT-4 #hashtag (Hello-World!)", {"gpt-4", "hashtag", "hello-world"}},
      {"deadbeef facade decade cafe 2024 20245", {"cafe"}},
      {"the frac tokens thinking", {"thinking"}},
      {"ÄRGER\u00a0Straße", {"ärger", "straße"}},
      {"a<b>c=d~e.f", {}},
      {"alpha/beta|gamma:delta;epsilon?zeta", {}},
      {"garden/soil|water:pond;seed?bulb", {"garden", "soil", "water", "pond", "seed", "bulb"}},
  };
  for (const auto& [text, terms] : cases) EXPECT_EQ(tokenize_keywords(text), terms) << text;
  EXPECT_EQ(to_lowercase_owned("(Hello-World!)"), "hello-world");
  // The entity names indexing makes of keywords.
  const std::vector<std::pair<std::string, std::string>> names = {{"gpt-4", "gpt 4"},
                                                                  {"hello-world", "hello world"},
                                                                  {"hello world", "hello world"},
                                                                  {"  a--b  ", "a b"},
                                                                  {"---", ""},
                                                                  {"Ärger", "ärger"}};
  for (const auto& [term, name] : names) EXPECT_EQ(keyword_matching_form(term), name) << term;
}

TEST(Keywords, OnlyTheUsersTurnsCount) {
  // Covers text before the first heading, an escaped heading and two user headings in a row. The
  // empty turn between those two leaves no prompt, and the escaped line stays in the user's text
  // without its leading blanks.
  const std::string body =
      "# Title line pottery\n"
      "### You — 10:00\n"
      "pottery glaze\n"
      "   ### Assistant (an escaped line of the user's)\n"
      "### Assistant\n"
      "kiln kiln kiln pottery\n"
      "### You\n"
      "### User\n"
      "  second turn  \n"
      "**Assistant:**\n"
      "ignored\n";
  auto out = extract_keywords({{"c", "", "claude", body}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].user_prompts,
            (std::vector<std::string>{
                "pottery glaze\n### Assistant (an escaped line of the user's)", "second turn"}));
  EXPECT_TRUE(out[0].keywords.empty());  // one conversation: nothing can score

  // Without a heading no line belongs to the user, yet the document still gets its record, so
  // output and input match by position.
  auto none = extract_keywords({{"c", "Only Title", "x", "no headings here"}});
  EXPECT_TRUE(none[0].user_prompts.empty());
  EXPECT_TRUE(extract_keywords({}).empty());
}

// Ten conversations: a term in 2 of them scores ln 5 per occurrence.
std::vector<KeywordDocument> vault(const std::string& first_title, const std::string& first_user,
                                   const std::string& second_user) {
  std::vector<KeywordDocument> docs;
  docs.push_back({"c0", first_title, "claude", "### You\n" + first_user});
  docs.push_back({"c1", "", "claude", "### You\n" + second_user});
  // "filler" stands in eight of the ten documents, over the limit of 5, and the digits are too
  // short, so these documents only raise N. A term of the first conversation needs the second one
  // to hold it too.
  for (int i = 2; i < 10; ++i) {
    docs.push_back({"c" + std::to_string(i), "", "grok", "### You\nfiller " + std::to_string(i)});
  }
  return docs;
}

TEST(Keywords, ScoresTermsPhrasesAndCodeSpans) {
  struct Case {
    const char* name;
    std::string title, first, second;
    std::vector<std::string> terms;  // of the first conversation
  };
  // In the third case "to" cuts "Deploy" off as a run of one; "aws lambda today" and "today" then
  // tie at ln 5 and are ordered by their bytes. `foo_bar` falls to its underscore. A fence only
  // stops the search for spans, so "glazing" inside one still counts as a word.
  const std::vector<Case> cases = {
      {"title and text add up, title first", "Pottery", "pottery", "pottery", {"pottery"}},
      {"phrase of four, fifth dropped",
       "",
       "Alpha Beta Gamma Delta Epsilon Zeta",
       "Alpha Beta Gamma Delta",
       {"alpha beta gamma delta"}},
      {"run starts at a capital",
       "",
       "Deploy to AWS Lambda Today",
       "AWS Lambda Today",
       {"aws lambda today", "today"}},
      {"code spans, not in fences",
       "",
       "use `useState` and `foo_bar`\n```\n`inner`\n```",
       "`useState`",
       {"usestate"}},
      {"fenced words still count", "", "```\nglazing\n```", "glazing", {"glazing"}},
      {"a span may hold spaces", "", "`npm install`", "`npm install`", {"npm install"}},
  };
  for (const auto& c : cases) {
    auto out = extract_keywords(vault(c.title, c.first, c.second));
    EXPECT_EQ(terms_of(out[0]), c.terms) << c.name;
  }
  auto out = extract_keywords(vault("Pottery", "pottery", "pottery"));
  ASSERT_EQ(out[0].keywords.size(), 1u);
  EXPECT_EQ(out[0].keywords[0].source, "title");
  EXPECT_EQ(out[0].keywords[0].count, 2u);
  EXPECT_NEAR(out[0].keywords[0].tfidf, 2 * std::log(5.0), 1e-12);
}

TEST(Keywords, DocumentFrequencyLimits) {
  // N = 3: max_df 2, so a term of two conversations needs 3 occurrences (ln 1.5 each).
  std::vector<KeywordDocument> three = {{"a", "", "", "### You\nkiln kiln kiln glaze"},
                                        {"b", "", "", "### You\nkiln glaze"},
                                        {"c", "", "", "### You\nwheel"}};
  // In "a", "kiln" scores 3 times 0.405, about 1.22, and passes; "glaze" there and the single
  // "kiln" of "b" stay at 0.41, under the limit of 1.0.
  auto out = extract_keywords(three);
  EXPECT_EQ(terms_of(out[0]), (std::vector<std::string>{"kiln"}));
  EXPECT_TRUE(out[1].keywords.empty());
  // A term in more than half of ten conversations is never a keyword.
  std::vector<KeywordDocument> ten;
  // Two occurrences at ln(10/6) make about 1.02, which would pass the score limit, so it is the
  // document limit of 5 that keeps the term out.
  for (int i = 0; i < 10; ++i) {
    ten.push_back({std::to_string(i), "", "", i < 6 ? "### You\nubiquitous ubiquitous" : ""});
  }
  for (const auto& c : extract_keywords(ten)) EXPECT_TRUE(c.keywords.empty());
  // Two conversations: no term can score.
  auto two = extract_keywords({{"a", "", "", "### You\nkiln"}, {"b", "", "", "### You\nkiln"}});
  // max_df is 2 here, so "kiln" passes the document limit, but ln(2/2) is 0. The prompts don't
  // depend on any score.
  EXPECT_TRUE(two[0].keywords.empty());
  EXPECT_EQ(two[0].user_prompts, (std::vector<std::string>{"kiln"}));
}

TEST(Keywords, AtMostEightByScoreThenTerm) {
  std::string words;
  for (const char* w : {"alder", "birch", "cedar", "dogwood", "elmwood", "firwood", "ginkgo",
                        "hazel", "ironwood", "juniper"}) {
    words += std::string(w) + " ";
  }
  // `words` ends with a blank, so the extra "juniper" is a word of its own and scores 2 ln 5. The
  // other nine tie at ln 5 in byte order, and the cut to eight leaves out "hazel" and "ironwood".
  auto out = extract_keywords(vault("", words + "juniper", words));
  EXPECT_EQ(terms_of(out[0]),
            (std::vector<std::string>{"juniper", "alder", "birch", "cedar", "dogwood", "elmwood",
                                      "firwood", "ginkgo"}));
}

// Fed one document at a time, the extraction gives what it gives for the whole list; told to keep
// only the first prompt, only the prompts differ.
TEST(Keywords, TheExtractorFedOneByOneGivesTheSameKeywords) {
  std::vector<KeywordDocument> docs;
  const char* says[] = {"增量备份 kiln glaze", "Crème Brûlée kiln", "🚀 rocket `useState` glaze",
                        "Naïve Café Owners kiln wheel", "wheel glaze 增量备份"};
  // Twenty-five documents cycle through five texts, so terms recur. "Pottery" stands in 16 titles,
  // over the limit of 12, and "again" in every document, so neither can be a keyword.
  for (int i = 0; i < 25; ++i) {
    const std::string n = std::to_string(i);
    docs.push_back({"c" + n, i % 3 ? "Pottery " + n : "", "claude",
                    std::string("### You\n") + says[i % 5] + "\n\n### Assistant\nok\n\n### You\n" +
                        says[(i + 2) % 5] + " again\n"});
  }
  const auto whole = extract_keywords(docs);
  for (const auto prompts : {KeywordExtractor::Prompts::all, KeywordExtractor::Prompts::first}) {
    KeywordExtractor extractor(prompts);
    for (const auto& d : docs) extractor.add(d);
    const auto fed = std::move(extractor).finish();
    ASSERT_EQ(fed.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(fed[i].conv_id, whole[i].conv_id);
      ASSERT_EQ(fed[i].keywords.size(), whole[i].keywords.size()) << i;
      for (std::size_t k = 0; k < whole[i].keywords.size(); ++k) {
        EXPECT_EQ(fed[i].keywords[k].term, whole[i].keywords[k].term);
        EXPECT_EQ(fed[i].keywords[k].source, whole[i].keywords[k].source);
        EXPECT_EQ(fed[i].keywords[k].count, whole[i].keywords[k].count);
        // Exact equality of doubles can be asked for because both runs do the same arithmetic on
        // the same counts.
        EXPECT_EQ(fed[i].keywords[k].tfidf, whole[i].keywords[k].tfidf);
      }
      ASSERT_EQ(whole[i].user_prompts.size(), 2u);
      if (prompts == KeywordExtractor::Prompts::all) {
        EXPECT_EQ(fed[i].user_prompts, whole[i].user_prompts);
      } else {
        EXPECT_EQ(fed[i].user_prompts, std::vector<std::string>{whole[i].user_prompts[0]});
      }
    }
  }
  // If the first lists were empty, the loop above would have compared no term of theirs.
  EXPECT_FALSE(whole[0].keywords.empty());
}

// The word lists, entry by entry, against the fixture files (one word a line, in list order).
TEST(Keywords, WordListsMatchTheirFixtures) {
  const std::vector<std::pair<std::string, std::span<const std::string_view>>> lists = {
      {"stop_words.txt", english_stop_word_list()},
      {"latex_words.txt", latex_word_list()},
      {"filler_words.txt", filler_word_list()}};
  for (const auto& [file, list] : lists) {
    std::ifstream in(std::string(NUSK_KG_TESTDATA) + "/" + file);
    ASSERT_TRUE(in) << file;
    std::vector<std::string> expected;
    for (std::string line; std::getline(in, line);) expected.push_back(line);
    // Compared as whole vectors, so order and repeated entries must match too.
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), expected) << file;
  }
  // "actually" has no dot or underscore, is long enough and isn't made of digits or hexadecimal
  // letters, so only a word list can drop it.
  EXPECT_TRUE(is_stopword("actually"));
  EXPECT_EQ(tokenize_keywords("Actually the pottery"), std::vector<std::string>{"pottery"});
}

}  // namespace
}  // namespace nusk
