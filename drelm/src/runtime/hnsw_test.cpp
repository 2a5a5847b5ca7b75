#include "runtime/hnsw.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "expr/op.hpp"
#include "runtime/hnsw_graph.hpp"
#include "runtime/hnsw_view.hpp"
#include "runtime/hnsw_walk.hpp"
#include "runtime/index_test_support.hpp"

namespace drelm {
namespace {

using test::col;
using test::I;
using test::L;
using test::S;
using V = DataValue;

V vec(std::vector<float> v) { return V::vec(Vector(std::move(v))); }

// vecs(id => v, extra) with an HNSW index over v (and extra, a list of vectors, when asked).
class Hnsw : public ::testing::Test {
 protected:
  void SetUp() override {
    tx_ = db_.begin();
    configure(2, 8, 2);
  }
  void configure(std::uint64_t dim, std::uint64_t ef_construction, std::uint64_t m) {
    manifest_.vec_dim = dim;
    manifest_.dtype = VecElementType::F32;
    manifest_.vec_fields = {1};
    manifest_.distance = HnswDistance::L2;
    manifest_.ef_construction = ef_construction;
    manifest_.m_neighbours = m;
    manifest_.m_max = m;
    manifest_.m_max0 = 2 * m;
    manifest_.level_multiplier = 1 / std::log(static_cast<double>(m));
  }
  HnswIndexRefs refs() { return HnswIndexRefs{&base_, &index_, &manifest_}; }
  bool put(const Tuple& row, std::span<const Bytecode> filter = {}) {
    test::put_row(*tx_, base_, row);
    return hnsw_put(*tx_, refs(), filter, stack_, row);
  }
  void remove(const Tuple& row) {
    hnsw_remove(*tx_, refs(), row);
    test::del_row(*tx_, base_, row);
  }
  HnswSearchParams params(std::uint64_t k, std::uint64_t ef) {
    HnswSearchParams p;
    p.refs = refs();
    p.k = k;
    p.ef = ef;
    return p;
  }
  std::vector<std::int64_t> ids(const std::vector<Tuple>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r[0].get_int());
    return out;
  }
  std::vector<Tuple> rows() { return test::all_rows(*tx_, index_); }
  std::size_t rows_on_layer(std::int64_t layer) {
    std::size_t n = 0;
    for (const auto& r : rows()) n += r[0] == I(layer);
    return n;
  }
  // Self rows (key [layer, X, X], one key column): the nodes of a layer.
  std::size_t nodes_on_layer(std::int64_t layer) {
    std::size_t n = 0;
    for (const auto& r : rows()) {
      n += r[0] == I(layer) && r[1] == r[4] && r[2] == r[5] && r[3] == r[6];
    }
    return n;
  }

  test::TestDb db_{false};
  std::unique_ptr<ScriptTx> tx_;
  HnswIndexManifest manifest_;
  RelationHandle base_ = test::relation("vecs", 10, {col("id")}, {col("v"), col("extra")});
  RelationHandle index_ =
      test::relation("vecs:h", 11,
                     {col("layer"), col("fr_id"), col("fr__field"), col("fr__sub_idx"),
                      col("to_id"), col("to__field"), col("to__sub_idx")},
                     {col("dist"), col("hash"), col("ignore_link")});
  std::vector<V> stack_;
};

TEST_F(Hnsw, EmptyIndexAndWrongLength) {
  EXPECT_TRUE(
      hnsw_knn_search(*tx_, Vector(std::vector<float>{0, 0}), params(3, 10), stack_).empty());
  EXPECT_EQ(test::error_of([&] {
              hnsw_knn_search(*tx_, Vector(std::vector<float>{0, 0, 0}), params(3, 10), stack_);
            }),
            "query vector dimension mismatch");
  EXPECT_FALSE(put({I(1), V::null(), V::null()}));
  EXPECT_FALSE(put({I(2), I(7), V::null()}));
  EXPECT_TRUE(rows().empty());
}

TEST_F(Hnsw, FirstNodeOpensItsLayersAndSamePutWritesNothing) {
  ASSERT_TRUE(put({I(1), vec({1, 2}), V::null()}));
  auto all = rows();
  ASSERT_FALSE(all.empty());
  // The marker row comes last (layer 1), naming the top layer; no links yet.
  const Tuple& marker = all.back();
  EXPECT_EQ(marker[0], I(1));
  ASSERT_TRUE(marker[7].is_int());
  const std::int64_t top = marker[7].get_int();
  EXPECT_EQ(all.size(), static_cast<std::size_t>(1 - top) + 1);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(all[i][0], I(top + static_cast<std::int64_t>(i)));
    EXPECT_EQ(all[i][7], test::F(0.0));
    EXPECT_TRUE(all[i][8].is_bytes() && all[i][8].get_bytes().size() == 32);
  }
  ASSERT_TRUE(put({I(1), vec({1, 2}), V::null()}));
  EXPECT_EQ(rows(), all);
}

TEST_F(Hnsw, LevelsAreBounded) {
  manifest_.level_multiplier = INFINITY;
  ASSERT_TRUE(put({I(1), vec({1, 2}), V::null()}));
  auto all = rows();
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kHnswMaxLevel) + 2);
  EXPECT_EQ(all.back()[7], I(-kHnswMaxLevel));
}

TEST_F(Hnsw, SearchWithKRadiusFilterAndBindings) {
  for (int i = 0; i < 10; ++i) put({I(i), vec({static_cast<float>(i), 0}), V::null()});
  const Vector q(std::vector<float>{0, 0});
  EXPECT_EQ(ids(hnsw_knn_search(*tx_, q, params(3, 10), stack_)),
            (std::vector<std::int64_t>{0, 1, 2}));
  // Squared distances: a radius of 4 keeps the point at Euclidean distance 2.
  auto p = params(10, 10);
  p.radius = 4;
  EXPECT_EQ(ids(hnsw_knn_search(*tx_, q, p, stack_)), (std::vector<std::int64_t>{0, 1, 2}));
  // A filter that rejects the nearest lets the fourth move up: id != 0.
  BytecodeList filter = test::column_code(0);
  Bytecode zero;
  zero.kind = Bytecode::Kind::Const;
  zero.val = I(0);
  Bytecode neq;
  neq.kind = Bytecode::Kind::Apply;
  neq.arity = 2;
  neq.op = get_op("neq");
  ASSERT_NE(neq.op, nullptr);
  filter.push_back(zero);
  filter.push_back(neq);
  p = params(3, 10);
  p.filter = filter;
  EXPECT_EQ(ids(hnsw_knn_search(*tx_, q, p, stack_)), (std::vector<std::int64_t>{1, 2, 3}));
  // Bindings: field name, position (Null for a vector column), distance, vector.
  p = params(1, 10);
  p.bind_field = p.bind_field_idx = p.bind_distance = p.bind_vector = true;
  auto got = hnsw_knn_search(*tx_, Vector(std::vector<float>{2, 1}), p, stack_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            (Tuple{I(2), vec({2, 0}), V::null(), S("v"), V::null(), test::F(1.0), vec({2, 0})}));
  // k = 2^63 and ef = 2^63 size nothing.
  EXPECT_EQ(hnsw_knn_search(*tx_, q, params(std::uint64_t{1} << 63, std::uint64_t{1} << 63), stack_)
                .size(),
            10u);
}

TEST_F(Hnsw, ListColumnsAndLinksWithinOneRow) {
  // The vectors of one row link to each other: a row alone in the graph is found whole, and
  // links within a row are followed like any other. One layer keeps the entry point fixed.
  manifest_.vec_fields = {2};
  manifest_.level_multiplier = 0;
  auto p = params(5, 10);
  p.bind_field_idx = p.bind_vector = true;
  const Vector origin(std::vector<float>{0, 0});
  ASSERT_TRUE(put({I(1), V::null(), L({vec({0, 0}), I(7), vec({0, 1})})}));
  EXPECT_EQ(hnsw_knn_search(*tx_, Vector(std::vector<float>{0, 1}), p, stack_).size(), 2u);
  ASSERT_TRUE(put({I(2), V::null(), L({vec({5, 5})})}));
  auto got = hnsw_knn_search(*tx_, origin, p, stack_);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0][3], I(0));
  EXPECT_EQ(got[0][4], vec({0, 0}));
  EXPECT_EQ(got[1][3], I(2));
  EXPECT_EQ(got[1][4], vec({0, 1}));
  // Changing one vector of the row replaces that node only, and its links within the row go
  // with the old node: every link row still leads to a node of the graph.
  const auto before = nodes_on_layer(0);
  ASSERT_TRUE(put({I(1), V::null(), L({vec({0, 0}), I(7), vec({9, 9})})}));
  EXPECT_EQ(nodes_on_layer(0), before);
  std::set<Tuple> nodes;
  for (const auto& r : rows()) {
    if (r[0] == I(0) && r[1] == r[4] && r[2] == r[5] && r[3] == r[6])
      nodes.insert({r[4], r[5], r[6]});
  }
  for (const auto& r : rows()) {
    if (r[0] != I(0)) continue;
    EXPECT_TRUE(nodes.contains({r[4], r[5], r[6]})) << tuple_text(r);
  }
  got = hnsw_knn_search(*tx_, origin, p, stack_);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2][4], vec({9, 9}));
}

TEST_F(Hnsw, FilterFalseRemovesTheRow) {
  ASSERT_TRUE(put({I(1), vec({1, 1}), V::null()}));
  BytecodeList never;
  Bytecode f;
  f.kind = Bytecode::Kind::Const;
  f.val = V::boolean(false);
  never.push_back(f);
  EXPECT_FALSE(put({I(1), vec({1, 1}), V::null()}, never));
  EXPECT_TRUE(rows().empty());
  never[0].val = I(3);
  std::string code;
  test::error_of([&] { put({I(1), vec({1, 1}), V::null()}, never); }, &code);
  EXPECT_EQ(code, "eval::predicate_not_bool");
}

TEST_F(Hnsw, RemovalRepairsNeighboursAndEmptiesTheGraph) {
  manifest_.level_multiplier = 0;  // every node on layer 0 only
  put({I(1), vec({0, 0}), V::null()});
  put({I(2), vec({1, 0}), V::null()});
  auto self2 = [&] {
    for (const auto& r : rows()) {
      if (r[0] == I(0) && r[1] == I(2) && r[4] == I(2)) return r[7];
    }
    return V::null();
  };
  EXPECT_EQ(self2(), test::F(1.0));
  remove({I(1)});
  EXPECT_EQ(self2(), test::F(0.0));
  // Node 1 was the entry point (first on the top layer) though not alone: the marker row now
  // names node 2's row.
  const Tuple marker = rows().back();
  ASSERT_EQ(marker[0], I(1));
  EXPECT_EQ(marker[8], V::bytes(encode_key_for_store(
                           index_, Tuple{I(0), I(2), I(1), I(-1), I(2), I(1), I(-1)})));
  for (const auto& r : rows()) EXPECT_NE(r[1], I(1)) << tuple_text(r);
  EXPECT_EQ(ids(hnsw_knn_search(*tx_, Vector(std::vector<float>{0, 0}), params(3, 10), stack_)),
            (std::vector<std::int64_t>{2}));
  remove({I(2)});
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(
      hnsw_knn_search(*tx_, Vector(std::vector<float>{0, 0}), params(3, 10), stack_).empty());
}

TEST_F(Hnsw, SelectionKeepsPrunedNodesOnlyWhenAsked) {
  VectorCache cache(HnswDistance::L2);
  auto node = [](std::int64_t id) { return CompoundKey{{I(id)}, 1, -1}; };
  cache.put(node(1), Vector(std::vector<float>{1, 0}));
  cache.put(node(2), Vector(std::vector<float>{2, 0}));
  cache.put(node(3), Vector(std::vector<float>{0, 1}));
  const hnsw::Neighbours candidates = {{node(1), 1.0}, {node(2), 4.0}, {node(3), 1.0}};
  const hnsw::Graph g(*tx_, index_);
  const BaseRowLookup none = [](std::span<const DataValue>) { return std::optional<Tuple>(); };
  const Vector q(std::vector<float>{0, 0});
  auto ids_of = [](const hnsw::Neighbours& n) {
    std::vector<std::int64_t> out;
    for (const auto& [k, d] : n) out.push_back(k.keys[0].get_int());
    return out;
  };
  // Node 2 is nearer to node 1 than to the query, so the heuristic drops it.
  auto plain = hnsw::select_neighbours(g, q, candidates, 3, 0, false, false, cache, none);
  std::sort(plain.begin(), plain.end(),
            [](auto& a, auto& b) { return a.first.keys < b.first.keys; });
  EXPECT_EQ(ids_of(plain), (std::vector<std::int64_t>{1, 3}));
  auto kept = hnsw::select_neighbours(g, q, candidates, 3, 0, false, true, cache, none);
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.back().first, node(2));
  EXPECT_EQ(hnsw::select_neighbours(g, q, candidates, 1, 0, false, true, cache, none).size(), 1u);
}

// The selection measures the selected vectors against each candidate together, settling most
// comparisons by a floor of the distance: it selects exactly what comparing each pair in turn
// selects, in the same order, for every distance, with repeated candidates, equal and NaN
// distances, and candidates whose distance to the query equals their distance to another.
TEST_F(Hnsw, SelectionEqualsComparingEachPairInTurn) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  auto node = [](std::int64_t id) { return CompoundKey{{I(id)}, 1, -1}; };
  const hnsw::Graph g(*tx_, index_);
  const BaseRowLookup none = [](std::span<const DataValue>) { return std::optional<Tuple>(); };
  auto random_vector = [&] {
    std::vector<float> v(128);
    for (auto& x : v) x = normal(rng);
    return Vector(std::move(v));
  };
  for (const HnswDistance distance :
       {HnswDistance::L2, HnswDistance::InnerProduct, HnswDistance::Cosine}) {
    VectorCache cache(distance);
    const Vector q = random_vector();
    hnsw::Neighbours candidates;
    for (std::int64_t id = 0; id < 48; ++id) {
      Vector v = random_vector();
      if (id % 7 == 3) {  // close beside the previous one
        std::vector<float> near = cache.vector(node(id - 1)).f32();
        near[static_cast<std::size_t>(id) % 128] += 1e-3f;
        v = Vector(std::move(near));
      }
      cache.put(node(id), v);
      double d = vector_distance(distance, q, v);
      if (id % 11 == 5) d = vector_distance(distance, cache.vector(node(id - 1)), v);
      if (id % 13 == 6) d = candidates.back().second;
      if (id == 20) d = std::nan("");
      candidates.emplace_back(node(id), d);
    }
    // Beside the query on either side: the second's distance to the first, which the first
    // (selected before it) does not beat.
    std::vector<float> side = q.f32();
    side[0] += 0.5f;
    cache.put(node(100), Vector(side));
    side[0] -= 1.0f;
    cache.put(node(101), Vector(side));
    candidates.emplace_back(node(100), vector_distance(distance, q, cache.vector(node(100))));
    candidates.emplace_back(
        node(101), vector_distance(distance, cache.vector(node(100)), cache.vector(node(101))));
    candidates.emplace_back(node(4), candidates[9].second);  // given again, at another distance
    candidates.emplace_back(node(30), 0.0);
    for (const bool keep_pruned : {false, true}) {
      for (const std::uint64_t m : {std::uint64_t{1}, std::uint64_t{16}, std::uint64_t{64}}) {
        hnsw::NodeQueue work;
        for (const auto& [k, d] : candidates) work.push(k, d);
        hnsw::Neighbours want;
        std::vector<const Vector*> kept;
        hnsw::NodeQueue discarded;
        while (!work.empty() && want.size() < m) {
          auto [e, de] = work.pop_nearest();
          const Vector& ve = cache.vector(e);
          bool rejected = false;
          for (const Vector* vr : kept)
            rejected = rejected || de > vector_distance(distance, *vr, ve);
          if (!rejected) {
            kept.push_back(&ve);
            want.emplace_back(e, de);
          } else if (keep_pruned) {
            discarded.push(e, de);
          }
        }
        while (keep_pruned && !discarded.empty() && want.size() < m)
          want.push_back(discarded.pop_nearest());
        const auto got =
            hnsw::select_neighbours(g, q, candidates, m, 0, false, keep_pruned, cache, none);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].first, want[i].first) << i;
          EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].second),
                    std::bit_cast<std::uint64_t>(want[i].second))
              << i;
        }
      }
    }
  }
}

// Every node's stored count equals its live links, near the layer's bound on the whole; every
// link row has its reverse row, and after removals no row names a removed node and a search
// wide enough still reaches every remaining node.
TEST_F(Hnsw, CountsLinksAndReachabilityAfterTrimmingAndRemoval) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0, 1);
  for (int i = 0; i < 60; ++i) put({I(i), vec({u(rng), u(rng)}), V::null()});
  auto check = [&](const std::set<std::int64_t>& gone) {
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> live;
    std::map<std::pair<std::int64_t, std::int64_t>, double> stored;
    std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> links;
    for (const auto& r : rows()) {
      if (r[0] == I(1)) continue;
      EXPECT_FALSE(gone.contains(r[1].get_int()) || gone.contains(r[4].get_int())) << tuple_text(r);
      const auto at = std::make_pair(r[0].get_int(), r[1].get_int());
      if (r[1] == r[4]) {
        stored[at] = r[7].get_float();
        continue;
      }
      links.emplace(r[0].get_int(), r[1].get_int(), r[4].get_int());
      if (!r[9].get_bool()) ++live[at];
    }
    EXPECT_GE(stored.size(), 60 - gone.size());
    // A node keeps a link past the bound only where its target would be cut off without it, so
    // the links of each layer stay near the bound on the whole (m 2 leaves little room above 0).
    std::map<std::int64_t, std::pair<double, double>> per_layer;  // links, nodes
    for (const auto& [at, count] : stored) {
      EXPECT_EQ(count, static_cast<double>(live[at])) << at.first << " " << at.second;
      per_layer[at.first].first += count;
      per_layer[at.first].second += 1;
    }
    for (const auto& [layer, n] : per_layer)
      EXPECT_LE(n.first / n.second, 1.5 * (layer == 0 ? 4.0 : 2.0)) << layer;
    for (const auto& [layer, from, to] : links) {
      EXPECT_TRUE(links.contains({layer, to, from})) << layer << " " << from << " " << to;
    }
    EXPECT_EQ(hnsw_knn_search(*tx_, Vector(std::vector<float>{0.5, 0.5}), params(100, 100), stack_)
                  .size(),
              60 - gone.size());
  };
  check({});
  std::set<std::int64_t> gone;
  for (std::int64_t i = 0; i < 60; i += 3) {
    remove({I(i)});
    gone.insert(i);
  }
  check(gone);
}

// Recall@10 against brute force, before and after deleting a tenth of the rows (the full-size
// comparison, 10,000 vectors of 128 dimensions, is in bench/).
TEST_F(Hnsw, RecallAgainstBruteForce) {
  constexpr int kRows = 600, kDim = 16, kQueries = 30;
  configure(kDim, 100, 8);
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> u(-1, 1);
  auto random_vec = [&] {
    std::vector<float> v(kDim);
    for (auto& x : v) x = u(rng);
    return v;
  };
  std::vector<std::vector<float>> data;
  for (int i = 0; i < kRows; ++i) {
    data.push_back(random_vec());
    put({I(i), vec(data.back()), V::null()});
  }
  std::set<int> gone;
  auto recall = [&] {
    double hits = 0;
    for (int qi = 0; qi < kQueries; ++qi) {
      const auto q = random_vec();
      std::vector<std::pair<double, int>> truth;
      for (int i = 0; i < kRows; ++i) {
        if (gone.contains(i)) continue;
        double d = 0;
        for (int j = 0; j < kDim; ++j) d += (q[j] - data[i][j]) * (q[j] - data[i][j]);
        truth.emplace_back(d, i);
      }
      std::sort(truth.begin(), truth.end());
      std::set<std::int64_t> want;
      for (int t = 0; t < 10; ++t) want.insert(truth[t].second);
      for (auto id : ids(hnsw_knn_search(*tx_, Vector(q), params(10, 50), stack_)))
        hits += want.contains(id);
    }
    return hits / (10.0 * kQueries);
  };
  EXPECT_GE(recall(), 0.95);
  for (int i = 0; i < kRows; i += 10) {
    remove({I(i)});
    gone.insert(i);
  }
  EXPECT_GE(recall(), 0.95);
}

// The search over decoded nodes (kept across searches) must walk exactly as the layer search
// over the stored rows that insertion uses: the same nodes, nearest first in the same order, at
// the same distances. Coordinates are small integers and many vectors repeat, so that distances
// tie often; some rows also hold a list of vectors (nodes with a sub-index, linked within their
// row). Twenty dimensions take the distances through their wide sums and the search through
// its floors (nodes passed over unmeasured), three through the element-by-element tail, 37 through
// the wide floors and their tail.
class HnswDecodedWalk : public Hnsw, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(HnswDecodedWalk, FollowsTheStoredRows) {
  const std::size_t dim = GetParam();
  configure(dim, 12, 3);
  manifest_.vec_fields = {1, 2};
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> coord(0, 3);
  auto point = [&] {
    std::vector<float> p(dim);
    for (auto& x : p) x = static_cast<float>(coord(rng));
    return p;
  };
  for (int i = 0; i < 250; ++i) {
    const V extra = i % 7 == 0 ? L({vec(point()), I(3), vec(point())}) : V::null();
    put({I(i), vec(point()), extra});
  }
  const hnsw::Graph g(*tx_, index_);
  const BaseRowLookup lookup = hnsw::base_lookup(*tx_, base_);
  hnsw::GraphView view(manifest_);
  const hnsw::GraphView::Source src{g, lookup};
  for (int qi = 0; qi < 40; ++qi) {
    const Vector q(point());
    const std::uint64_t ef = 1 + static_cast<std::uint64_t>(qi % 9) * 3;
    const std::optional<std::uint64_t> k =
        qi % 3 == 0 ? std::nullopt : std::optional<std::uint64_t>(1 + qi % 5);
    // The walk over the stored rows, with the cache and queues that insertion uses.
    VectorCache cache(manifest_.distance);
    const auto entry = g.entry_point();
    ASSERT_TRUE(entry);
    hnsw::NodeQueue found;
    cache.load(entry->node, lookup);
    found.push(entry->node, hnsw_cached_distance(cache, q, entry->node));
    for (std::int64_t layer = entry->layer; layer < 0; ++layer)
      hnsw::search_layer(g, q, 1, layer, found, cache, lookup);
    hnsw::search_layer(g, q, ef, 0, found, cache, lookup);
    if (k) {
      while (found.size() > *k) found.pop_furthest();
    }
    std::vector<std::pair<CompoundKey, double>> want;
    while (!found.empty()) want.push_back(found.pop_furthest());
    std::reverse(want.begin(), want.end());

    std::vector<std::pair<CompoundKey, double>> got;
    for (const auto& [id, d] : hnsw::knn_walk(view, src, q, ef, k))
      got.emplace_back(view.key(id), d);
    ASSERT_EQ(got.size(), want.size()) << "query " << qi;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(compound_key_text(got[i].first), compound_key_text(want[i].first))
          << "query " << qi << " at " << i;
      EXPECT_EQ(got[i].second, want[i].second) << "query " << qi << " at " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dimensions, HnswDecodedWalk, ::testing::Values(3, 20, 37));

// A mark left from a round long past must not pass for one of the current round when the round
// counter comes round again, and nodes added later start unvisited.
TEST(HnswVisited, MarksOfEarlierRoundsNeverCount) {
  hnsw::walk::Visited v;
  v.cover(4);
  v.next_round();
  v.mark(1);
  EXPECT_TRUE(v.seen(1));
  for (int r = 0; r < 70000; ++r) {
    v.next_round();
    ASSERT_FALSE(v.seen(1)) << "round " << r;
    if (r % 2 == 0) v.mark(2);
    v.cover(4 + static_cast<std::size_t>(r % 3));
    ASSERT_FALSE(v.seen(3)) << "round " << r;
  }
}

}  // namespace
}  // namespace drelm
