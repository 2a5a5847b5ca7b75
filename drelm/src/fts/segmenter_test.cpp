/*
 * Checks ChineseSegmenter directly on fixed sentences, then the "Cangjie" tokenizer through built
 * pipelines. The direct tests compare whole segment lists where the dictionary settles the cut,
 * and only sizes and joined text where the Markov model has a say. The pipeline test drains
 * streams into comparable records and checks how offsets and positions grow from token to token.
 */
#include "fts/segmenter.hpp"

#include <gtest/gtest.h>

#include "fts/test_support.hpp"

namespace drelm {
namespace {

using fts_test::Tok;
using Strs = std::vector<std::string>;

Strs strs(const std::vector<std::string_view>& v) { return Strs(v.begin(), v.end()); }

TEST(Segmenter, CutsWithTheDictionary) {
  ChineseSegmenter seg;
  EXPECT_GT(seg.dictionary_size(), 300000u);
  const std::string text = "我来到北京清华大学";
  EXPECT_EQ(strs(seg.cut(text, false)), (Strs{"我", "来到", "北京", "清华大学"}));
  // The second argument turns the Markov model on; a sentence made up of dictionary words must
  // come out the same either way.
  EXPECT_EQ(strs(seg.cut(text, true)), (Strs{"我", "来到", "北京", "清华大学"}));
  const Strs full = strs(seg.cut_all(text));
  // Looks for overlapping words, such as 清华, 华大 and 大学 inside 清华大学, without fixing their order or
  // ruling out further segments.
  for (const char* w : {"北京", "清华", "清华大学", "华大", "大学"}) {
    EXPECT_NE(std::find(full.begin(), full.end(), w), full.end()) << w;
  }
  const Strs search = strs(seg.cut_for_search(text, false));
  // Shorter words found inside 清华大学 come before the whole word.
  EXPECT_EQ(search, (Strs{"我", "来到", "北京", "清华", "华大", "大学", "清华大学"}));
  // Latin words stay whole, spaces are their own segments.
  EXPECT_EQ(strs(seg.cut("hello 世界 c++", false)), (Strs{"hello", " ", "世界", " ", "c++"}));
  EXPECT_TRUE(seg.cut("", true).empty());
}

TEST(Segmenter, MarkovModelJoinsUnknownWords) {
  ChineseSegmenter seg;
  // Without the model the unknown name falls apart into characters.
  const std::string text = "他来到了网易杭研大厦";
  const Strs plain = strs(seg.cut(text, false));
  const Strs hmm = strs(seg.cut(text, true));
  EXPECT_LT(hmm.size(), plain.size());
  // Joining may regroup characters but must not lose, add or reorder bytes.
  std::string joined;
  for (const auto& w : hmm) joined += w;
  EXPECT_EQ(joined, text);
}

TEST(Segmenter, TokenOffsetsAreRunningSums) {
  for (const char* kind : {"all", "default", "search", "unicode"}) {
    auto p = build_token_pipeline(fts_test::cfg("Cangjie", {DataValue::str(kind)}), {});
    auto s = p->analyse_text("我来到北京清华大学, ok");
    auto toks = fts_test::drain(*s);
    ASSERT_FALSE(toks.empty()) << kind;
    // Sums the byte lengths of the tokens so far. A token must start at that sum, wherever it
    // stands in the text, so characters repeated by overlapping words would count again.
    std::size_t off = 0;
    for (std::size_t i = 0; i < toks.size(); ++i) {
      EXPECT_EQ(toks[i].from, off) << kind;
      EXPECT_EQ(toks[i].pos, i) << kind;
      off += toks[i].text.size();
      EXPECT_EQ(toks[i].to, off) << kind;
    }
  }
  // This mode gives one token per character, Latin letters included: 中 takes bytes 0 to 3 and "a"
  // bytes 6 to 7.
  auto u = build_token_pipeline(fts_test::cfg("Cangjie", {DataValue::str("unicode")}), {});
  auto s = u->analyse_text("中文ab");
  EXPECT_EQ(fts_test::drain(*s),
            (std::vector<Tok>{{"中", 0, 3, 0}, {"文", 3, 6, 1}, {"a", 6, 7, 2}, {"b", 7, 8, 3}}));
  auto e = u->analyse_text("");
  EXPECT_TRUE(fts_test::drain(*e).empty());
}

}  // namespace
}  // namespace drelm
