// HNSW insert rate, query rate and recall@10 on 10,000 random 128-dimension vectors (M 16,
// ef_construction 200, ef 50), ours on the in-memory store beside hnswlib in memory. The recall
// of both against brute force is the counter "recall_at_10".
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

struct Data {
  std::vector<std::vector<float>> rows, queries;
  std::vector<std::set<int>> truth;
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
    for (const auto& q : out.queries) {
      std::vector<std::pair<float, int>> all;
      for (int i = 0; i < kRows; ++i) {
        float d2 = 0;
        for (int j = 0; j < kDim; ++j) d2 += (q[j] - out.rows[i][j]) * (q[j] - out.rows[i][j]);
        all.emplace_back(d2, i);
      }
      std::partial_sort(all.begin(), all.begin() + kK, all.end());
      std::set<int> top;
      for (int t = 0; t < kK; ++t) top.insert(all[t].second);
      out.truth.push_back(std::move(top));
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
      hnsw_put(*db.tx, HnswIndexRefs{&base, &index, &manifest}, {}, stack, row);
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

template <class Index>
void BM_Insert(benchmark::State& state) {
  data();
  for (auto _ : state) {
    Index built;
    benchmark::DoNotOptimize(&built);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

template <class Index>
void BM_Query(benchmark::State& state) {
  static Index built;
  static const std::size_t warm = built.search(data().queries[0]).size();  // one-off first read
  benchmark::DoNotOptimize(warm);
  double hits = 0, asked = 0;
  for (auto _ : state) {
    for (int qi = 0; qi < kQueries; ++qi) {
      for (int id : built.search(data().queries[qi])) hits += data().truth[qi].contains(id);
      asked += kK;
    }
  }
  state.SetItemsProcessed(state.iterations() * kQueries);
  state.counters["recall_at_10"] = hits / asked;
}

BENCHMARK(BM_Insert<Ours>)->Name("HnswInsert/drelm")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert<Theirs>)->Name("HnswInsert/hnswlib")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query<Ours>)->Name("HnswQuery/drelm")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query<Theirs>)->Name("HnswQuery/hnswlib")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drelm::bench
