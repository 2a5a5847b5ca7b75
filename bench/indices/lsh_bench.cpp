// MinHash-LSH search beside brute-force Jaccard over the same 10,000 texts, a tenth of them
// near-duplicates (one word changed) of another. The index uses the default layout for a
// threshold of 0.5 and 128 permutations; "recall" is the share of the texts with a Jaccard
// similarity of at least 0.5 to the query that the LSH search returns.
#include <benchmark/benchmark.h>

#include <set>

#include "bench_support.hpp"
#include "catalog/vector_cache.hpp"
#include "common/check_size.hpp"
#include "runtime/minhash_lsh.hpp"

namespace drelm::bench {
namespace {

// Builds one corpus and runs its first kQueries texts as queries through two timed loops, one over
// an in-memory LSH index and one over exact set comparison. Both loops take their documents from
// texts(), so a document's position there is also its id in the index. The LSH loop checks its
// results against the exact similarity with the clock stopped, while the other loop times that
// comparison itself.
const std::size_t kDocs = nusk_bench::sized<std::size_t>(10000, 500),
                  kQueries = nusk_bench::sized<std::size_t>(200, 20);

std::vector<std::string> corpus() {
  auto t = make_texts(kDocs, 3000, 15, 25, 5);
  // Copies fill the tail in reverse: with 10,000 texts, text 0 goes to 9999 and text 999 to 9000,
  // so sources and copies never overlap.
  for (std::size_t i = 0; i < kDocs / 10; ++i) t[kDocs - 1 - i] = t[i] + " extra";
  return t;
}
const std::vector<std::string>& texts() {
  static const auto t = corpus();
  return t;
}
std::set<std::string> words(const std::string& s) {
  std::set<std::string> out;
  std::size_t at = 0;
  // The end counts as a separator, so the last word is kept; sp > at drops the empty pieces
  // between repeated spaces.
  while (at <= s.size()) {
    const std::size_t sp = std::min(s.find(' ', at), s.size());
    if (sp > at) out.insert(s.substr(at, sp - at));
    at = sp + 1;
  }
  return out;
}
// The union is the two sizes less the shared words: 15 distinct words against the same 15 plus a
// new one give 15/16. Two empty sets give NaN, which fails the >= 0.5 test.
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t both = 0;
  for (const auto& w : a) both += b.contains(w);
  return static_cast<double>(both) / static_cast<double>(a.size() + b.size() - both);
}

struct Lsh {
  MemDb db;
  RelationHandle base = relation("docs", 10, {"id"}, {"text"});
  RelationHandle index = relation("docs:lsh", 11, {"hash", "src_id"}, {});
  RelationHandle inverse = relation("docs:lsh:inv", 12, {"id"}, {"minhash"});
  TokenPipelinePtr pipeline = build_token_pipeline(TokenizerConfig{"Whitespace", {}}, {});
  MinHashLshIndexManifest manifest;
  std::vector<std::uint32_t> seeds;
  BytecodeList code = column_code(1);
  std::vector<DataValue> stack;

  Lsh() {
    MinHashLshIndexConfig p;
    p.n_perm = 128;
    p.target_threshold = 0.5;
    std::mt19937 rng(9);
    manifest = make_minhash_lsh_manifest(p, rng);
    // The same seeds must serve both the puts and the searches, or their hashes would not
    // correspond.
    seeds = minhash_seeds_from_bytes(manifest.perms);
    for (std::size_t i = 0; i < kDocs; ++i) {
      const Tuple row{DataValue::from_int(static_cast<std::int64_t>(i)),
                      DataValue::str(texts()[i])};
      put_row(*db.tx, base, row);
      lsh_put(*db.tx, row, IndexExtractor{code, &stack}, *pipeline, 1,
              LshIndexRefs{&index, &inverse, &manifest, seeds});
    }
    db.commit();
  }
  std::vector<Tuple> search(const std::string& q) {
    LshSearchParams p;
    p.base = &base;
    p.refs = LshIndexRefs{&index, &inverse, &manifest, seeds};
    return lsh_search(*db.tx, DataValue::str(q), p, *pipeline, stack);
  }
};

void BM_LshSearch(benchmark::State& state) {
  static Lsh lsh;
  static const std::size_t warm = lsh.search(texts()[0]).size();  // one-off costs of the first read
  benchmark::DoNotOptimize(warm);
  double found = 0, wanted = 0;
  for (auto _ : state) {
    for (std::size_t q = 0; q < kQueries; ++q) {
      std::set<std::int64_t> got;
      for (const auto& r : lsh.search(texts()[q])) got.insert(r[0].get_int());
      // The exact scan over all documents would otherwise swamp the search time.
      state.PauseTiming();
      const auto qw = words(texts()[q]);
      for (std::size_t i = 0; i < kDocs; ++i) {
        if (jaccard(qw, words(texts()[i])) >= 0.5) {
          ++wanted;
          // Only ids that pass the exact test count, so extra results below 0.5 don't lower
          // recall.
          found += got.contains(static_cast<std::int64_t>(i));
        }
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kQueries));
  state.counters["recall"] = found / wanted;
}

void BM_BruteForceJaccard(benchmark::State& state) {
  std::vector<std::set<std::string>> sets;
  // Splitting happens before the timed loop, which therefore measures comparisons alone.
  for (const auto& t : texts()) sets.push_back(words(t));
  std::size_t hits = 0;
  for (auto _ : state) {
    for (std::size_t q = 0; q < kQueries; ++q) {
      for (std::size_t i = 0; i < kDocs; ++i) hits += jaccard(sets[q], sets[i]) >= 0.5;
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kQueries));
}

// One iteration already runs all kQueries queries, so the reported time is for the whole batch.
BENCHMARK(BM_LshSearch)->Name("LshSearch/drelm")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BruteForceJaccard)
    ->Name("LshSearch/brute_force_jaccard")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drelm::bench
