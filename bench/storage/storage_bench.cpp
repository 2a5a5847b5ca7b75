// Put, get and range scan over 100,000 rows on both storage engines. Keys are stored keys of
// one relation (8-byte id and an integer column), values 32 bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/test_dir.hpp"
#include "common/check_size.hpp"
#include "data/memcmp.hpp"
#include "storage/mem.hpp"
#include "storage/rocks.hpp"

namespace drelm {
namespace {

const int ROWS = nusk_bench::sized(100'000, 5'000);

const std::vector<std::string>& row_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    out.reserve(ROWS);
    for (int i = 0; i < ROWS; ++i) {
      const DataValue v = DataValue::from_int(i);
      out.push_back(encode_tuple_key(1, std::span<const DataValue>(&v, 1)));
    }
    return out;
  }();
  return keys;
}

const std::string VALUE(32, 'v');

enum class Kind { Mem, Rocks };

// A fresh engine of one kind, with the folder it lives in.
struct Fixture {
  explicit Fixture(Kind kind)
      : engine(kind == Kind::Mem
                   ? std::shared_ptr<StorageEngine>(std::make_shared<MemStorageEngine>())
                   : new_rocksdb_storage(dir.path() / "db")) {}
  void fill() {
    auto tx = engine->transact(true);
    for (const auto& k : row_keys()) tx->put(k, VALUE);
    tx->commit();
  }
  test::TestDir dir;
  std::shared_ptr<StorageEngine> engine;
};

void BM_Put(benchmark::State& state, Kind kind) {
  std::unique_ptr<Fixture> f;
  for (auto _ : state) {
    state.PauseTiming();
    f.reset();  // closing the last engine and removing its folder are not measured
    f = std::make_unique<Fixture>(kind);
    state.ResumeTiming();
    f->fill();
  }
  f.reset();  // the timing ended with the loop, so the last closing is not measured either
  state.SetItemsProcessed(state.iterations() * ROWS);
}

// `flushed`: the rows are compacted out of the memtable first, so reads go through the table
// files, their bloom filters and the block cache.
void BM_Get(benchmark::State& state, Kind kind, bool flushed) {
  Fixture f(kind);
  f.fill();
  if (flushed) f.engine->range_compact(encode_tuple_key(1, {}), encode_tuple_key(2, {}));
  for (auto _ : state) {
    auto tx = f.engine->transact(false);
    for (const auto& k : row_keys()) benchmark::DoNotOptimize(tx->get(k, false));
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_RangeScan(benchmark::State& state, Kind kind) {
  Fixture f(kind);
  f.fill();
  const std::string lower = encode_tuple_key(1, {});
  const std::string upper = encode_tuple_key(2, {});
  for (auto _ : state) {
    auto tx = f.engine->transact(false);
    auto seq = tx->range_scan(lower, upper);
    std::size_t n = 0;
    while (auto item = seq->next()) n += item->second.size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
}

BENCHMARK_CAPTURE(BM_Put, mem, Kind::Mem)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Put, rocksdb, Kind::Rocks)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, mem, Kind::Mem, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, rocksdb_memtable, Kind::Rocks, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Get, rocksdb_flushed, Kind::Rocks, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RangeScan, mem, Kind::Mem)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RangeScan, rocksdb, Kind::Rocks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace drelm
