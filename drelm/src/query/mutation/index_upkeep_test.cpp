// Indices follow every change of their base relation: a property test over random statements,
// compared with indices built afresh from the final rows, and the faults it guards.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "query/mutation/test_support.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/minhash_lsh.hpp"
#include "runtime/plain_index.hpp"
#include "runtime/search_index_create.hpp"

namespace drelm {
namespace {

using test::I;
using test::S;

NullableColType vec2() { return NullableColType{ColType::vec(VecElementType::F32, 2), true}; }
DataValue V(float a, float b) { return DataValue::vec(Vector(std::vector<float>{a, b})); }

// docs: id Int; text String?, v <F32;2>?, vs [<F32;2>]?, tag Int; with a plain index on tag,
// a full-text and a MinHash-LSH index on text and an HNSW index on v and vs.
StoredRelationMetadata docs_meta() {
  StoredRelationMetadata m;
  m.keys = {test::col("id", ColTypeKind::Int, false)};
  m.non_keys = {
      test::col("text", ColTypeKind::String), ColumnDef{"v", vec2(), nullptr},
      ColumnDef{"vs", NullableColType{ColType::list(vec2(), std::nullopt), true}, nullptr},
      test::col("tag", ColTypeKind::Int, false)};
  return m;
}

void add_indices(ScriptTx& tx, const std::string& base) {
  const Symbol tag[] = {Symbol("tag")};
  create_index(tx, Symbol(ShortStr(base)), Symbol("by_tag"), tag);
  create_fts_index(tx, FtsIndexConfig{base, "words", "text", TokenizerConfig{"Simple", {}}, {}});
  MinHashLshIndexConfig lsh;
  lsh.base_relation = base;
  lsh.index_name = "dup";
  lsh.extractor = "text";
  lsh.tokenizer = TokenizerConfig{"Simple", {}};
  lsh.n_perm = 8;
  lsh.target_threshold = 0.5;
  create_minhash_lsh_index(tx, lsh);
  HnswIndexConfig h;
  h.base_relation = base;
  h.index_name = "near";
  h.vec_dim = 2;
  h.vec_fields = {"v", "vs"};
  h.ef_construction = 8;
  h.m_neighbours = 4;
  create_hnsw_index(tx, h);
}

const std::vector<ColumnDef> kAll = [] {
  auto m = docs_meta();
  std::vector<ColumnDef> all = m.keys;
  all.insert(all.end(), m.non_keys.begin(), m.non_keys.end());
  return all;
}();

std::vector<Tuple> rows(ScriptTx& tx, const RelationHandle& h) { return test::all_rows(tx, h); }

// The graph's nodes at the bottom layer with their vector hashes: (node, hash) of every self row.
std::set<Tuple> hnsw_nodes(ScriptTx& tx, const RelationHandle& index) {
  std::set<Tuple> out;
  for (const Tuple& r : rows(tx, index)) {
    // [layer, fr_id, fr__field, fr__sub_idx, to_id, to__field, to__sub_idx, dist, hash, ignore]
    if (r.size() < 10 || r[0] != I(0) || r[1] != r[4] || r[2] != r[5] || r[3] != r[6]) continue;
    out.insert(Tuple{r[1], r[2], r[3], r[8]});
  }
  return out;
}

DataValue random_text(std::mt19937& rng) {
  static const char* kWords[] = {"red", "green", "blue", "cat", "dog"};
  if (rng() % 4 == 0) return DataValue::null();
  std::string t;
  for (unsigned i = 0, n = 1 + rng() % 3; i < n; ++i) t += std::string(kWords[rng() % 5]) + " ";
  return S(t);
}
DataValue random_vec(std::mt19937& rng) {
  if (rng() % 3 == 0) return DataValue::null();
  return V(static_cast<float>(rng() % 5), static_cast<float>(rng() % 5));
}
DataValue random_vecs(std::mt19937& rng) {
  if (rng() % 3 == 0) return DataValue::null();
  std::vector<DataValue> items;
  for (unsigned i = 0, n = rng() % 3; i < n; ++i) {
    items.push_back(V(static_cast<float>(rng() % 5), static_cast<float>(rng() % 5)));
  }
  return DataValue::list(std::move(items));
}

class IndexConsistency : public ::testing::TestWithParam<bool> {
 protected:
  test::TestDb db{GetParam()};
};

TEST_P(IndexConsistency, RandomStatementsLeaveIndicesAsIfBuiltAfresh) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    auto tx = db.begin();
    create_relation(*tx, Symbol("docs"), docs_meta());
    add_indices(*tx, "docs");
    std::mt19937 rng(seed);
    test::Mutate m(*tx);
    const auto all = test::option("docs", kAll);
    const auto text_only = test::option("docs", {kAll[0], kAll[1], kAll[2]});
    const auto key_only = test::option("docs", {kAll[0]});
    for (int step = 0; step < 40; ++step) {
      const std::int64_t id = static_cast<std::int64_t>(rng() % 6);
      const bool present =
          relation_get(get_relation(*tx, "docs", false), *tx, Tuple{I(id)}).has_value();
      switch (rng() % 4) {
        case 0:
        case 1:
          m(RelationOp::Put, all,
            {{I(id), random_text(rng), random_vec(rng), random_vecs(rng),
              I(static_cast<std::int64_t>(rng() % 3))}});
          break;
        case 2:
          if (present)
            m(RelationOp::Update, text_only, {{I(id), random_text(rng), random_vec(rng)}});
          break;
        default:
          m(RelationOp::Rm, key_only, {{I(id)}});
      }
      if (present && rng() % 5 == 0) {
        auto row = relation_get(get_relation(*tx, "docs", false), *tx, Tuple{I(id)});
        if (row) m(RelationOp::Ensure, all, {*row});
      }
    }

    // The same rows in a fresh relation with fresh indices.
    RelationHandle docs = get_relation(*tx, "docs", false);
    const std::vector<Tuple> final_rows = rows(*tx, docs);
    RelationHandle fresh = create_relation(*tx, Symbol("fresh"), docs_meta());
    for (const Tuple& r : final_rows) {
      tx->storage().put(encode_key_for_store(fresh, r), encode_val_for_store(fresh, r));
    }
    add_indices(*tx, "fresh");
    fresh = get_relation(*tx, "fresh", false);
    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_EQ(rows(*tx, *docs.indices.at("by_tag").relation),
              rows(*tx, *fresh.indices.at("by_tag").relation));
    EXPECT_EQ(rows(*tx, *docs.fts_indices.at("words").relation),
              rows(*tx, *fresh.fts_indices.at("words").relation));
    EXPECT_EQ(hnsw_nodes(*tx, *docs.hnsw_indices.at("near").relation),
              hnsw_nodes(*tx, *fresh.hnsw_indices.at("near").relation));
    // A new MinHash-LSH index draws new seeds: sign the final rows again with the stored ones.
    const LshIndexEntry& dup = docs.lsh_indices.at("dup");
    RelationHandle band = create_relation(*tx, Symbol("band"), dup.relation->metadata);
    RelationHandle inv = create_relation(*tx, Symbol("band_inv"), dup.inverse->metadata);
    std::vector<std::uint32_t> seeds(dup.manifest.perms.size() / 4);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      const auto& p = dup.manifest.perms;
      seeds[i] =
          p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 | std::uint32_t{p[4 * i + 3]} << 24;
    }
    auto pipeline = build_token_pipeline(dup.manifest.tokenizer, dup.manifest.filters);
    BytecodeList code = test::column_code(1);
    std::vector<DataValue> stack;
    for (const Tuple& r : final_rows) {
      lsh_put(*tx, r, IndexExtractor{code, &stack}, *pipeline, 1,
              LshIndexRefs{&band, &inv, &dup.manifest, seeds});
    }
    EXPECT_EQ(rows(*tx, *dup.relation), rows(*tx, band));
    EXPECT_EQ(rows(*tx, *dup.inverse), rows(*tx, inv));
  }
}

// A put or update that nulls a vector column or shortens a list of vectors takes the old nodes
// out of the graph; otherwise later searches and insertions meet nodes without their vectors.
TEST_P(IndexConsistency, VectorsLeavingARowLeaveTheGraph) {
  auto tx = db.begin();
  create_relation(*tx, Symbol("docs"), docs_meta());
  add_indices(*tx, "docs");
  test::Mutate m(*tx);
  const auto all = test::option("docs", kAll);
  m(RelationOp::Put, all, {{I(1), S("a"), V(1, 0), DataValue::list({V(0, 1), V(1, 1)}), I(0)}});
  m(RelationOp::Put, all, {{I(1), S("a"), DataValue::null(), DataValue::list({V(0, 1)}), I(0)}});
  const auto index = *get_relation(*tx, "docs", false).hnsw_indices.at("near").relation;
  EXPECT_EQ(hnsw_nodes(*tx, index).size(), 1u);
  m(RelationOp::Update, test::option("docs", {kAll[0], kAll[3]}), {{I(1), DataValue::null()}});
  EXPECT_TRUE(hnsw_nodes(*tx, index).empty());
  // Later insertions walk the graph without meeting a stale node.
  m(RelationOp::Put, all,
    {{I(2), S("b"), V(2, 2), DataValue::null(), I(0)},
     {I(3), S("c"), V(3, 2), DataValue::list({V(1, 2)}), I(0)}});
  EXPECT_EQ(hnsw_nodes(*tx, index).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Engines, IndexConsistency, ::testing::Values(false, true),
                         test::engine_name);

}  // namespace
}  // namespace drelm
