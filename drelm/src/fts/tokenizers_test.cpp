/*
 * Pins the exact tokens of the dictionary-free tokenizers: text, byte offsets and positions. A
 * table of short texts runs through each tokenizer and again through its clone, which must behave
 * the same. A separate long text drives the n-gram window far past its initial fill.
 */
#include "fts/tokenizers.hpp"

#include <gtest/gtest.h>

#include "fts/test_support.hpp"

namespace drelm {
namespace {

using fts_test::Tok;
using fts_test::run;

TEST(Tokenizers, RunsOfWordsAndNonSeparators) {
  struct Case {
    const char* name;
    std::unique_ptr<Tokenizer> tok;
    std::string text;
    std::vector<Tok> want;
  };
  // Offsets are bytes: ï takes two, so "naïve" ends at 6 and the next word starts at 7. Vertical
  // tab and no-break space do not separate for Whitespace. The literal is split before "d" because
  // a hex escape would otherwise swallow that letter. With SIZE_MAX as the maximum, the text's end
  // alone limits the window.
  Case cases[] = {
      {"raw empty", make_raw_tokenizer(), "", {{"", 0, 0, 0}}},
      {"raw", make_raw_tokenizer(), "a b", {{"a b", 0, 3, 0}}},
      {"simple empty", make_simple_tokenizer(), "", {}},
      {"simple punct", make_simple_tokenizer(), "Hello, world!", {{"Hello", 0, 5, 0}, {"world", 7, 12, 1}}},
      {"simple bytes", make_simple_tokenizer(), "naïve café", {{"naïve", 0, 6, 0}, {"café", 7, 12, 1}}},
      {"simple numeric", make_simple_tokenizer(), "foo_bar x²y",
       {{"foo", 0, 3, 0}, {"bar", 4, 7, 1}, {"x²y", 8, 12, 2}}},
      {"simple separators", make_simple_tokenizer(), "  a--b  ", {{"a", 2, 3, 0}, {"b", 5, 6, 1}}},
      {"simple cjk and emoji", make_simple_tokenizer(), "日本😀語",
       {{"日本", 0, 6, 0}, {"語", 10, 13, 1}}},
      {"whitespace empty", make_whitespace_tokenizer(), "", {}},
      {"whitespace punct", make_whitespace_tokenizer(), "Hello, world!",
       {{"Hello,", 0, 6, 0}, {"world!", 7, 13, 1}}},
      {"whitespace vt and nbsp", make_whitespace_tokenizer(), "a\vb c\xC2\xA0" "d",
       {{"a\vb", 0, 3, 0}, {"c\xC2\xA0" "d", 4, 8, 1}}},
      {"whitespace runs", make_whitespace_tokenizer(), "\t a \r\n b\f", {{"a", 2, 3, 0}, {"b", 7, 8, 1}}},
      {"ngram 1-2", make_ngram_tokenizer(1, 2, false), "abc",
       {{"a", 0, 1, 0}, {"ab", 0, 2, 0}, {"b", 1, 2, 0}, {"bc", 1, 3, 0}, {"c", 2, 3, 0}}},
      {"ngram prefix", make_ngram_tokenizer(1, 2, true), "abc", {{"a", 0, 1, 0}, {"ab", 0, 2, 0}}},
      {"ngram 2-5", make_ngram_tokenizer(2, 5, false), "abc",
       {{"ab", 0, 2, 0}, {"abc", 0, 3, 0}, {"bc", 1, 3, 0}}},
      {"ngram too short", make_ngram_tokenizer(4, 4, false), "abc", {}},
      {"ngram empty", make_ngram_tokenizer(1, 1, false), "", {}},
      {"ngram cjk", make_ngram_tokenizer(1, 2, false), "日本語",
       {{"日", 0, 3, 0}, {"日本", 0, 6, 0}, {"本", 3, 6, 0}, {"本語", 3, 9, 0}, {"語", 6, 9, 0}}},
      {"ngram huge max", make_ngram_tokenizer(2, SIZE_MAX, false), "abc",
       {{"ab", 0, 2, 0}, {"abc", 0, 3, 0}, {"bc", 1, 3, 0}}},
  };
  // Taken by reference because a case owns its tokenizer through a unique_ptr and cannot be
  // copied.
  for (auto& c : cases) {
    EXPECT_EQ(run(*c.tok, c.text), c.want) << c.name;
    EXPECT_EQ(run(*c.tok->clone_tokenizer(), c.text), c.want) << c.name << " (clone)";
  }
}

TEST(Tokenizers, NgramOfLongTextKeepsItsWindow) {
  std::string text(10000, 'x');
  auto toks = run(*make_ngram_tokenizer(2, 3, false), text);
  // A text of n characters has n - k + 1 grams of length k: 9999 of length 2 and 9998 of length 3.
  ASSERT_EQ(toks.size(), 9999u + 9998u);
  // The last start with two characters ahead is 9998, where no gram of length 3 fits any more.
  EXPECT_EQ(toks.back(), (Tok{"xx", 9998, 10000, 0}));
}

}  // namespace
}  // namespace drelm
