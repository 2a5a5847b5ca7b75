/*
 * These tests pin down how a tokenizer configuration turns into a working pipeline, and what
 * callers are told when it cannot. Table-driven cases push argument lists through the builder and
 * compare either the tokens produced or the exact error text. The cache test calls one
 * `PipelineCache` in a fixed order, since its later checks depend on which names were used before
 * and on the `clear` in between. The remaining tests check that the digest separates
 * configurations and that token windows come out as a set, including for empty text.
 */
#include "fts/pipeline.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "drelm/error.hpp"
#include "fts/test_support.hpp"

namespace drelm {
namespace {

using fts_test::cfg;
using V = DataValue;
using Strs = std::vector<std::string>;

// Gives the error text of a build, or "built" when nothing is thrown, so a configuration that
// wrongly succeeds shows up as a plain string mismatch in the table test.
std::string build_error(const TokenizerConfig& tok, std::vector<TokenizerConfig> filters = {}) {
  try {
    build_token_pipeline(tok, filters);
  } catch (const ErrorReport& e) {
    return e.message();
  }
  return "built";
}

TEST(Pipeline, TokenizerArguments) {
  struct Case {
    TokenizerConfig tok;
    std::string text;
    Strs want;
  };
  // With one argument the maximum follows the minimum: 3 on "abcd" gives trigrams alone. Grams are
  // ordered by start and then by length, so 2 to 3 on "abc" gives "ab", "abc", "bc". A float with
  // a whole value passes as an integer, and Simple ignores its surplus argument.
  const Case cases[] = {
      {cfg("NGram"), "ab", {"a", "b"}},
      {cfg("NGram", {V::from_int(3)}), "abcd", {"abc", "bcd"}},
      {cfg("NGram", {V::from_float(2.0), V::from_int(3)}), "abc", {"ab", "abc", "bc"}},
      {cfg("NGram", {V::from_int(1), V::from_int(2), V::boolean(true)}), "abc", {"a", "ab"}},
      {cfg("Simple", {V::from_int(1)}), "a b", {"a", "b"}},
      {cfg("Cangjie", {V::str("unicode"), V::boolean(true)}), "中文ab", {"中", "文", "a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_test::analyse(c.tok, {}, c.text), c.want) << c.tok.name;
}

TEST(Pipeline, BuildErrors) {
  struct Case {
    TokenizerConfig tok;
    std::vector<TokenizerConfig> filters;
    const char* message;
  };
  // The messages also fix the order of checks. Argument types come before ranges, so 0 with "x"
  // complains about the second argument and not about min_gram. The tokenizer is resolved before
  // the filters, and filters are taken in order, so "Bad" is reported and "Worse" is not.
  const Case cases[] = {
      {cfg("simple"), {}, "Unknown tokenizer: simple"},
      {cfg("NGram", {V::from_float(2.5)}), {}, "First argument `min_gram` must be an integer"},
      {cfg("NGram", {V::from_int(0), V::str("x")}), {}, "Second argument `max_gram` must be an integer"},
      {cfg("NGram", {V::from_int(0)}), {}, "min_gram must be >= 1"},
      {cfg("NGram", {V::from_int(3), V::from_int(2)}), {}, "max_gram must be >= min_gram"},
      {cfg("NGram", {V::from_int(1), V::from_int(2), V::from_int(1)}), {},
       "Third argument `prefix_only` must be a boolean"},
      {cfg("NGram", {V::from_float(std::nan(""))}), {}, "First argument `min_gram` must be an integer"},
      {cfg("Cangjie", {V::str("all"), V::from_int(1)}), {},
       "Second argument `use_hmm` to Cangjie must be a boolean"},
      {cfg("Cangjie", {V::from_int(1)}), {}, "First argument `kind` to Cangjie must be a string"},
      {cfg("Cangjie", {V::str("Search")}), {}, "Unknown Cangjie kind: Search"},
      {cfg("Nope"), {cfg("Nope either")}, "Unknown tokenizer: Nope"},
      {cfg("Raw"), {cfg("Lowercase"), cfg("Bad"), cfg("Worse")}, "Unknown token filter: Bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_error(c.tok, c.filters), c.message);
}

TEST(Pipeline, CacheSharesByConfigurationAndKeepsNames) {
  PipelineCache cache;
  const auto simple = cfg("Simple");
  // The same two filters in opposite orders must not share a pipeline, because filters run one
  // after another and the order can change the tokens.
  const std::vector lower_fold = {cfg("Lowercase"), cfg("AsciiFolding")};
  const std::vector fold_lower = {cfg("AsciiFolding"), cfg("Lowercase")};
  auto a = cache.get_or_build_tokenizer("r:a", simple, lower_fold);
  auto b = cache.get_or_build_tokenizer("r:b", simple, lower_fold);
  auto c = cache.get_or_build_tokenizer("r:c", simple, fold_lower);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // A name keeps its pipeline whatever configuration is passed, until the cache is emptied.
  EXPECT_EQ(cache.get_or_build_tokenizer("r:a", cfg("Raw"), {}), a);
  cache.clear();
  auto again = cache.get_or_build_tokenizer("r:a", cfg("Raw"), {});
  EXPECT_NE(again, a);
  // Raw keeps "x y" as one token where Simple would split it, so this shows that the emptied name
  // was rebuilt from the configuration passed now.
  EXPECT_EQ(analyse_token_texts(*again, "x y"), (Strs{"x y"}));
  // A failed build caches nothing and fails again alike.
  for (int i = 0; i < 2; ++i) {
    try {
      // The second pass matters: had the first failure left an entry behind, this call would
      // return instead of throwing and reach ADD_FAILURE.
      cache.get_or_build_tokenizer("r:bad", cfg("Raw"), std::vector{cfg("Stemmer")});
      ADD_FAILURE();
    } catch (const ErrorReport& e) {
      EXPECT_EQ(e.message(), "Missing first argument `language` to Stemmer");
    }
  }
}

TEST(Pipeline, DigestCoversNamesArgumentsAndOrder) {
  const std::vector<TokenizerConfig> none;
  const std::string base = config_digest(cfg("Simple"), none);
  EXPECT_EQ(base.size(), 32u);
  EXPECT_EQ(base, config_digest(cfg("Simple"), none));
  // Arguments count even where the tokenizer ignores them, so two configurations that behave alike
  // can still have different digests.
  EXPECT_NE(base, config_digest(cfg("Simple", {V::from_int(1)}), none));
  EXPECT_NE(config_digest(cfg("Simple"), std::vector{cfg("Lowercase")}),
            config_digest(cfg("Simple"), std::vector{cfg("LowerCase")}));
}

TEST(Pipeline, Windows) {
  auto p = build_token_pipeline(cfg("Whitespace"), {});
  using W = std::set<TokenWindow>;
  struct Case {
    std::string text;
    std::size_t n;
    W want;
  };
  // Repeated windows collapse in the set: "a b a b" with 2 yields ab, ba, ab, hence two entries. A
  // size beyond the token count gives one window of all tokens. For empty text, `{}` expects no
  // window at all, while `{{}}` expects one window without tokens.
  const Case cases[] = {
      {"a b a b", 1, {{"a"}, {"b"}}},
      {"a b a b", 2, {{"a", "b"}, {"b", "a"}}},
      {"a b a b", 4, {{"a", "b", "a", "b"}}},
      {"a b a b", 9, {{"a", "b", "a", "b"}}},
      {"", 1, {}},
      {"", 3, {{}}},
      {"", 0, {{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_windows(*p, c.text, c.n), c.want) << c.text << c.n;
  // Han words stay whole, an emoji separates, and a combining mark (not Alphabetic) ends a word.
  auto simple = build_token_pipeline(cfg("Simple"), std::vector{cfg("AsciiFolding")});
  // The folding filter turns the single character Ǆ into the two letters DZ, and the bytes CC 81
  // are the combining acute accent U+0301.
  EXPECT_EQ(tokenize_windows(*simple, "Ǆ日本 😀 cafe\xCC\x81 日本", 2),
            (W{{"DZ日本", "cafe"}, {"cafe", "日本"}}));
  // Size 0 is refused once there is a token, although the table above accepts it for empty text.
  EXPECT_THROW(tokenize_windows(*p, "a", 0), ErrorReport);
}

}  // namespace
}  // namespace drelm
