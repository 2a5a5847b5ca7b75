// The query stages measured: the fixed cost of parsing and compiling small scripts; joins and a
// grouped count over 100,000-row stored relations, on the in-memory engine and on RocksDB (with
// the rows in the memtable, and "flushed" out of it into table files first), each beside SQLite
// answering the same question over the same rows with an index on the join column; recursion;
// a large sort. Both sides run warm: one run first, then the median of the timed runs of each
// ("ms", "sqlite_ms"); "vs_sqlite" is their ratio, printed beside its target for the joins. Both
// run on the calling thread, so they are timed in that thread's processor time, which the load
// of a shared machine leaves alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <random>

#include "bridge/test_dir.hpp"
#include "fixed_rule/fixed_rules.hpp"
#include "parse/parse_script.hpp"
#include "query/eval.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/storage_version.hpp"
#include "runtime/stored_rows.hpp"
#include "storage/mem.hpp"
#include "storage/rocks.hpp"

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
    sqlite3_open(":memory:", &sql);
    std::mt19937_64 rng(7);
    for (const char* name : {"r", "s", "t"}) {
      ColumnDef a{"a", NullableColType{ColType::simple(ColTypeKind::Int), false}, {}};
      ColumnDef b{"b", NullableColType{ColType::simple(ColTypeKind::Int), false}, {}};
      RelationHandle h = create_relation(stx, Symbol(name), StoredRelationMetadata{{a, b}, {}});
      sqlite3_exec(sql, (std::string("CREATE TABLE ") + name + "(a INTEGER, b INTEGER)").c_str(),
                   nullptr, nullptr, nullptr);
      sqlite3_exec(sql, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_stmt* ins = nullptr;
      sqlite3_prepare_v2(sql, (std::string("INSERT INTO ") + name + " VALUES (?, ?)").c_str(), -1,
                         &ins, nullptr);
      for (std::size_t i = 0; i < n; ++i) {
        std::int64_t x = static_cast<std::int64_t>(rng() % (n / 10));
        std::int64_t y = static_cast<std::int64_t>(rng() % (n / 10));
        Tuple row{DataValue::from_int(x), DataValue::from_int(y)};
        stx.tx->put(encode_key_for_store(h, row, {}), encode_val_for_store(h, row));
        sqlite3_bind_int64(ins, 1, x);
        sqlite3_bind_int64(ins, 2, y);
        sqlite3_step(ins);
        sqlite3_reset(ins);
      }
      sqlite3_finalize(ins);
      sqlite3_exec(sql, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_exec(sql, (std::string("CREATE INDEX ") + name + "_a ON " + name + "(a)").c_str(),
                   nullptr, nullptr, nullptr);
    }
    stx.tx->commit();
    stx.tx.reset();
    if (kind == Store::RocksFlushed) {
      engine->range_compact(Bytes(8, '\0'), Bytes(9, static_cast<char>(0xFF)));
    }
  }
  ~Fixture() { sqlite3_close(sql); }

  test::TestDir dir;
  std::shared_ptr<StorageEngine> engine;
  sqlite3* sql = nullptr;
};

double sqlite_seconds(sqlite3* db, const char* query) {
  auto start = std::chrono::steady_clock::now();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, query, -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
  }
  sqlite3_finalize(stmt);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The calling thread's processor time of `f`.
template <class F>
double cpu_seconds_of(F&& f) {
  const double start = thread_seconds();
  f();
  return thread_seconds() - start;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Two-way and three-way joins within this multiple of SQLite's time.
constexpr double kJoinTarget = 2.0;

// `target`: the ratio to print beside vs_sqlite, if any.
void run_against_sqlite(benchmark::State& state, Store kind, const char* text, const char* sql,
                        double target = 0) {
  static std::map<Store, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[kind];
  if (!f) {
    f = std::make_unique<Fixture>(kind, 100000);
    // Closed before the storage library's own statics, made when a store opens, are destroyed
    // at exit (handlers run in reverse order): closing a RocksDB store after them crashes.
    std::atexit([] { fixtures.clear(); });
  }
  const auto run = [&] {
    ScriptTx tx;
    tx.tx = f->engine->transact(false);
    return run_query_program(tx, program(text), nullptr).rows.size();
  };
  std::size_t rows = run();
  std::vector<double> ours;
  for (auto _ : state) ours.push_back(cpu_seconds_of([&] { rows = run(); }));
  sqlite_seconds(f->sql, sql);
  std::vector<double> theirs;
  for (std::size_t i = 0; i < std::max<std::size_t>(ours.size(), 5); ++i)
    theirs.push_back(cpu_seconds_of([&] { sqlite_seconds(f->sql, sql); }));
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["ms"] = median(ours) * 1e3;
  state.counters["sqlite_ms"] = median(theirs) * 1e3;
  state.counters["vs_sqlite"] = median(ours) / median(theirs);
  if (target > 0) state.counters["target_vs_sqlite_at_most"] = target;
}

void BM_TwoWayJoin(benchmark::State& state, Store kind) {
  run_against_sqlite(state, kind, "?[count(a)] := *r[a, b], *s[b, c]",
                     "SELECT COUNT(*) FROM r JOIN s ON r.b = s.a", kJoinTarget);
}
void BM_ThreeWayJoin(benchmark::State& state, Store kind) {
  run_against_sqlite(
      state, kind, "?[count(a)] := *r[a, b], *s[b, c], *t[c, d], a < 100",
      "SELECT COUNT(*) FROM r JOIN s ON r.b = s.a JOIN t ON s.b = t.a WHERE r.a < 100",
      kJoinTarget);
}
void BM_GroupedCount(benchmark::State& state, Store kind) {
  run_against_sqlite(state, kind, "?[a, count(b)] := *r[a, b]",
                     "SELECT a, COUNT(*) FROM r GROUP BY a");
}
#define STORE_BENCH(fn)                                                                      \
  BENCHMARK_CAPTURE(fn, mem, Store::Mem)->MinTime(1.0)->Unit(benchmark::kMillisecond);       \
  BENCHMARK_CAPTURE(fn, rocksdb, Store::Rocks)->MinTime(1.0)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(fn, rocksdb_flushed, Store::RocksFlushed)                                \
      ->MinTime(1.0)                                                                         \
      ->Unit(benchmark::kMillisecond)
STORE_BENCH(BM_TwoWayJoin);
STORE_BENCH(BM_ThreeWayJoin);
STORE_BENCH(BM_GroupedCount);

// Reachability from node 0 over a chain of n nodes (n epochs), and transitive closure from one
// node over a random graph, beside SQLite's recursive CTE on the same edges.
void run_recursion(benchmark::State& state, const std::vector<std::pair<int, int>>& edges) {
  std::string data = "[";
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE e(a INTEGER, b INTEGER); BEGIN", nullptr, nullptr, nullptr);
  for (const auto& [a, b] : edges) {
    if (data.size() > 1) data += ",";
    data += "[" + std::to_string(a) + "," + std::to_string(b) + "]";
    sqlite3_exec(
        db, ("INSERT INTO e VALUES (" + std::to_string(a) + "," + std::to_string(b) + ")").c_str(),
        nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "COMMIT; CREATE INDEX e_a ON e(a)", nullptr, nullptr, nullptr);
  data += "]";
  std::string text =
      "e[a, b] <- " + data + "; p[a, b] := e[a, b]; p[a, c] := p[a, b], e[b, c]; ?[y] := p[0, y]";
  MemStorageEngine engine;
  double total = 0;
  for (auto _ : state) {
    ScriptTx tx;
    tx.tx = engine.transact(false);
    RuleProgram prog = program(text);
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run_query_program(tx, std::move(prog), nullptr));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double sqlite = sqlite_seconds(
      db,
      "WITH RECURSIVE r(y) AS (SELECT b FROM e WHERE a = 0 UNION SELECT e.b FROM r JOIN e ON "
      "r.y = e.a) SELECT y FROM r");
  sqlite3_close(db);
  state.counters["vs_sqlite"] = total / static_cast<double>(state.iterations()) / sqlite;
}

void BM_ReachChain(benchmark::State& state) {
  std::vector<std::pair<int, int>> edges;
  for (int i = 0; i + 1 < 10000; ++i) edges.emplace_back(i, i + 1);
  run_recursion(state, edges);
}
void BM_ReachRandomGraph(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<std::pair<int, int>> edges;
  for (int i = 0; i < 100000; ++i) edges.emplace_back(rng() % 20000, rng() % 20000);
  run_recursion(state, edges);
}
BENCHMARK(BM_ReachChain)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReachRandomGraph)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SortMillionRows(benchmark::State& state) {
  MemStorageEngine engine;
  for (auto _ : state) {
    ScriptTx tx;
    tx.tx = engine.transact(false);
    benchmark::DoNotOptimize(run_query_program(
        tx, program("?[x, y] := x in int_range(1000000), y = -x :sort y :limit 3"), nullptr));
  }
}
BENCHMARK(BM_SortMillionRows)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace drelm
