// The query stages measured: the fixed cost of parsing and compiling small scripts; joins and a
// grouped count over 100,000-row stored relations, on the in-memory engine and on RocksDB (with
// the rows in the memtable, and "flushed" out of it into table files first), each beside SQLite
// answering the same question over the same rows with an index on the join column; a large
// sort (recursion: bench/reach). Both sides run warm: one run first, then the median of the
// timed runs of each ("ms", "sqlite_ms"); "vs_sqlite" is their ratio, printed beside its target
// for the joins. Beside them, "first_run_and_after_write": the first run over rows just written
// into a new store ("first_ms", beside SQLite's first run over newly loaded tables), and runs
// right after one row is written to r ("after_write_ms", beside SQLite's after a one-row
// INSERT), medians over three new stores with five writes each. Both run on the calling thread,
// so they are timed in that thread's processor time, which the load of a shared machine leaves
// alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bridge/test_dir.hpp"
#include "common/check_size.hpp"
#include "fixed_rule/fixed_rules.hpp"
#include "parse/parse_script.hpp"
#include "query/eval.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/storage_version.hpp"
#include "runtime/stored_rows.hpp"
#include "storage/mem.hpp"
#include "storage/rocks.hpp"
#include "support/beside_sqlite.hpp"

namespace drelm {
namespace {

RuleProgram program(std::string_view text) {
  return require_single_program(parse_script(text, {}, default_fixed_rules(), 0));
}

class NoCatalog final : public CatalogView {
 public:
  RelationHandle get_relation(std::string_view name) override {
    RelationHandle h;
    h.name = std::string(name);
    for (const char* c : {"a", "b"})
      h.metadata.keys.push_back(
          ColumnDef{c, NullableColType{ColType::simple(ColTypeKind::Any), false}, {}});
    return h;
  }
};

void BM_ParseAndCompile(benchmark::State& state, const char* text) {
  NoCatalog catalog;
  for (auto _ : state) benchmark::DoNotOptimize(compile_query(program(text), catalog));
}
BENCHMARK_CAPTURE(BM_ParseAndCompile, one_row, "?[a, b] <- [[1, 'x']]");
BENCHMARK_CAPTURE(BM_ParseAndCompile, three_atom_join, "?[a, d] := *r[a, b], *s[b, c], *t[c, d]");
BENCHMARK_CAPTURE(BM_ParseAndCompile, transitive_closure,
                  "p[a, b] := *e[a, b]; p[a, c] := p[a, b], *e[b, c]; ?[y] := p[1, y]");

enum class Store { Mem, Rocks, RocksFlushed };

// A store with relations r, s, t (a, b) of n rows each: r.b, s.a and so on drawn from [0, n/10).
struct Fixture {
  explicit Fixture(Store kind, std::size_t n) {
    const bool rocks = kind != Store::Mem;
    engine = rocks ? std::shared_ptr<StorageEngine>(new_rocksdb_storage(dir.path() / "db"))
                   : std::make_shared<MemStorageEngine>();
    auto tx = engine->transact(true);
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(check_storage_version(*tx).id);
    tx->commit();
    tx.reset();
    ScriptTx stx;
    stx.tx = engine->transact(true);
    stx.relation_counter = counter;
    const auto rows = bench::join_rows(n);
    sqlite3_open(":memory:", &sql);
    bench::sqlite_join_tables(sql, rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ColumnDef a{"a", NullableColType{ColType::simple(ColTypeKind::Int), false}, {}};
      ColumnDef b{"b", NullableColType{ColType::simple(ColTypeKind::Int), false}, {}};
      RelationHandle h = create_relation(stx, Symbol(bench::JOIN_RELATIONS[i]),
                                         StoredRelationMetadata{{a, b}, {}});
      if (i == 0) r = h;
      for (const auto& [x, y] : rows[i]) {
        Tuple row{DataValue::from_int(x), DataValue::from_int(y)};
        stx.tx->put(encode_key_for_store(h, row, {}), encode_val_for_store(h, row));
      }
    }
    stx.tx->commit();
    stx.tx.reset();
    if (kind == Store::RocksFlushed) {
      engine->range_compact(Bytes(8, '\0'), Bytes(9, static_cast<char>(0xFF)));
    }
  }
  ~Fixture() { sqlite3_close(sql); }

  // One row (a, b) written to r in a transaction of its own.
  void write(std::int64_t a, std::int64_t b) {
    const Tuple row{DataValue::from_int(a), DataValue::from_int(b)};
    auto tx = engine->transact(true);
    tx->put(encode_key_for_store(r, row, {}), encode_val_for_store(r, row));
    tx->commit();
  }

  test::TestDir dir;
  std::shared_ptr<StorageEngine> engine;
  RelationHandle r;
  sqlite3* sql = nullptr;
};

std::vector<Tuple> run_read_only(StorageEngine& engine, const char* text) {
  ScriptTx tx;
  tx.tx = engine.transact(false);
  return run_query_program(tx, program(text), nullptr).rows;
}

// `target`: the ratio to print beside vs_sqlite, if any.
void run_against_sqlite(benchmark::State& state, Store kind, const char* text, const char* sql,
                        double target = 0) {
  static std::map<Store, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[kind];
  if (!f) {
    f = std::make_unique<Fixture>(kind, nusk_bench::sized<std::size_t>(100000, 2000));
    // Closed before the storage library's own statics, made when a store opens, are destroyed
    // at exit (handlers run in reverse order): closing a RocksDB store after them crashes.
    std::atexit([] { fixtures.clear(); });
  }
  const auto run = [&] { return run_read_only(*f->engine, text); };
  const std::vector<Tuple> first = run();
  // Both sides answer the same question: the same counts.
  if (bench::int_rows_of(first) != bench::sqlite_int_rows(f->sql, sql)) {
    state.SkipWithError("the answer differs from SQLite's");
    return;
  }
  std::size_t rows = first.size();
  std::vector<double> ours;
  for (auto _ : state) ours.push_back(bench::cpu_seconds_of([&] { rows = run().size(); }));
  const double theirs =
      bench::sqlite_warm_seconds(f->sql, sql, std::max<std::size_t>(ours.size(), 5));
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["ms"] = bench::median(ours) * 1e3;
  state.counters["sqlite_ms"] = theirs * 1e3;
  state.counters["vs_sqlite"] = bench::median(ours) / theirs;
  if (target > 0) state.counters["target_vs_sqlite_at_most"] = target;
}

// The first run over rows just written and the runs right after a one-row write, each beside
// SQLite's; the measured time is our first run's.
void run_cold_against_sqlite(benchmark::State& state, Store kind, const char* text, const char* sql,
                             double target) {
  const std::size_t n = nusk_bench::sized<std::size_t>(100000, 2000);
  bench::ColdRuns cold;
  for (auto _ : state) {
    cold = bench::cold_runs(
        nusk_bench::sized<std::size_t>(3, 1), nusk_bench::sized<std::size_t>(5, 1), n, sql,
        [&] { return std::make_unique<Fixture>(kind, n); },
        [&](Fixture& f) { return run_read_only(*f.engine, text); },
        [](Fixture& f, std::int64_t a, std::int64_t b) { f.write(a, b); });
    state.SetIterationTime(cold.first);
  }
  if (!cold.agree) {
    state.SkipWithError("the answer differs from SQLite's");
    return;
  }
  bench::cold_counters(state, cold);
  if (target > 0) state.counters["target_vs_sqlite_at_most"] = target;
}

// Each join case on each store, registered in that order.
const bool join_benchmarks = [] {
  const std::pair<const char*, Store> stores[] = {
      {"mem", Store::Mem}, {"rocksdb", Store::Rocks}, {"rocksdb_flushed", Store::RocksFlushed}};
  for (const bench::JoinCase& c : bench::JOIN_CASES) {
    for (const auto& [store_name, store] : stores) {
      auto* b = benchmark::RegisterBenchmark(
          (std::string(c.name) + "/" + store_name).c_str(), [c, store](benchmark::State& state) {
            run_against_sqlite(state, store, c.script, c.sql, c.target);
          });
      b->Unit(benchmark::kMillisecond);
      if (!nusk_bench::check_size()) b->MinTime(1.0);
      benchmark::RegisterBenchmark(
          (std::string(c.name) + "/" + store_name + "/first_run_and_after_write").c_str(),
          [c, store](benchmark::State& state) {
            run_cold_against_sqlite(state, store, c.script, c.sql, c.target);
          })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

void BM_SortMillionRows(benchmark::State& state) {
  MemStorageEngine engine;
  const std::string script = "?[x, y] := x in int_range(" +
                             std::to_string(nusk_bench::sized(1000000, 10000)) +
                             "), y = -x :sort y :limit 3";
  for (auto _ : state) {
    ScriptTx tx;
    tx.tx = engine.transact(false);
    benchmark::DoNotOptimize(run_query_program(tx, program(script), nullptr));
  }
}
BENCHMARK(BM_SortMillionRows)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace drelm
