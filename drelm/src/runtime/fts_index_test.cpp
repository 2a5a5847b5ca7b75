#include "runtime/fts_index.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "expr/op.hpp"
#include "runtime/index_test_support.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {
namespace {

using test::col;
using test::I;
using test::L;
using test::S;
using V = DataValue;

// A base relation docs(id => text) with a full-text index over text, its rows written through
// the index as the mutation paths would.
class FtsIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    tx_ = db_.begin();
    pipeline_ = build_token_pipeline(TokenizerConfig{"Whitespace", {}}, {});
  }

  IndexExtractor extractor() { return IndexExtractor{code_, &stack_}; }
  void put(std::int64_t id, V text) {
    const Tuple row{I(id), std::move(text)};
    test::put_row(*tx_, base_, row);
    fts_put_document(*tx_, row, extractor(), *pipeline_, 1, index_);
  }
  void remove(std::int64_t id, V text) {
    const Tuple row{I(id), std::move(text)};
    test::del_row(*tx_, base_, row);
    fts_remove_document(*tx_, row, extractor(), *pipeline_, 1, index_);
  }
  FtsScoreMap search(const FtsQueryExpr& e, FtsScoreKind kind = FtsScoreKind::Tf,
                     std::uint64_t n = 0) {
    return fts_search(*tx_, e, index_, kind, n);
  }

  test::TestDb db_{false};
  std::unique_ptr<ScriptTx> tx_;
  TokenPipelinePtr pipeline_;
  RelationHandle base_ = test::relation("docs", 10, {col("id")}, {col("text")});
  RelationHandle index_ =
      test::relation("docs:fts", 11, {col("word"), col("src_id")},
                     {col("offset_from"), col("offset_to"), col("position"), col("total_length")});
  BytecodeList code_ = test::column_code(1);
  std::vector<V> stack_;
};

FtsQueryExpr lit(std::string text, bool prefix = false, double booster = 1.0) {
  return FtsQueryExpr{FtsQueryLiteral{std::move(text), prefix, booster}};
}
FtsQueryExpr near(std::vector<std::string> words, std::uint32_t d) {
  FtsQueryNear n;
  for (auto& w : words) n.terms.push_back(FtsQueryLiteral{std::move(w), false, 1.0});
  n.distance = d;
  return FtsQueryExpr{std::move(n)};
}
Tuple key(std::int64_t id) { return Tuple{I(id)}; }

TEST_F(FtsIndex, WritesOneRowPerWordAndDocument) {
  put(1, S("a b a"));
  put(2, V::null());
  put(3, S(""));
  const std::vector<Tuple> want = {
      {S("a"), I(1), L({I(0), I(4)}), L({I(1), I(5)}), L({I(0), I(2)}), I(3)},
      {S("b"), I(1), L({I(2)}), L({I(3)}), L({I(1)}), I(3)}};
  EXPECT_EQ(test::all_rows(*tx_, index_), want);
  std::string code;
  EXPECT_EQ(test::error_of([&] { put(4, I(42)); }, &code),
            "FTS index extractor must return a string, got 42");
  EXPECT_EQ(code, "eval::fts::extractor::invalid_return_type");
}

// Postings are written straight from the token offsets: their bytes must be exactly the stored
// row encoding of the four values, for offsets and positions of every integer width and for
// lists with one-byte and three-byte headers.
TEST_F(FtsIndex, PostingBytesAreTheStoredRowEncoding) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += (i ? " w" : "w") + std::to_string(i % 150);
  for (int i = 0; i < 20; ++i) text += " w149";  // a list of more than 15 items
  text += std::string(70000, ' ') + "w7";
  put(1, S(text));
  std::size_t checked = 0;
  for (const Tuple& row : test::all_rows(*tx_, index_)) {
    const auto stored = tx_->storage().get(encode_key_for_store(index_, row), false);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, encode_val_only_for_store(index_, std::span(row).subspan(2)))
        << data_value_text(row[0]);
    ++checked;
  }
  EXPECT_EQ(checked, 150u);
}

TEST_F(FtsIndex, ReplacingNeedsTheOldDocumentRemovedFirst) {
  put(1, S("old words"));
  put(1, S("new words"));
  EXPECT_EQ(fts_term_postings(*tx_, FtsQueryLiteral{"old", false, 1}, index_).size(), 1u);
  remove(1, S("new words"));
  remove(1, S("old words"));
  EXPECT_TRUE(test::all_rows(*tx_, index_).empty());
  put(1, S("new words"));
  EXPECT_EQ(test::all_rows(*tx_, index_).size(), 2u);
  remove(1, V::null());  // a Null document removes nothing
  EXPECT_EQ(test::all_rows(*tx_, index_).size(), 2u);
}

TEST_F(FtsIndex, ExactAndPrefixTerms) {
  put(1, S("cat"));
  put(2, S("cats category"));
  put(3, S("ca"));
  auto keys = [&](std::string text, bool prefix) {
    std::vector<Tuple> out;
    for (auto& p : fts_term_postings(*tx_, FtsQueryLiteral{std::move(text), prefix, 1}, index_)) {
      out.push_back(p.src_key);
    }
    return out;
  };
  EXPECT_EQ(keys("cat", false), (std::vector<Tuple>{key(1)}));
  EXPECT_EQ(keys("cat", true), (std::vector<Tuple>{key(1), key(2), key(2)}));
  EXPECT_TRUE(keys("dog", true).empty());
}

TEST_F(FtsIndex, EveryQueryFormWithItsScore) {
  put(1, S("x a y a"));
  put(2, S("a b"));
  put(3, S("b b b"));
  put(4, S("p0 a p2 p3 p4 p5 p6 p7 p8 p9 a"));
  put(5, S("b c a"));
  auto both = FtsQueryExpr{FtsQueryExpr::And{{lit("a"), lit("b")}}};
  auto either = FtsQueryExpr{FtsQueryExpr::Or{{lit("a"), lit("b")}}};
  FtsQueryExpr::Not n;
  n.sides.push_back(lit("a"));
  n.sides.push_back(lit("b"));
  struct Case {
    const char* name;
    FtsQueryExpr expr;
    FtsScoreMap want;
  };
  Case cases[] = {
      {"literal", lit("a"), {{key(1), 2}, {key(2), 1}, {key(4), 2}, {key(5), 1}}},
      {"booster", lit("b", false, 2.5), {{key(2), 2.5}, {key(3), 7.5}, {key(5), 2.5}}},
      {"and", std::move(both), {{key(2), 2}, {key(5), 2}}},
      {"or keeps the larger",
       std::move(either),
       {{key(1), 2}, {key(2), 1}, {key(3), 3}, {key(4), 2}, {key(5), 1}}},
      {"not", FtsQueryExpr{std::move(n)}, {{key(1), 2}, {key(4), 2}}},
      // Row 5 has b at 0, a at 2; row 2 has a at 0, b at 1; row 4's a's are 9 apart from nothing.
      {"near 1", near({"a", "b"}, 1), {{key(2), 2}}},
      {"near 2", near({"a", "b"}, 2), {{key(2), 2}, {key(5), 2}}},
      {"near single", near({"a"}, 1), {{key(1), 2}, {key(2), 1}, {key(4), 2}, {key(5), 1}}},
      {"missing", lit("zzz"), {}},
  };
  for (auto& c : cases) EXPECT_EQ(search(c.expr), c.want) << c.name;
}

TEST_F(FtsIndex, NearKeepsTheSmallerPositions) {
  put(1, S("a z b z z z z z z z a"));  // a at 0 and 10, b at 2
  EXPECT_EQ(search(near({"a", "b"}, 2)), (FtsScoreMap{{key(1), 2}}));
  EXPECT_TRUE(search(near({"a", "b"}, 1)).empty());
  // The third literal is measured from the retained position 0.
  put(2, S("a z b z z z z z z z a c"));  // c at 11: near a's 10, not the retained 0
  EXPECT_TRUE(search(near({"a", "b", "c"}, 2)).empty());
}

// A prefix literal may have several postings in one row (one per word): as the first literal of a
// proximity group the last of them in key order counts, as a later one the first.
TEST_F(FtsIndex, NearWithPrefixLiterals) {
  put(1, S("ab c x aa"));  // a*: aa at 3, then ab at 0 (key order); c at 1
  put(2, S("a bz b"));     // a at 0; b*: b at 2, then bz at 1
  auto group = [](FtsQueryLiteral first, FtsQueryLiteral second) {
    FtsQueryNear n;
    n.terms = {std::move(first), std::move(second)};
    n.distance = 1;
    return FtsQueryExpr{std::move(n)};
  };
  EXPECT_EQ(search(group({"a", true, 1}, {"c", false, 1})), (FtsScoreMap{{key(1), 2}}));
  EXPECT_TRUE(search(group({"a", false, 1}, {"b", true, 1})).empty());
}

TEST_F(FtsIndex, TfIdfCountsDistinctRows) {
  put(1, S("cat cats"));
  put(2, S("dog"));
  const double n_docs = 2;
  auto idf = [&](double n) { return std::log((n_docs - n + 0.5) / (n + 0.5) + 1); };
  // Two postings of one row: n is one row, so the weight stays positive.
  auto got = search(lit("cat", true), FtsScoreKind::TfIdf, 2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[key(1)], idf(1));
  EXPECT_GT(got[key(1)], 0);
  auto dog = search(lit("dog"), FtsScoreKind::TfIdf, 2);
  EXPECT_DOUBLE_EQ(dog[key(2)], idf(1));
}

TEST_F(FtsIndex, SearchRowsRanksCutsFiltersAndBindsScores) {
  put(1, S("a"));
  put(2, S("a a a"));
  put(3, S("a a"));
  FtsSearchParams p;
  p.base = &base_;
  p.index = &index_;
  p.kind = FtsScoreKind::Tf;
  p.k = 2;
  p.bind_score = true;
  RowCountCache counts;
  auto rows = fts_search_rows(*tx_, "A", p, *pipeline_, stack_, counts);
  // Whitespace without lower-casing: 'A' matches nothing.
  EXPECT_TRUE(rows.empty());
  rows = fts_search_rows(*tx_, "a", p, *pipeline_, stack_, counts);
  EXPECT_EQ(rows,
            (std::vector<Tuple>{{I(2), S("a a a"), test::F(3)}, {I(3), S("a a"), test::F(2)}}));
  // k of 2^63 sizes nothing.
  p.k = std::uint64_t{1} << 63;
  EXPECT_EQ(fts_search_rows(*tx_, "a", p, *pipeline_, stack_, counts).size(), 3u);
  // A filter sees every ranked row before the cut: here only row 1 passes (id < 2).
  BytecodeList filter = test::column_code(0);
  Bytecode two;
  two.kind = Bytecode::Kind::Const;
  two.val = I(2);
  filter.push_back(two);
  Bytecode lt;
  lt.kind = Bytecode::Kind::Apply;
  lt.arity = 2;
  lt.op = &OP_LT;
  filter.push_back(lt);
  p.filter = filter;
  p.k = 1;
  EXPECT_EQ(fts_search_rows(*tx_, "a", p, *pipeline_, stack_, counts),
            (std::vector<Tuple>{{I(1), S("a"), test::F(1)}}));
  p.filter = {};
  p.kind = FtsScoreKind::TfIdf;
  EXPECT_EQ(fts_search_rows(*tx_, "a", p, *pipeline_, stack_, counts).size(), 1u);
  EXPECT_EQ(counts.at("docs"), 3u);
  // An empty query reads nothing.
  EXPECT_TRUE(fts_search_rows(*tx_, "a^0", p, *pipeline_, stack_, counts).empty());
}

TEST(FtsScoreKind, FromValue) {
  EXPECT_EQ(fts_score_kind_from_value(S("tf")), FtsScoreKind::Tf);
  EXPECT_EQ(fts_score_kind_from_value(S("tf_idf")), FtsScoreKind::TfIdf);
  EXPECT_EQ(test::error_of([] { fts_score_kind_from_value(S("TF")); }),
            "Unknown score kind for FTS: TF");
  for (const V& v : {I(1), V::null()}) {
    EXPECT_EQ(test::error_of([&] { fts_score_kind_from_value(v); }),
              "Score kind for FTS must be a string");
  }
}

}  // namespace
}  // namespace drelm
