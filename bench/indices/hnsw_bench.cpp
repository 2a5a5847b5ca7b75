// HNSW insert rate, query rate and recall@10 on 10,000 random 128-dimension vectors (M 16,
// ef_construction 200, ef 50), ours on the in-memory store beside hnswlib in memory; then the
// removal of every tenth row and the queries again. The recall of both against brute force is
// the counter "recall_at_10".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <set>

#include <hnswlib.h>

#include "bench_support.hpp"
#include "runtime/hnsw.hpp"

namespace drelm::bench {
namespace {

constexpr int kRows = 10000, kDim = 128, kQueries = 100, kK = 10, kM = 16, kEfc = 200, kEf = 50;

constexpr bool removed(int i) { return i % 10 == 0; }

struct Data {
  std::vector<std::vector<float>> rows, queries;
  std::vector<std::set<int>> truth, truth_after_removal;
};

const Data& data() {
  static const Data d = [] {
    Data out;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1, 1);
    auto make = [&](int n, auto& into) {
      for (int i = 0; i < n; ++i) {
        std::vector<float> v(kDim);
        for (auto& x : v) x = u(rng);
        into.push_back(std::move(v));
      }
    };
    make(kRows, out.rows);
    make(kQueries, out.queries);
    auto nearest = [&](const std::vector<float>& q, bool skip_removed) {
      std::vector<std::pair<float, int>> all;
      for (int i = 0; i < kRows; ++i) {
        if (skip_removed && removed(i)) continue;
        float d2 = 0;
        for (int j = 0; j < kDim; ++j) d2 += (q[j] - out.rows[i][j]) * (q[j] - out.rows[i][j]);
        all.emplace_back(d2, i);
      }
      std::partial_sort(all.begin(), all.begin() + kK, all.end());
      std::set<int> top;
      for (int t = 0; t < kK; ++t) top.insert(all[t].second);
      return top;
    };
    for (const auto& q : out.queries) {
      out.truth.push_back(nearest(q, false));
      out.truth_after_removal.push_back(nearest(q, true));
    }
    return out;
  }();
  return d;
}

struct Ours {
  MemDb db;
  RelationHandle base = relation("vecs", 10, {"id"}, {"v"});
  RelationHandle index = relation("vecs:h", 11,
                                  {"layer", "fr_id", "fr__field", "fr__sub_idx", "to_id",
                                   "to__field", "to__sub_idx"},
                                  {"dist", "hash", "ignore_link"});
  HnswIndexManifest manifest;
  VectorCache build_cache{HnswDistance::L2};  // as an index build over existing rows keeps one
  std::vector<DataValue> stack;

  Ours() {
    manifest.vec_dim = kDim;
    manifest.vec_fields = {1};
    manifest.ef_construction = kEfc;
    manifest.m_neighbours = kM;
    manifest.m_max = kM;
    manifest.m_max0 = 2 * kM;
    manifest.level_multiplier = 1 / std::log(static_cast<double>(kM));
    for (int i = 0; i < kRows; ++i) {
      const Tuple row{DataValue::from_int(i), DataValue::vec(Vector(data().rows[i]))};
      put_row(*db.tx, base, row);
      hnsw_put(*db.tx, HnswIndexRefs{&base, &index, &manifest, &build_cache}, {}, stack, row);
    }
    db.commit();
  }
  void remove_tenth() {
    db.commit(true);
    for (int i = 0; i < kRows; ++i) {
      if (!removed(i)) continue;
      const Tuple row{DataValue::from_int(i), DataValue::vec(Vector(data().rows[i]))};
      hnsw_remove(*db.tx, HnswIndexRefs{&base, &index, &manifest}, row);
      db.tx->storage().del(encode_key_for_store(base, row));
    }
    db.commit();
  }
  std::vector<int> search(const std::vector<float>& q) {
    HnswSearchParams p;
    p.refs = HnswIndexRefs{&base, &index, &manifest};
    p.k = kK;
    p.ef = kEf;
    std::vector<int> out;
    for (const auto& r : hnsw_knn_search(*db.tx, Vector(q), p, stack)) {
      out.push_back(static_cast<int>(r[0].get_int()));
    }
    return out;
  }
};

struct Theirs {
  hnswlib::L2Space space{kDim};
  hnswlib::HierarchicalNSW<float> index{&space, kRows, kM, kEfc};
  Theirs() {
    for (int i = 0; i < kRows; ++i) index.addPoint(data().rows[i].data(), static_cast<std::size_t>(i));
    index.setEf(kEf);
  }
  void remove_tenth() {
    for (int i = 0; i < kRows; ++i) {
      if (removed(i)) index.markDelete(static_cast<std::size_t>(i));
    }
  }
  std::vector<int> search(const std::vector<float>& q) {
    auto pq = index.searchKnn(q.data(), kK);
    std::vector<int> out;
    while (!pq.empty()) {
      out.push_back(static_cast<int>(pq.top().second));
      pq.pop();
    }
    return out;
  }
};

// One index of each kind, built by the first benchmark that asks (the insert benchmark times
// that) and shared by the query benchmarks after it.
template <class Index>
Index& built() {
  static Index b;
  return b;
}

template <class Index>
void BM_Insert(benchmark::State& state) {
  data();
  for (auto _ : state) benchmark::DoNotOptimize(&built<Index>());
  state.SetItemsProcessed(state.iterations() * kRows);
}

template <class Index>
void run_queries(benchmark::State& state, const std::vector<std::set<int>>& truth) {
  Index& index = built<Index>();
  benchmark::DoNotOptimize(index.search(data().queries[0]).size());  // one-off first read
  double hits = 0, asked = 0;
  for (auto _ : state) {
    for (int qi = 0; qi < kQueries; ++qi) {
      for (int id : index.search(data().queries[qi])) hits += truth[qi].contains(id);
      asked += kK;
    }
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
  state.counters["recall_at_10"] = hits / asked;
}

template <class Index>
void BM_Query(benchmark::State& state) {
  run_queries<Index>(state, data().truth);
}

template <class Index>
void BM_RemoveTenth(benchmark::State& state) {
  Index& index = built<Index>();
  for (auto _ : state) index.remove_tenth();
  state.SetItemsProcessed(state.iterations() * kRows / 10);
}

template <class Index>
void BM_QueryAfterRemoval(benchmark::State& state) {
  run_queries<Index>(state, data().truth_after_removal);
}

BENCHMARK(BM_Insert<Ours>)->Name("HnswInsert/drelm")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert<Theirs>)->Name("HnswInsert/hnswlib")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query<Ours>)->Name("HnswQuery/drelm")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query<Theirs>)->Name("HnswQuery/hnswlib")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveTenth<Ours>)->Name("HnswRemoveTenth/drelm")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveTenth<Theirs>)->Name("HnswRemoveTenth/hnswlib")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryAfterRemoval<Ours>)->Name("HnswQueryAfterRemoval/drelm")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryAfterRemoval<Theirs>)->Name("HnswQueryAfterRemoval/hnswlib")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drelm::bench
