/*
 * Checks the token filters through whole analysers and the tables and matcher beneath them on
 * their own. Most tests are tables of cases run in a loop, with the case's name, text or message
 * attached to a failure so that it can be found. Texts go through a real tokenizer, so the
 * expected tokens also depend on how that tokenizer cuts them. Other tests pin offsets and
 * positions after several filters, the exact error messages, and the sizes of the built-in word
 * lists and folding table, which must be updated along with that data.
 */
#include "fts/filters.hpp"

#include <gtest/gtest.h>

#include "drelm/error.hpp"
#include "fts/aho_corasick.hpp"
#include "fts/ascii_fold.hpp"
#include "fts/stop_words.hpp"
#include "fts/test_support.hpp"

namespace drelm {
namespace {

using fts_test::analyse;
using fts_test::cfg;
using V = DataValue;
using Strs = std::vector<std::string>;

// Builds the list argument that Stopwords and SplitCompoundWords take, from plain literals.
V list_of(std::initializer_list<const char*> words) {
  std::vector<V> out;
  for (const char* w : words) out.push_back(V::str(w));
  return V::list(std::move(out));
}

TEST(Filters, RewriteAndDrop) {
  struct Case {
    const char* name;
    const char* tokenizer;
    TokenizerConfig filter;
    std::string text;
    Strs want;
  };
  // "Raw" is used where the text must reach the filter as one token, including the empty text;
  // "Whitespace" gives several tokens per case. The RemoveLong cases cover both sides of the byte
  // limit and the wrapped -1, and the split cases cover a word that cannot be fully covered and
  // the choice of the longest word.
  const Case cases[] = {
      {"lower ascii", "Whitespace", cfg("Lowercase"), "HeLLo W0RLD", {"hello", "w0rld"}},
      {"lower alias", "Whitespace", cfg("LowerCase"), "ÀB", {"àb"}},
      {"lower dotted I", "Raw", cfg("Lowercase"), "\xC4\xB0", {"i\xCC\x87"}},
      {"lower final sigma", "Raw", cfg("Lowercase"), "ΟΔΟΣ", {"οδοσ"}},
      {"fold", "Whitespace", cfg("AsciiFolding"), "Æsop ﬁnal naïve ™ ×",
       {"AEsop", "final", "naive", "™", "×"}},
      {"fold combining mark kept", "Raw", cfg("AsciiFolding"), "e\xCC\x81", {"e\xCC\x81"}},
      {"fold enclosed and fullwidth", "Whitespace", cfg("AsciiFolding"), "⑴ ⒈ Ａｂ ẞ", {"(1)", "1.", "Ab", "SS"}},
      {"stem english", "Whitespace", cfg("Stemmer", {V::str("EnGlish")}), "running cats",
       {"run", "cat"}},
      {"stem german", "Whitespace", cfg("Stemmer", {V::str("german")}), "häuser", {"haus"}},
      {"alnum", "Whitespace", cfg("AlphaNumOnly"), "ab a_b a-b héllo x9", {"ab", "x9"}},
      {"alnum empty", "Raw", cfg("AlphaNumOnly"), "", {""}},
      {"stop list", "Whitespace", cfg("Stopwords", {list_of({"the"})}), "the The cat the",
       {"The", "cat"}},
      {"stop en", "Whitespace", cfg("Stopwords", {V::str("en")}), "the cat zr", {"cat"}},
      {"remove long", "Whitespace", cfg("RemoveLong", {V::from_int(5)}), "abcd abcde é ééé",
       {"abcd", "é"}},
      {"remove long negative", "Whitespace", cfg("RemoveLong", {V::from_int(-1)}), "abcdefgh",
       {"abcdefgh"}},
      {"remove long zero", "Whitespace", cfg("RemoveLong", {V::from_float(0.0)}), "a", {}},
      {"split", "Whitespace",
       cfg("SplitCompoundWords", {list_of({"dampf", "schiff", "fahrt"})}),
       "dampfschifffahrt dampfschiffahrt", {"dampf", "schiff", "fahrt", "dampfschiffahrt"}},
      {"split longest", "Whitespace", cfg("SplitCompoundWords", {list_of({"a", "ab", "abc", "d"})}),
       "abcd abd", {"abc", "d", "ab", "d"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analyse(cfg(c.tokenizer), {c.filter}, c.text), c.want) << c.name;
  }
}

TEST(Filters, KeepOffsetsAndPositions) {
  // Filter order matters here: "b" is dropped, then "æ" is folded, then "xy" is split.
  auto p = build_token_pipeline(cfg("Whitespace"),
                                std::vector{cfg("Stopwords", {list_of({"b"})}), cfg("AsciiFolding"),
                                            cfg("SplitCompoundWords", {list_of({"x", "y"})})});
  auto s = p->analyse_text("æ b xy");
  auto toks = fts_test::drain(*s);
  using fts_test::Tok;
  // "æ" takes two bytes, so "b" lies at 3 to 4 and "xy" at 5 to 7. "ae" keeps the offsets of the
  // original letter, position 1 is missing because "b" was dropped, and both parts of "xy" carry
  // 5, 7 and position 2.
  EXPECT_EQ(toks, (std::vector<Tok>{{"ae", 0, 2, 0}, {"x", 5, 7, 2}, {"y", 5, 7, 2}}));
}

TEST(Filters, BuildErrors) {
  struct Case {
    TokenizerConfig filter;
    const char* message;
  };
  // The spellings are deliberate: filter names and stop-word codes are case-sensitive and not
  // trimmed, whereas the Stemmer's language is lowered before it is looked up. 2.5 fails as an
  // integer, though a whole float such as 0.0 is accepted.
  const Case cases[] = {
      {cfg("lowercase"), "Unknown token filter: lowercase"},
      {cfg("Stemmer"), "Missing first argument `language` to Stemmer"},
      {cfg("Stemmer", {V::from_int(1)}), "First argument `language` to Stemmer must be a string"},
      {cfg("Stemmer", {V::str("Klingon")}), "Unsupported language: klingon"},
      {cfg("Stemmer", {V::str("porter")}), "Unsupported language: porter"},
      {cfg("Stopwords"), "Filter Stopwords requires language name or a list of stopwords"},
      {cfg("Stopwords", {V::from_int(3)}), "Filter Stopwords requires language name or a list of stopwords"},
      {cfg("Stopwords", {V::list({V::str("a"), V::from_int(1)})}),
       "First argument `stopwords` must be a list of strings"},
      {cfg("Stopwords", {V::str("EN")}), "Unsupported language: EN"},
      {cfg("Stopwords", {V::str("en ")}), "Unsupported language: en "},
      {cfg("RemoveLong"), "Missing first argument `min_length`"},
      {cfg("RemoveLong", {V::from_float(2.5)}), "First argument `min_length` must be an integer"},
      {cfg("RemoveLong", {V::str("5")}), "First argument `min_length` must be an integer"},
      {cfg("SplitCompoundWords"), "Missing first argument `compound_words_list`"},
      {cfg("SplitCompoundWords", {V::str("a")}),
       "First argument `compound_words_list` must be a list of strings"},
      {cfg("SplitCompoundWords", {V::list({V::null()})}),
       "First argument `compound_words_list` must be a list of strings"},
  };
  for (const auto& c : cases) {
    try {
      build_token_filter(c.filter);
      // Reached only when the build did not throw. It records the failure without ending the test,
      // so the remaining cases still run.
      ADD_FAILURE() << c.message;
    } catch (const ErrorReport& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Filters, StopWordLists) {
  EXPECT_EQ(kStopWordListCount, 58u);
  // The sum over all lists catches a word gained or lost in a list whose own size is not pinned
  // below.
  std::size_t total = 0;
  for (std::size_t i = 0; i < kStopWordListCount; ++i) {
    const auto& l = kStopWordLists[i];
    total += l.words.size();
    EXPECT_TRUE(std::is_sorted(l.words.begin(), l.words.end())) << l.code;
    // Building the set must keep every entry, so a word listed twice would show up here as a
    // smaller set.
    EXPECT_EQ(stop_words_for_language(l.code)->size(), l.words.size()) << l.code;
  }
  EXPECT_EQ(total, 21707u);
  auto en = stop_words_for_language("en");
  EXPECT_EQ(en->size(), 1298u);
  EXPECT_TRUE(en->contains("zr"));
  EXPECT_EQ(stop_words_for_language("zu")->size(), 29u);
}

TEST(Filters, FoldingTable) {
  // Size, first code and last code together pin the extent of the table.
  EXPECT_EQ(kAsciiFoldTableSize, 1242u);
  EXPECT_EQ(kAsciiFoldTable[0].code, 0xABu);
  EXPECT_EQ(kAsciiFoldTable[kAsciiFoldTableSize - 1].code, 0xFF5Eu);
  EXPECT_EQ(ascii_fold_char(0xDF), "ss");
  EXPECT_EQ(ascii_fold_char(0x2487), "(20)");
  EXPECT_EQ(ascii_fold_char(0xAB), "\"");
  // No result means that the character has no folding, which AsciiFold answers by copying it. That
  // holds for the ligature U+FB05 as well as for plain "A".
  EXPECT_FALSE(ascii_fold_char(0xFB05));
  EXPECT_FALSE(ascii_fold_char(0x41));
}

TEST(Filters, LeftmostLongestMatcher) {
  std::vector<std::string> pats = {"abcd", "bc", "bcde", "x", ""};
  AhoCorasick m(pats);
  struct Case {
    std::string text;
    std::size_t from;
    std::optional<std::pair<std::size_t, std::size_t>> want;
  };
  // The earliest start wins, then the longest word: "abcd" beats "bc" inside it, and in "zbcdef"
  // "bcde" beats "bc". In "abce" the attempt at "abcd" fails on the last letter, yet "bc" at 1 to
  // 3 is still found. A search from 1 reports offsets from the start of the text, and the empty
  // pattern gives no match, even in "qqq".
  const Case cases[] = {
      {"abcd", 0, {{0, 4}}}, {"abce", 0, {{1, 3}}}, {"zbcdef", 0, {{1, 5}}},
      {"abcd", 1, {{1, 3}}}, {"qqq", 0, std::nullopt}, {"", 0, std::nullopt}, {"qxq", 0, {{1, 2}}},
  };
  for (const auto& c : cases) {
    auto got = m.find(c.text, c.from);
    if (!c.want) {
      EXPECT_FALSE(got) << c.text;
    } else {
      // A fatal check, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(std::make_pair(got->start, got->end), *c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace drelm
