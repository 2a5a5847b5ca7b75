/*
 * Tests signatures and band keys as pure functions, then the index over an in-transaction base
 * relation. The fixture's put writes the base row and its index entries together, and find
 * searches without a filter. Expected counts follow from four bands per indexed row, so changing
 * the fixture's manifest or seeds changes them too.
 */
#include "runtime/minhash_lsh.hpp"

#include <xxhash.h>

#include <gtest/gtest.h>

#include "runtime/index_test_support.hpp"

namespace drelm {
namespace {

using test::col;
using test::I;
using test::L;
using test::S;
using V = DataValue;

TEST(MinHash, Signatures) {
  const std::vector<std::uint32_t> seeds = {1, 2, 3};
  const MinHashSignature none(3, 0xFFFFFFFFu);
  EXPECT_EQ(minhash_compute({}, seeds), none);
  EXPECT_EQ(minhash_compute_2({}, seeds), none);
  // `b` has the distinct elements of `a` in another order and with a repeat, so the signatures
  // must agree. An integer and a float of equal value must not.
  const Tuple a{I(1), I(2)}, b{I(2), I(1), I(1)}, c{I(1), test::F(1.0)};
  EXPECT_EQ(minhash_compute(a, seeds), minhash_compute(b, seeds));
  EXPECT_NE(minhash_compute(Tuple{I(1)}, seeds), minhash_compute(Tuple{test::F(1.0)}, seeds));
  // The empty window feeds eight zero bytes.
  const std::string zeros(8, '\0');
  const auto empty_window = minhash_compute_2({TokenWindow{}}, seeds);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    EXPECT_EQ(empty_window[i], XXH32(zeros.data(), 8, seeds[i]));
  }
  // One token: the count 1 in eight bytes, then "ab" and its end byte. Position 1 of the signature
  // belongs to seed 2.
  const std::string one = std::string("\x01\0\0\0\0\0\0\0", 8) + "ab\xFF";
  EXPECT_EQ(minhash_compute_2({TokenWindow{"ab"}}, seeds)[1], XXH32(one.data(), one.size(), 2));
  EXPECT_EQ(minhash_random_seeds(5).size(), 5u);
}

TEST(MinHash, BandKeys) {
  MinHashSignature sig;
  for (std::uint32_t v = 0; v < 8; ++v) sig.push_back(v);
  const auto keys = lsh_band_keys(sig, 2, 4);
  ASSERT_EQ(keys.size(), 4u);
  // Band 3 holds values 6 and 7, four bytes each, followed by the band number 3 in two bytes.
  EXPECT_EQ(keys[3], std::string("\x06\0\0\0\x07\0\0\0\x03\0", 10));
  // 5 rows * 4 bytes + 2 bytes of band number = 22.
  EXPECT_EQ(lsh_band_keys(MinHashSignature(100, 0), 5, 20).front().size(), 22u);
}

TEST(MinHash, BandsAndRowsByQuadrature) {
  using Pair = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(lsh_choose_bands_and_rows(0.9, 200, 0.5, 0.5), Pair(8, 25));
  // 25 bands of 5 rows use 125 of the 128 values; the split need not use them all.
  EXPECT_EQ(lsh_choose_bands_and_rows(0.5, 128, 0.5, 0.5), Pair(25, 5));
  EXPECT_EQ(lsh_choose_bands_and_rows(0.5, 1, 0.5, 0.5), Pair(1, 1));
  // One band of one row: FP = t^2/2, FN = (1 - t)^2/2.
  EXPECT_NEAR(lsh_false_positive_probability(0.5, 1, 1), 0.125, 1e-6);
  // (1 - 0.25)^2 / 2 = 0.5625 / 2 = 0.28125.
  EXPECT_NEAR(lsh_false_negative_probability(0.25, 1, 1), 0.28125, 1e-6);
}

// docs(id => text) with an index over text: Whitespace tokens, windows of one token, 4 bands of
// 2 rows.
class LshIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    tx_ = db_.begin();
    pipeline_ = build_token_pipeline(TokenizerConfig{"Whitespace", {}}, {});
    manifest_.n_gram = 1;
    manifest_.n_bands = 4;
    manifest_.n_rows_in_band = 2;
    manifest_.num_perm = 8;
    seeds_ = {11, 22, 33, 44, 55, 66, 77, 88};
    // The refs hold a span over seeds_ and pointers to other members, so seeds_ must be filled
    // first and not resized afterwards. Its 8 seeds make exactly 4 bands of 2 rows.
    refs_ = LshIndexRefs{&index_, &inverse_, &manifest_, seeds_};
  }
  // lsh_put doesn't write the base row, and a search fails on a candidate without one, so both are
  // written here.
  void put(std::int64_t id, V value) {
    const Tuple row{I(id), std::move(value)};
    test::put_row(*tx_, base_, row);
    lsh_put(*tx_, row, IndexExtractor{code_, &stack_}, *pipeline_, 1, refs_);
  }
  std::vector<Tuple> find(V query, std::optional<std::uint64_t> k = std::nullopt) {
    LshSearchParams p;
    p.base = &base_;
    p.refs = refs_;
    p.k = k;
    return lsh_search(*tx_, query, p, *pipeline_, stack_);
  }
  std::size_t band_rows() { return test::all_rows(*tx_, index_).size(); }

  test::TestDb db_{false};
  std::unique_ptr<ScriptTx> tx_;
  TokenPipelinePtr pipeline_;
  MinHashLshIndexManifest manifest_;
  std::vector<std::uint32_t> seeds_;
  LshIndexRefs refs_;
  RelationHandle base_ = test::relation("docs", 10, {col("id")}, {col("text")});
  RelationHandle index_ = test::relation("docs:lsh", 11, {col("hash"), col("src_id")}, {});
  RelationHandle inverse_ = test::relation("docs:lsh:inv", 12, {col("id")}, {col("minhash")});
  BytecodeList code_ = test::column_code(1);
  std::vector<V> stack_;
};

TEST_F(LshIndex, PutRemoveAndSearch) {
  put(1, S("the quick brown fox"));
  put(2, S("the quick brown fox"));
  put(3, S("entirely different words here"));
  put(1, S("the quick brown fox"));  // again: still one set of bands
  // Three rows with 4 bands each; the second put of row 1 removed its bands and wrote the same
  // ones back.
  EXPECT_EQ(band_rows(), 12u);
  auto found = find(S("the quick brown fox"));
  // Results come in the order the band scans find them, so they are sorted before comparing.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<Tuple>{{I(1), S("the quick brown fox")},
                                       {I(2), S("the quick brown fox")}}));
  EXPECT_EQ(find(S("the quick brown fox"), 1).size(), 1u);
  EXPECT_TRUE(find(V::null()).empty());
  EXPECT_EQ(test::error_of([&] { find(I(5)); }), "Cannot search for value 5 in a LSH index");
  EXPECT_EQ(test::error_of([&] { put(4, I(5)); }), "Cannot put value 5 into a LSH index");

  // A Null value removes the bands and leaves the inverse row, which a removal then deletes.
  put(2, V::null());
  // 12 band rows less the 4 of row 2.
  EXPECT_EQ(band_rows(), 8u);
  // Rows 1, 2 and 3; the refused value of row 4 threw before its inverse row was written.
  EXPECT_EQ(test::all_rows(*tx_, inverse_).size(), 3u);
  lsh_remove(*tx_, Tuple{I(2)}, 1, std::nullopt, index_, inverse_);
  EXPECT_EQ(test::all_rows(*tx_, inverse_).size(), 2u);
  lsh_remove(*tx_, Tuple{I(2)}, 1, std::nullopt, index_, inverse_);  // nothing left: no error

  // A candidate whose base row is gone is a corrupt index.
  test::del_row(*tx_, base_, Tuple{I(3)});
  EXPECT_EQ(test::error_of([&] { find(S("entirely different words here")); }),
            "Tuple not found in base LSH relation");
}

// A list without elements keeps 0xFFFFFFFF at every position, which still makes ordinary band
// keys. It is therefore indexed and can be found, unlike Null.
TEST_F(LshIndex, EmptyValuesShareOneSignature) {
  put(1, L({}));
  put(2, S(""));
  put(3, L({I(1), I(2)}));
  auto found = find(L({}));
  std::sort(found.begin(), found.end());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0][0], I(1));
  EXPECT_EQ(found[1][0], I(2));
  EXPECT_EQ(find(L({I(2), I(1), I(1)})), (std::vector<Tuple>{{I(3), L({I(1), I(2)})}}));
}

}  // namespace
}  // namespace drelm
