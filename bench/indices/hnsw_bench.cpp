// HNSW beside hnswlib at the same parameters (M 16, ef_construction 200, ef 50, k 10, 128
// dimensions, L2), the recall@10 of both against brute force as the counter "recall_at_10".
// Two parts:
// - through scripts, as the application runs them: 10,000 vectors of normally distributed
//   elements and 10,000 in clusters, the index created over the stored rows (`::hnsw create`) on
//   either engine, then 2,000 distinct queries each as one read-only script with the query, k
//   and ef as parameters, as callers pass them; queries per second over one pass of at least
//   2,000 queries and 100 ms (rounds of every query, after one untimed round)
//   beside hnswlib's at the same ef and at the smallest ef where its recall reaches ours, timed in
//   the same rounds, "vs_hnswlib" our rate over the latter beside "target_vs_hnswlib_at_least";
//   the build times side by side as "build_vs_hnswlib" beside "target_build_vs_hnswlib_at_most",
//   also for 50,000 vectors, and the rise of the peak memory over each build, each side's
//   build run again alone in a fresh process for it ("build_memory_vs_hnswlib": ours over
//   hnswlib's less the vectors it copies; the 50,000-vector builds are timed there too);
// - rows written one script each into an indexed relation, from empty up to 2,400, each between
//   two searches of fresh queries: the search right after the put beside the one with no write
//   before it ("after_put_vs_no_write"), and the put beside hnswlib's insertion of the same row
//   ("put_vs_hnswlib_insert"; "last_put_vs_hnswlib_insert" over the last 400), hnswlib's rounds
//   run on their own once our database is closed; and one script putting 1,000, 2,000 and 4,000
//   rows ("HnswScriptManyRowPut", the time per row beside a fresh creation of the index over the
//   same rows and hnswlib's insertions);
// - the index functions called directly on the in-memory store, on 10,000 uniform vectors:
//   insert, query, removal of every tenth row (ours repairs the graph around each removed node,
//   hnswlib marks it deleted), query again.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <hnswlib.h>

#include "bench_support.hpp"
#include "bridge/test_dir.hpp"
#include "common/check_size.hpp"
#include "common/peer_bench.hpp"
#include "runtime/hnsw.hpp"

namespace drelm::bench {
namespace {

constexpr int kDim = 128, kK = 10, kM = 16, kEfc = 200, kEf = 50;
// The rows of the script cases and of the direct part, and the direct part's queries.
const int kRows = nusk_bench::sized(10000, 400), kQueries = nusk_bench::sized(100, 20);

// The kK rows nearest to `q` by brute force, passing over the rows `skip` names.
template <class Skip>
std::set<int> true_nearest(const std::vector<std::vector<float>>& rows, const std::vector<float>& q,
                           Skip skip) {
  std::vector<std::pair<float, int>> all;
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    if (skip(i)) continue;
    float d2 = 0;
    for (int j = 0; j < kDim; ++j) d2 += (q[j] - rows[i][j]) * (q[j] - rows[i][j]);
    all.emplace_back(d2, i);
  }
  std::partial_sort(all.begin(), all.begin() + kK, all.end());
  std::set<int> top;
  for (int t = 0; t < kK; ++t) top.insert(all[t].second);
  return top;
}

// ---- Through scripts ----

// Distinct queries: a pass never repeats the query that just ran.
const int kScriptQueries = nusk_bench::sized(2000, 20);
// A timed pass runs at least this many queries and lasts at least this long.
const std::size_t kPassQueries = nusk_bench::sized<std::size_t>(2000, 20);
const double kPassSeconds = nusk_bench::sized(0.1, 0.0);

enum class Shape { Normal, Clustered };

// `rows` vectors and `kScriptQueries` queries of one shape, with the true 10 nearest of each
// query.
struct ScriptData {
  std::vector<std::vector<float>> rows, queries;
  std::vector<std::set<int>> truth;
};

const ScriptData& script_data(Shape shape, int rows) {
  static std::map<std::pair<Shape, int>, ScriptData> made;
  auto it = made.find({shape, rows});
  if (it != made.end()) return it->second;
  ScriptData out;
  std::mt19937 rng(shape == Shape::Normal ? 11 : 12);
  std::normal_distribution<float> normal(0, 1);
  // Clusters: 100 centres of normal elements, each point a centre plus a quarter of that spread.
  std::vector<std::vector<float>> centres(100, std::vector<float>(kDim));
  for (auto& c : centres)
    for (auto& x : c) x = normal(rng);
  std::uniform_int_distribution<std::size_t> centre(0, centres.size() - 1);
  auto make = [&] {
    std::vector<float> v(kDim);
    if (shape == Shape::Normal) {
      for (auto& x : v) x = normal(rng);
    } else {
      const auto& c = centres[centre(rng)];
      for (int j = 0; j < kDim; ++j) v[j] = c[j] + 0.25f * normal(rng);
    }
    return v;
  };
  for (int i = 0; i < rows; ++i) out.rows.push_back(make());
  for (int i = 0; i < kScriptQueries; ++i) out.queries.push_back(make());
  for (const auto& q : out.queries)
    out.truth.push_back(true_nearest(out.rows, q, [](int) { return false; }));
  return made.emplace(std::make_pair(shape, rows), std::move(out)).first->second;
}

DataValue vec_value(const std::vector<float>& v) { return DataValue::vec(Vector(v)); }

// hnswlib over the same rows, built and searched beside our case in the same run.
struct Peer {
  hnswlib::L2Space space{kDim};
  hnswlib::HierarchicalNSW<float> index;
  double build_s = 0;

  explicit Peer(const ScriptData& d) : index(&space, d.rows.size(), kM, kEfc) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < d.rows.size(); ++i) index.addPoint(d.rows[i].data(), i);
    build_s = seconds_since(start);
  }
  // The hits among the true nearest over every query at `ef`.
  double pass(const ScriptData& d, std::size_t ef) {
    index.setEf(ef);
    double hits = 0;
    for (std::size_t qi = 0; qi < d.queries.size(); ++qi) {
      auto pq = index.searchKnn(d.queries[qi].data(), kK);
      for (; !pq.empty(); pq.pop()) hits += d.truth[qi].contains(static_cast<int>(pq.top().second));
    }
    return hits;
  }
};

// A database in `folder` on either engine holding the first `rows` vectors of `d` in "vecs";
// none, with the benchmark skipped, when it cannot open.
std::optional<DatabaseInstance> stored_vectors(benchmark::State& state, const ScriptData& d,
                                               int rows, bool rocks,
                                               const std::filesystem::path& folder) {
  auto db = open_database(rocks ? "rocksdb" : "mem", folder.string());
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return std::nullopt;
  }
  std::vector<DataValue> data;
  for (int i = 0; i < rows; ++i) {
    data.push_back(DataValue::list({DataValue::from_int(i), vec_value(d.rows[i])}));
  }
  must(db->run_script("?[id, v] <- $rows :create vecs {id: Int => v: <F32; 128>}",
                      Params{{"rows", DataValue::list(std::move(data))}}, false));
  return std::move(*db);
}

constexpr const char* kCreate =
    "::hnsw create vecs:idx {dim: 128, m: 16, dtype: F32, fields: [v], distance: L2, "
    "ef_construction: 200}";

// One build alone in a fresh process, as a user's machine pays for it (memory freed by an
// earlier case of this process would hide part of it): this program run again with
// kFreshBuild set to "<ours|hnswlib> <folder>" and filtered to one case, whose benchmark stores
// the rows (ours, in the folder), builds once, prints the build's seconds and the rise of the
// process's peak memory in MiB, and exits.
constexpr const char* kFreshBuild = "DRELM_HNSW_FRESH_BUILD";

struct FreshBuild {
  // The rise of the peak over the build, and of the resident memory once it is done (what the
  // finished index holds: our graph rows in memory, hnswlib's index).
  double seconds = 0, growth_mb = 0, held_mb = 0;
};

[[noreturn]] void fresh_build_child(benchmark::State& state, const char* job, const ScriptData& d,
                                    int rows, bool rocks) {
  char who[16] = {}, folder[4096] = {};
  if (std::sscanf(job, "%15s %4095s", who, folder) != 2) std::_Exit(2);
  FreshBuild b;
  double before_kib = 0;
  const auto held_since = [&] {
    malloc_trim(0);
    return std::max(0.0, status_kib("VmRSS:") - before_kib) / 1024.0;
  };
  if (std::string_view(who) == "ours") {
    auto db = stored_vectors(state, d, rows, rocks, folder);
    if (!db) std::_Exit(3);
    b.growth_mb = peak_growth_mb([&] {
      before_kib = status_kib("VmRSS:");
      const auto start = Clock::now();
      must(db->run_script(kCreate, {}, false));
      b.seconds = seconds_since(start);
    });
    b.held_mb = held_since();
  } else {
    std::optional<Peer> held;
    b.growth_mb = peak_growth_mb([&] {
      before_kib = status_kib("VmRSS:");
      held.emplace(d);
    });
    b.seconds = held->build_s;
    b.held_mb = held_since();
  }
  std::printf("\nfresh build: %.9f %.6f %.6f\n", b.seconds, b.growth_mb, b.held_mb);
  std::fflush(stdout);
  std::_Exit(0);
}

// The build of the case `label` by `who` ("ours" or "hnswlib") in a fresh process, in a folder
// under `dir`.
FreshBuild fresh_build(const std::string& label, const std::string& who, const test::TestDir& dir) {
  const std::filesystem::path out = dir.path() / (who + "-fresh.txt");
  const std::string job = who + " " + (dir.path() / (who + "-fresh")).string();
  ::setenv(kFreshBuild, job.c_str(), 1);
  const auto status = run_program({"/proc/self/exe", "--benchmark_filter=^" + label + "/"}, out);
  ::unsetenv(kFreshBuild);
  FreshBuild b;
  const std::string said = read_file(out);
  const std::size_t at = said.find("fresh build: ");
  if (status != 0 || at == std::string::npos ||
      std::sscanf(said.c_str() + at, "fresh build: %lf %lf %lf", &b.seconds, &b.growth_mb,
                  &b.held_mb) != 3) {
    std::fprintf(stderr, "the build in a fresh process failed\n");
    std::abort();
  }
  return b;
}

// Each side's build in a fresh process, with the rise of its peak memory; without `queries`
// that is all, else our build through a script and hnswlib's on the same rows in this process,
// one untimed round of our searches (each a read-only script), then one pass of rounds of ours
// and hnswlib's at the same ef and at the smallest ef where its recall reaches ours.
void BM_ScriptHnsw(benchmark::State& state, const std::string& label, Shape shape, int rows,
                   bool rocks, bool queries) {
  const ScriptData& d = script_data(shape, rows);
  if (const char* job = std::getenv(kFreshBuild)) fresh_build_child(state, job, d, rows, rocks);
  test::TestDir dir;
  const FreshBuild ours_fresh = fresh_build(label, "ours", dir);
  const FreshBuild peer_fresh = fresh_build(label, "hnswlib", dir);
  // Each side's peak beyond the data it started with (our stored rows, hnswlib's input
  // vectors), as the process's peak; in memory the peak beyond what the finished index holds,
  // as a share of that.
  state.counters["build_peak_growth_MB"] = ours_fresh.growth_mb;
  state.counters["build_held_MB"] = ours_fresh.held_mb;
  state.counters["hnswlib_build_peak_growth_MB"] = peer_fresh.growth_mb;
  state.counters["build_memory_vs_hnswlib"] =
      ours_fresh.growth_mb / std::max(peer_fresh.growth_mb, 1e-3);
  if (rocks) {
    state.counters["target_build_memory_vs_hnswlib_at_most"] = 3;
  } else {
    state.counters["build_peak_beyond_index_vs_index"] =
        (ours_fresh.growth_mb - ours_fresh.held_mb) / std::max(ours_fresh.held_mb, 1e-3);
    state.counters["target_build_peak_beyond_index_vs_index_at_most"] = 0.5;
  }
  double build_s = ours_fresh.seconds, peer_build_s = peer_fresh.seconds;
  auto build_counters = [&] {
    state.counters["build_s"] = build_s;
    state.counters["hnswlib_build_s"] = peer_build_s;
    state.counters["build_vs_hnswlib"] = build_s / peer_build_s;
    state.counters["target_build_vs_hnswlib_at_most"] = 3;
  };
  if (!queries) {
    for (auto _ : state) state.SetIterationTime(build_s);
    build_counters();
    return;
  }
  auto db = stored_vectors(state, d, rows, rocks, dir.path() / "db");
  if (!db) return;
  double pass_s = 0, hits = 0;
  double peer_same_s = 0, peer_equal_s = 0, peer_same_hits = 0, pass_queries = 0;
  std::size_t peer_equal_ef = 0;
  const double asked = static_cast<double>(d.queries.size() * kK);
  for (auto _ : state) {
    auto start = Clock::now();
    must(db->run_script(kCreate, {}, false));
    build_s = seconds_since(start);
    Peer peer(d);
    peer_build_s = peer.build_s;
    if (rocks) must(db->run_script("::compact", {}, false));
    auto ours = [&] {
      hits = 0;
      for (std::size_t qi = 0; qi < d.queries.size(); ++qi) {
        const NamedRows found =
            must(db->run_script("?[id] := ~vecs:idx{id | query: $q, k: $k, ef: $ef}",
                                Params{{"q", vec_value(d.queries[qi])},
                                       {"k", DataValue::from_int(kK)},
                                       {"ef", DataValue::from_int(kEf)}},
                                true));
        for (const auto& row : found.rows)
          hits += d.truth[qi].contains(static_cast<int>(row[0].get_int()));
      }
    };
    ours();  // untimed: the first read of the graph, and our recall
    // hnswlib at our recall: its smallest ef whose recall is at least ours (its largest when
    // none is).
    for (const std::size_t ef : {50, 60, 70, 80, 100, 120, 150, 200, 300}) {
      peer_equal_ef = ef;
      if (peer.pass(d, ef) >= hits) break;
    }
    peer_same_hits = peer.pass(d, kEf);
    // One pass: rounds of every query, ours then hnswlib's at each setting, until ours has run
    // kPassQueries queries and kPassSeconds; each side's time summed over the same rounds.
    std::size_t asked_in_pass = 0;
    while (asked_in_pass < kPassQueries || pass_s < kPassSeconds) {
      auto at = Clock::now();
      ours();
      pass_s += seconds_since(at);
      at = Clock::now();
      peer.pass(d, kEf);
      peer_same_s += seconds_since(at);
      at = Clock::now();
      peer.pass(d, peer_equal_ef);
      peer_equal_s += seconds_since(at);
      asked_in_pass += d.queries.size();
    }
    pass_queries = static_cast<double>(asked_in_pass);
    state.SetIterationTime(pass_s);
  }
  build_counters();
  const double n = pass_queries;
  state.counters["pass_queries"] = n;
  state.counters["qps"] = n / pass_s;
  state.counters["recall_at_10"] = hits / asked;
  state.counters["hnswlib_qps_same_ef"] = n / peer_same_s;
  state.counters["hnswlib_recall_same_ef"] = peer_same_hits / asked;
  state.counters["hnswlib_ef_equal_recall"] = static_cast<double>(peer_equal_ef);
  state.counters["hnswlib_qps_equal_recall"] = n / peer_equal_s;
  state.counters["vs_hnswlib"] = peer_equal_s / pass_s;
  state.counters["target_vs_hnswlib_at_least"] = 0.8;
}

// Rows written one script each into an indexed relation that starts empty: in each round a
// fresh query searched (no write before it), one new row put by a script of its own, and
// another fresh query searched right after. hnswlib then runs the same rounds on its own, once
// our database is closed, so that nothing of ours (RocksDB's background threads included) runs
// while it is timed. Medians over the rounds, the puts also over the last rounds.
void BM_ScriptHnswWrites(benchmark::State& state, int puts, bool rocks) {
  const ScriptData& d = script_data(Shape::Normal, puts);
  std::vector<double> warm, after, put, peer_warm, peer_after, peer_put;
  auto timed = [](std::vector<double>& into, const std::function<void()>& run) {
    const auto at = Clock::now();
    run();
    into.push_back(seconds_since(at) * 1e6);
  };
  const std::size_t queries = d.queries.size();
  const std::size_t last = static_cast<std::size_t>(puts) / 6;
  // Two queries not searched in the rounds just before.
  auto before_of = [&](int id) { return (2 * static_cast<std::size_t>(id)) % queries; };
  for (auto _ : state) {
    {
      test::TestDir dir;
      auto db = stored_vectors(state, d, 0, rocks, dir.path() / "db");
      if (!db) return;
      must(db->run_script(kCreate, {}, false));
      auto search = [&](std::size_t qi) {
        benchmark::DoNotOptimize(
            must(db->run_script("?[id] := ~vecs:idx{id | query: $q, k: $k, ef: $ef}",
                                Params{{"q", vec_value(d.queries[qi])},
                                       {"k", DataValue::from_int(kK)},
                                       {"ef", DataValue::from_int(kEf)}},
                                true))
                .rows.size());
      };
      for (int id = 0; id < puts; ++id) {
        const std::size_t before = before_of(id), next = (before + 1) % queries;
        if (id > 0) timed(warm, [&] { search(before); });  // an empty index has nothing to find
        timed(put, [&] {
          must(db->run_script(
              "?[id, v] <- [[$id, $v]] :put vecs {id => v}",
              Params{{"id", DataValue::from_int(id)}, {"v", vec_value(d.rows[id])}}, false));
        });
        timed(after, [&] { search(next); });
      }
    }
    hnswlib::L2Space space{kDim};
    hnswlib::HierarchicalNSW<float> peer(&space, static_cast<std::size_t>(puts), kM, kEfc);
    peer.setEf(kEf);
    auto peer_search = [&](std::size_t qi) {
      benchmark::DoNotOptimize(peer.searchKnn(d.queries[qi].data(), kK).size());
    };
    for (int id = 0; id < puts; ++id) {
      const std::size_t before = before_of(id), next = (before + 1) % queries;
      if (id > 0) timed(peer_warm, [&] { peer_search(before); });
      timed(peer_put, [&] { peer.addPoint(d.rows[id].data(), static_cast<std::size_t>(id)); });
      timed(peer_after, [&] { peer_search(next); });
    }
    state.SetIterationTime(median(after) / 1e6);
  }
  auto tail = [last](const std::vector<double>& xs) {
    return median(std::vector<double>(xs.end() - static_cast<std::ptrdiff_t>(last), xs.end()));
  };
  state.counters["search_us"] = median(warm);
  state.counters["search_after_put_us"] = median(after);
  state.counters["after_put_vs_no_write"] = median(after) / median(warm);
  state.counters["target_after_put_vs_no_write_at_most"] = 2;
  state.counters["hnswlib_search_us"] = median(peer_warm);
  state.counters["hnswlib_search_after_insert_us"] = median(peer_after);
  state.counters["put_us"] = median(put);
  state.counters["hnswlib_insert_us"] = median(peer_put);
  state.counters["put_vs_hnswlib_insert"] = median(put) / median(peer_put);
  state.counters["last_put_vs_hnswlib_insert"] = tail(put) / tail(peer_put);
  // Means count the slow puts the medians pass over (a flush, a compaction).
  auto mean = [](const std::vector<double>& xs) {
    return std::accumulate(xs.begin(), xs.end(), 0.0) / static_cast<double>(xs.size());
  };
  state.counters["put_mean_vs_hnswlib_insert"] = mean(put) / mean(peer_put);
  state.counters["target_put_vs_hnswlib_insert_at_most"] = 5;
}

// `rows` rows put by one script into an indexed relation that starts empty, beside a fresh
// creation of the index over the same rows stored (`::hnsw create`, which inserts them one by one
// as the puts do, the cost that grows like n log n) and hnswlib's insertion of the same rows, each
// timed on its own afterwards: the time per row, which a cost that grows like n log n keeps nearly
// flat from one size to the next, and the puts over the creation, which stays flat with it.
void BM_ScriptHnswManyRowPut(benchmark::State& state, int rows, bool rocks) {
  const ScriptData& d = script_data(Shape::Normal, rows);
  double put_s = 0, create_s = 0, peer_s = 0;
  for (auto _ : state) {
    {
      test::TestDir dir;
      auto db = stored_vectors(state, d, 0, rocks, dir.path() / "db");
      if (!db) return;
      must(db->run_script(kCreate, {}, false));
      std::vector<DataValue> data;
      for (int i = 0; i < rows; ++i)
        data.push_back(DataValue::list({DataValue::from_int(i), vec_value(d.rows[i])}));
      const Params p{{"rows", DataValue::list(std::move(data))}};
      const auto at = Clock::now();
      must(db->run_script("?[id, v] <- $rows :put vecs {id => v}", p, false));
      put_s = seconds_since(at);
    }
    {
      test::TestDir dir;
      auto db = stored_vectors(state, d, rows, rocks, dir.path() / "db");
      if (!db) return;
      const auto at = Clock::now();
      must(db->run_script(kCreate, {}, false));
      create_s = seconds_since(at);
    }
    hnswlib::L2Space space{kDim};
    hnswlib::HierarchicalNSW<float> peer(&space, static_cast<std::size_t>(rows), kM, kEfc);
    const auto at = Clock::now();
    for (int i = 0; i < rows; ++i) peer.addPoint(d.rows[i].data(), static_cast<std::size_t>(i));
    peer_s = seconds_since(at);
    state.SetIterationTime(put_s);
  }
  state.counters["put_us_per_row"] = put_s * 1e6 / rows;
  state.counters["create_us_per_row"] = create_s * 1e6 / rows;
  state.counters["hnswlib_insert_us_per_row"] = peer_s * 1e6 / rows;
  state.counters["put_vs_create"] = put_s / create_s;
  state.counters["put_vs_hnswlib_inserts"] = put_s / peer_s;
}

[[maybe_unused]] const bool script_benchmarks = [] {
  const int large = nusk_bench::sized(50000, 400);
  for (const bool rocks : {false, true}) {
    const std::string engine = rocks ? "rocksdb" : "mem";
    for (const auto& [shape, name] :
         {std::pair{Shape::Normal, "normal"}, {Shape::Clustered, "clustered"}}) {
      const std::string label =
          std::string("HnswScript/") + name + "_" + std::to_string(kRows) + "/" + engine;
      benchmark::RegisterBenchmark(label.c_str(),
                                   [label, shape = shape, rocks](benchmark::State& s) {
                                     BM_ScriptHnsw(s, label, shape, kRows, rocks, true);
                                   })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
    const std::string build_label =
        "HnswScriptBuild/normal_" + std::to_string(large) + "/" + engine;
    benchmark::RegisterBenchmark(build_label.c_str(),
                                 [build_label, rocks, large](benchmark::State& s) {
                                   BM_ScriptHnsw(s, build_label, Shape::Normal, large, rocks,
                                                 false);
                                 })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    const int few = nusk_bench::sized(2400, 60);
    benchmark::RegisterBenchmark(
        ("HnswScriptWrites/normal_" + std::to_string(few) + "/" + engine).c_str(),
        [rocks, few](benchmark::State& s) { BM_ScriptHnswWrites(s, few, rocks); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    // Beside the one-row puts: one script of many rows, at three sizes.
    for (const int many :
         {nusk_bench::sized(1000, 30), nusk_bench::sized(2000, 60), nusk_bench::sized(4000, 120)}) {
      benchmark::RegisterBenchmark(
          ("HnswScriptManyRowPut/normal_" + std::to_string(many) + "/" + engine).c_str(),
          [rocks, many](benchmark::State& s) { BM_ScriptHnswManyRowPut(s, many, rocks); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

// ---- The index functions called directly ----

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
      return true_nearest(out.rows, q, [&](int i) { return skip_removed && removed(i); });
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
  RelationHandle index =
      relation("vecs:h", 11,
               {"layer", "fr_id", "fr__field", "fr__sub_idx", "to_id", "to__field", "to__sub_idx"},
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
  hnswlib::HierarchicalNSW<float> index{&space, static_cast<std::size_t>(kRows), kM, kEfc};
  Theirs() {
    for (int i = 0; i < kRows; ++i)
      index.addPoint(data().rows[i].data(), static_cast<std::size_t>(i));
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
BENCHMARK(BM_Insert<Theirs>)
    ->Name("HnswInsert/hnswlib")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query<Ours>)->Name("HnswQuery/drelm")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query<Theirs>)->Name("HnswQuery/hnswlib")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveTenth<Ours>)
    ->Name("HnswRemoveTenth/drelm")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveTenth<Theirs>)
    ->Name("HnswRemoveTenth/hnswlib")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryAfterRemoval<Ours>)
    ->Name("HnswQueryAfterRemoval/drelm")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryAfterRemoval<Theirs>)
    ->Name("HnswQueryAfterRemoval/hnswlib")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drelm::bench
