// Building a plain index over existing rows, and storing rows through :put with index upkeep,
// on both storage engines. Beside each put the storage layer alone stores every entry the put
// left behind (the base rows and the index rows, read back after the commit) in one transaction
// of a fresh store, so "vs_raw" is the cost of the put path, index upkeep included, over the
// writes it comes down to; the medians of three runs of each. The first store is closed (its
// flushes done) before the second opens.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/test_dir.hpp"
#include "common/check_size.hpp"
#include "fts/pipeline.hpp"
#include "query/mutation/mutation.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/plain_index.hpp"
#include "runtime/search_index_create.hpp"
#include "runtime/storage_version.hpp"
#include "runtime/stored_rows.hpp"
#include "storage/mem.hpp"
#include "storage/rocks.hpp"

namespace drelm {
namespace {

enum class Kind { Mem, Rocks };

struct Db {
  explicit Db(Kind kind)
      : engine(kind == Kind::Mem
                   ? std::shared_ptr<StorageEngine>(std::make_shared<MemStorageEngine>())
                   : new_rocksdb_storage(dir.path() / "db")) {
    auto tx = engine->transact(true);
    counter->store(check_storage_version(*tx).id);
    tx->commit();
  }
  std::unique_ptr<ScriptTx> begin() {
    auto tx = std::make_unique<ScriptTx>();
    tx->tx = engine->transact(true);
    tx->relation_counter = counter;
    tx->tokenizers = tokenizers;
    return tx;
  }
  test::TestDir dir;
  std::shared_ptr<StorageEngine> engine;
  std::shared_ptr<std::atomic<std::uint64_t>> counter =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<TokenizerCache> tokenizers = std::make_shared<TokenizerCache>();
};

ColumnDef col(const char* name, NullableColType t) {
  return ColumnDef{name, std::move(t), nullptr};
}
NullableColType of(ColTypeKind k) { return NullableColType{ColType::simple(k), false}; }

// r: k Int key; v Int, text String, vec <F32;8>.
StoredRelationMetadata meta() {
  return StoredRelationMetadata{
      {col("k", of(ColTypeKind::Int))},
      {col("v", of(ColTypeKind::Int)), col("text", of(ColTypeKind::String)),
       col("vec", NullableColType{ColType::vec(VecElementType::F32, 8), false})}};
}

Tuple row(std::int64_t i) {
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"};
  std::string text =
      std::string(kWords[i % 7]) + " " + kWords[(i / 7) % 7] + " " + kWords[(i / 49) % 7];
  std::vector<float> v(8);
  for (int j = 0; j < 8; ++j) v[j] = static_cast<float>((i * (j + 3)) % 101) / 101.0f;
  return {DataValue::from_int(i), DataValue::from_int((i * 7919) % 1'000'003), DataValue::str(text),
          DataValue::vec(Vector(std::move(v)))};
}

void BM_PlainIndexOverExistingRows(benchmark::State& state, Kind kind, SpillLimits limits) {
  const std::int64_t n = state.range(0);
  Db db(kind);
  {
    auto tx = db.begin();
    RelationHandle h = create_relation(*tx, Symbol("r"), meta());
    for (std::int64_t i = 0; i < n; ++i) {
      Tuple r = row(i);
      tx->storage().put(encode_key_for_store(h, r), encode_val_for_store(h, r));
    }
    tx->tx->commit();
  }
  const Symbol cols[] = {Symbol("v")};
  for (auto _ : state) {
    auto tx = db.begin();
    create_index(*tx, Symbol("r"), Symbol("by_v"), cols, limits);
    state.PauseTiming();
    tx.reset();  // dropped, not committed: every iteration builds the same index afresh
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

enum class Index { None, Plain, Fts, Hnsw, Lsh };

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void add_index(ScriptTx& tx, Index index) {
  switch (index) {
    case Index::None:
      return;
    case Index::Plain: {
      const Symbol cols[] = {Symbol("v")};
      create_index(tx, Symbol("r"), Symbol("i"), cols);
      return;
    }
    case Index::Fts:
      create_fts_index(tx, FtsIndexConfig{"r", "i", "text", TokenizerConfig{"Simple", {}}, {}});
      return;
    case Index::Hnsw: {
      HnswIndexConfig c;
      c.base_relation = "r";
      c.index_name = "i";
      c.vec_dim = 8;
      c.vec_fields = {"vec"};
      c.ef_construction = 32;
      c.m_neighbours = 8;
      create_hnsw_index(tx, c);
      return;
    }
    case Index::Lsh: {
      MinHashLshIndexConfig c;
      c.base_relation = "r";
      c.index_name = "i";
      c.extractor = "text";
      c.tokenizer = TokenizerConfig{"Simple", {}};
      c.n_perm = 64;
      c.target_threshold = 0.7;
      create_minhash_lsh_index(tx, c);
      return;
    }
  }
}

void BM_Put(benchmark::State& state, Kind kind, Index index) {
  const std::int64_t n = state.range(0);
  std::vector<Tuple> rows;
  for (std::int64_t i = 0; i < n; ++i) rows.push_back(row(i));
  OutputRelationSpec spec;
  spec.name = Symbol("r");
  for (const ColumnDef& c :
       {meta().keys[0], meta().non_keys[0], meta().non_keys[1], meta().non_keys[2]}) {
    spec.metadata.keys.push_back(c);
    spec.key_bindings.emplace_back(ShortStr(c.name));
  }
  std::vector<double> put_seconds, raw_seconds;
  std::size_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Db> db(std::in_place, kind);
    auto tx = db->begin();
    create_relation(*tx, Symbol("r"), meta());
    add_index(*tx, index);
    ChangeCollector collector;
    MutationContext ctx{*tx, nullptr, 0, nullptr, collector, true, "", nullptr};
    TupleVectorSequence seq(rows);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    apply_relation_op(ctx, seq, RelationOp::Put, spec, spec.key_bindings);
    tx->tx->commit();
    put_seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    tx.reset();
    // Every entry of the base and index relations (relation 0 is the catalogue).
    std::vector<std::pair<Bytes, Bytes>> kv;
    {
      auto read = db->engine->transact(false);
      auto all = read->range_scan(Bytes(7, '\0') + '\1', Bytes(9, static_cast<char>(0xFF)));
      while (auto item = all->next()) kv.push_back(std::move(*item));
    }
    entries = kv.size();
    db.reset();
    Db raw(kind);
    auto rtx = raw.engine->transact(true);
    const auto r0 = std::chrono::steady_clock::now();
    for (const auto& [k, v] : kv) rtx->put(k, v);
    rtx->commit();
    raw_seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count());
    rtx.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  const double raw = median(raw_seconds);
  state.counters["vs_raw"] = raw > 0 ? median(put_seconds) / raw : 0;
  state.counters["entries_per_row"] = static_cast<double>(entries) / static_cast<double>(n);
}

const std::int64_t kIndexRows = nusk_bench::sized<std::int64_t>(1'000'000, 5'000);
const std::int64_t kPutRows = nusk_bench::sized<std::int64_t>(100'000, 1'000);
// HNSW insertion searches the graph for every vector: 100,000 rows take far longer than a bench
// run should, so that variant stores 10,000 (the rate is per row all the same).
const std::int64_t kHnswPutRows = nusk_bench::sized<std::int64_t>(10'000, 200);

BENCHMARK_CAPTURE(BM_PlainIndexOverExistingRows, mem, Kind::Mem, SpillLimits{})
    ->Arg(kIndexRows)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// The in-memory engine with a memory limit below the row count: the spill path.
BENCHMARK_CAPTURE(BM_PlainIndexOverExistingRows, mem_spilling, Kind::Mem,
                  SpillLimits{nusk_bench::sized<std::size_t>(100'000, 1'000),
                              nusk_bench::sized<std::size_t>(32'768, 256)})
    ->Arg(kIndexRows)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// RocksDB fills through parallel puts while the scan runs.
BENCHMARK_CAPTURE(BM_PlainIndexOverExistingRows, rocksdb, Kind::Rocks, SpillLimits{})
    ->Arg(kIndexRows)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

#define PUT_BENCH(kind_name, kind, index_name, index)              \
  BENCHMARK_CAPTURE(BM_Put, kind_name##_##index_name, kind, index) \
      ->Arg(index == Index::Hnsw ? kHnswPutRows : kPutRows)        \
      ->Iterations(3)                                              \
      ->Unit(benchmark::kMillisecond)
PUT_BENCH(mem, Kind::Mem, no_index, Index::None);
PUT_BENCH(mem, Kind::Mem, plain, Index::Plain);
PUT_BENCH(mem, Kind::Mem, fts, Index::Fts);
PUT_BENCH(mem, Kind::Mem, lsh, Index::Lsh);
PUT_BENCH(mem, Kind::Mem, hnsw, Index::Hnsw);
PUT_BENCH(rocksdb, Kind::Rocks, no_index, Index::None);
PUT_BENCH(rocksdb, Kind::Rocks, plain, Index::Plain);
PUT_BENCH(rocksdb, Kind::Rocks, fts, Index::Fts);
PUT_BENCH(rocksdb, Kind::Rocks, lsh, Index::Lsh);
PUT_BENCH(rocksdb, Kind::Rocks, hnsw, Index::Hnsw);

}  // namespace
}  // namespace drelm
