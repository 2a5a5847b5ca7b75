// The fixed cost of a small script and the joins, everything through run_script as the
// application runs it, on the in-memory engine and on RocksDB, and printed together at the end
// of the run beside what each is measured against:
// - A one-row :put and a key lookup, beside the storage work they come down to on the same key
//   and value bytes in a bare store of the same engine (for the put a write transaction with one
//   put and a commit, of the kind the script opens: one that reads nothing first, so its keys are
//   checked against no commit made meanwhile; for the lookup a read transaction with one get). The two alternate in
//   blocks, so both see the same machine. Every relation holds 50,000 rows. Counters: "p50_us"
//   and "p99_us" over every op of every thread, the storage work's "raw_p50_us" and
//   "raw_p99_us", and "vs_raw", the ratio of the two p50s; the single-thread RocksDB cases print
//   their target beside it.
// - Bulk puts of 10,000 and 100,000 rows in one script into an empty relation, beside the same
//   entries put in one transaction of a bare store ("raw_ms"); "vs_raw" is the ratio of the two
//   totals, beside its target.
// - Two-way and three-way joins and a grouped count over 100,000-row stored relations, beside
//   SQLite answering the same question over the same rows with an index on the join column. Both
//   run warm (one run first, then the median of the timed runs of each, "ms" and "sqlite_ms") in
//   the calling thread's processor time; "vs_sqlite" is their ratio, beside its target for the
//   joins. Beside the warm figures: the first run over rows just written by :put scripts into a
//   new database ("first_ms", SQLite's first run over its newly loaded tables beside it), and
//   runs right after a one-row :put into r ("after_write_ms", SQLite's after a one-row INSERT),
//   each the median over three new databases (five writes each), with the same target.
// On RocksDB the "flushed" cases compact the rows out of the memtable first (both stores where
// there are two), so reads go through the table files and the block cache.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/test_dir.hpp"
#include "common/check_size.hpp"
#include "common/figures.hpp"
#include "drelm/db.hpp"
#include "runtime/stored_rows.hpp"
#include "storage/mem.hpp"
#include "storage/rocks.hpp"
#include "support/beside_sqlite.hpp"

namespace drelm {
namespace {

using Clock = std::chrono::steady_clock;

enum class Kind { Mem, Rocks, RocksFlushed };

const std::int64_t kRows = nusk_bench::sized<std::int64_t>(50'000, 2'000);
const std::int64_t kBulkRows = nusk_bench::sized<std::int64_t>(10'000, 500);
const std::int64_t kLargeBulkRows = nusk_bench::sized<std::int64_t>(100'000, 1'000);
const int kOpsPerThread = nusk_bench::sized(4'000, 500);
constexpr int kBlock = 250;  // ops of one kind before the other kind's turn
// A one-row put and a key lookup within this multiple of the storage work beneath them.
constexpr double kTargetVsRaw = 1.3;
// Many rows in one :put script within this multiple of storing the same entries alone.
constexpr double kTargetBulkVsRaw = 1.3;
const std::size_t kJoinRows = nusk_bench::sized<std::size_t>(100'000, 2'000);

using nusk_bench::figures;
using nusk_bench::record;

const char* engine_name(Kind kind) { return kind == Kind::Mem ? "mem" : "rocksdb"; }

// The kind as the benchmarks' names end.
const char* kind_label(Kind kind) {
  return kind == Kind::Mem ? "mem" : kind == Kind::Rocks ? "rocksdb" : "rocksdb_flushed";
}

void must(const std::expected<NamedRows, ErrorReport>& result) {
  if (!result) {
    std::fprintf(stderr, "script failed: %s\n", result.error().message().c_str());
    std::abort();
  }
}

std::string value_text(std::int64_t k) { return "value of row " + std::to_string(k); }

// The catalogue record of kv {k: Int => v: String}, the first relation of a database.
RelationHandle kv_handle() {
  RelationHandle h;
  h.id = RelationId{1};
  h.metadata = StoredRelationMetadata{
      {ColumnDef{"k", NullableColType{ColType::simple(ColTypeKind::Int), false}, nullptr}},
      {ColumnDef{"v", NullableColType{ColType::simple(ColTypeKind::String), false}, nullptr}}};
  return h;
}

// A database holding kv {k: Int => v: String} with rows [0, kRows), and a bare store of the same
// engine beside it holding the same bytes; flushed on RocksDB when the kind asks for it.
struct Fixture {
  explicit Fixture(Kind kind)
      : db(*open_database(engine_name(kind), (dir.path() / "db").string())),
        raw(kind == Kind::Mem ? std::shared_ptr<StorageEngine>(std::make_shared<MemStorageEngine>())
                              : new_rocksdb_storage(dir.path() / "raw")) {
    must(db.run_script(":create kv {k: Int => v: String}", {}, false));
    fill(kRows);
    if (kind == Kind::RocksFlushed) {
      must(db.run_script("::compact", {}, false));
      raw->range_compact(Bytes(8, '\0'), Bytes(9, static_cast<char>(0xFF)));
    }
  }

  // The stored key and value of row k, as the relation stores them.
  std::pair<Bytes, Bytes> row_bytes(std::int64_t k) const {
    const Tuple row = {DataValue::from_int(k), DataValue::str(value_text(k))};
    return {encode_key_for_store(handle, row), encode_val_for_store(handle, row)};
  }

  // Rows [0, n) in one script and in one raw transaction.
  void fill(std::int64_t n) {
    std::vector<DataValue> rows;
    auto tx = raw->transact(true);
    for (std::int64_t k = 0; k < n; ++k) {
      rows.push_back(DataValue::list({DataValue::from_int(k), DataValue::str(value_text(k))}));
      const auto [key, value] = row_bytes(k);
      tx->put(key, value);
    }
    tx->commit();
    must(db.run_script("?[k, v] <- $rows :put kv {k => v}",
                       Params{{"rows", DataValue::list(std::move(rows))}}, false));
  }

  test::TestDir dir;
  DatabaseInstance db;
  std::shared_ptr<StorageEngine> raw;
  RelationHandle handle = kv_handle();
};

// The latency of each op in microseconds, all threads together, sorted, and the wall time of
// the script ops alone.
struct Latencies {
  std::vector<double> sorted;
  double seconds = 0;
};

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Runs script(thread, i) and raw(thread, i) kOpsPerThread times each on each of `threads`
// threads, in alternating blocks of kBlock.
std::pair<Latencies, Latencies> latencies(int threads, const std::function<void(int, int)>& script,
                                          const std::function<void(int, int)>& raw) {
  std::vector<std::vector<double>> ours(threads), theirs(threads);
  std::vector<double> script_seconds(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      ours[t].reserve(kOpsPerThread);
      theirs[t].reserve(kOpsPerThread);
      for (int block = 0; block < kOpsPerThread; block += kBlock) {
        const auto b0 = Clock::now();
        for (int i = block; i < block + kBlock; ++i) {
          const auto t0 = Clock::now();
          script(t, i);
          ours[t].push_back(micros_since(t0));
        }
        script_seconds[t] += micros_since(b0) / 1e6;
        for (int i = block; i < block + kBlock; ++i) {
          const auto t0 = Clock::now();
          raw(t, i);
          theirs[t].push_back(micros_since(t0));
        }
      }
    });
  }
  for (auto& p : pool) p.join();
  std::pair<Latencies, Latencies> out;
  for (int t = 0; t < threads; ++t) {
    out.first.sorted.insert(out.first.sorted.end(), ours[t].begin(), ours[t].end());
    out.second.sorted.insert(out.second.sorted.end(), theirs[t].begin(), theirs[t].end());
    out.first.seconds = std::max(out.first.seconds, script_seconds[t]);
  }
  std::sort(out.first.sorted.begin(), out.first.sorted.end());
  std::sort(out.second.sorted.begin(), out.second.sorted.end());
  return out;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

// The measured time is the scripts' alone.
// `what` names the op in the summary.
void report(benchmark::State& state, const char* what, Kind kind, const Latencies& ours,
            const Latencies& raw) {
  state.SetIterationTime(ours.seconds);
  const double p50 = percentile(ours.sorted, 0.50);
  const double raw_p50 = percentile(raw.sorted, 0.50);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = percentile(ours.sorted, 0.99);
  state.counters["raw_p50_us"] = raw_p50;
  state.counters["raw_p99_us"] = percentile(raw.sorted, 0.99);
  state.counters["vs_raw"] = raw_p50 > 0 ? p50 / raw_p50 : 0;
  const bool targeted = kind != Kind::Mem && state.range(0) == 1;
  if (targeted) state.counters["target_vs_raw_at_most"] = kTargetVsRaw;
  if (state.range(0) == 1) {
    figures().push_back({fmt::format("{}/{}", what, kind_label(kind)), p50, raw_p50, "storage p50",
                         "us", targeted ? kTargetVsRaw : 0});
  }
}

// One-row :put scripts with parameters, each thread writing new keys of its own.
void BM_PutOneRow(benchmark::State& state, Kind kind) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Fixture f(kind);
    const auto key = [](int t, int i) { return kRows + std::int64_t{t} * kOpsPerThread + i; };
    const auto [ours, raw] = latencies(
        threads,
        [&](int t, int i) {
          const std::int64_t k = key(t, i);
          must(f.db.run_script(
              "?[k, v] <- [[$k, $v]] :put kv {k => v}",
              Params{{"k", DataValue::from_int(k)}, {"v", DataValue::str(value_text(k))}}, false));
        },
        [&](int t, int i) {
          const auto [k, v] = f.row_bytes(key(t, i));
          auto tx = f.raw->transact_blind_write();
          tx->put(k, v);
          tx->commit();
        });
    report(state, "put_one_row", kind, ours, raw);
  }
  state.SetItemsProcessed(state.iterations() * threads * kOpsPerThread);
}

// Key lookups with a parameter, read-only.
void BM_KeyLookup(benchmark::State& state, Kind kind) {
  const int threads = static_cast<int>(state.range(0));
  Fixture f(kind);
  const auto key = [](int t, int i) {
    return (std::int64_t{t} * 7919 + std::int64_t{i} * 104729) % kRows;
  };
  for (auto _ : state) {
    const auto [ours, raw] = latencies(
        threads,
        [&](int t, int i) {
          auto rows = f.db.run_script("?[v] := *kv[$k, v]",
                                      Params{{"k", DataValue::from_int(key(t, i))}}, true);
          must(rows);
          if (rows->rows.size() != 1) std::abort();
        },
        [&](int t, int i) {
          const Bytes k = f.row_bytes(key(t, i)).first;
          auto tx = f.raw->transact(false);
          if (!tx->get(k, false)) std::abort();
        });
    report(state, "key_lookup", kind, ours, raw);
  }
  state.SetItemsProcessed(state.iterations() * threads * kOpsPerThread);
}

// n rows (the argument) in one :put script (a list parameter) into an empty relation, beside n
// raw puts of the same bytes in one transaction into an empty store of the same engine.
void BM_PutManyInOneScript(benchmark::State& state, Kind kind) {
  const std::int64_t n = state.range(0);
  double ours = 0, raw = 0;
  for (auto _ : state) {
    test::TestDir dir;
    auto db = *open_database(engine_name(kind), (dir.path() / "db").string());
    must(db.run_script(":create kv {k: Int => v: String}", {}, false));
    auto store = kind == Kind::Mem
                     ? std::shared_ptr<StorageEngine>(std::make_shared<MemStorageEngine>())
                     : new_rocksdb_storage(dir.path() / "raw");
    const RelationHandle handle = kv_handle();
    std::vector<DataValue> rows;
    std::vector<std::pair<Bytes, Bytes>> bytes;
    for (std::int64_t k = 0; k < n; ++k) {
      const Tuple row = {DataValue::from_int(k), DataValue::str(value_text(k))};
      rows.push_back(DataValue::list({row[0], row[1]}));
      bytes.emplace_back(encode_key_for_store(handle, row), encode_val_for_store(handle, row));
    }
    Params params{{"rows", DataValue::list(std::move(rows))}};
    const auto t0 = Clock::now();
    must(db.run_script("?[k, v] <- $rows :put kv {k => v}", std::move(params), false));
    const auto t1 = Clock::now();
    auto tx = store->transact(true);
    for (const auto& [k, v] : bytes) tx->put(k, v);
    tx->commit();
    const auto t2 = Clock::now();
    const double script_s = std::chrono::duration<double>(t1 - t0).count();
    ours += script_s;
    raw += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(script_s);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["raw_ms"] = raw * 1e3 / iterations;
  state.counters["vs_raw"] = raw > 0 ? ours / raw : 0;
  state.counters["target_vs_raw_at_most"] = kTargetBulkVsRaw;
  record({fmt::format("put_{}_rows_in_one_script/{}", n, kind_label(kind)), ours * 1e3 / iterations,
          raw * 1e3 / iterations, "storage", "ms", kTargetBulkVsRaw});
}

#define DB_BENCH(fn, kind_name, kind)    \
  BENCHMARK_CAPTURE(fn, kind_name, kind) \
      ->ArgName("threads")               \
      ->Arg(1)                           \
      ->Arg(4)                           \
      ->Iterations(1)                    \
      ->UseManualTime()                  \
      ->Unit(benchmark::kMillisecond)
DB_BENCH(BM_PutOneRow, rocksdb, Kind::Rocks);
DB_BENCH(BM_PutOneRow, rocksdb_flushed, Kind::RocksFlushed);
DB_BENCH(BM_PutOneRow, mem, Kind::Mem);
DB_BENCH(BM_KeyLookup, rocksdb, Kind::Rocks);
DB_BENCH(BM_KeyLookup, rocksdb_flushed, Kind::RocksFlushed);
DB_BENCH(BM_KeyLookup, mem, Kind::Mem);
// The measured time is the script's alone.
#define BULK_BENCH(kind_name, kind)                         \
  BENCHMARK_CAPTURE(BM_PutManyInOneScript, kind_name, kind) \
      ->ArgName("rows")                                     \
      ->Arg(kBulkRows)                                      \
      ->Arg(kLargeBulkRows)                                 \
      ->Iterations(5)                                       \
      ->UseManualTime()                                     \
      ->Unit(benchmark::kMillisecond)
BULK_BENCH(rocksdb, Kind::Rocks);
BULK_BENCH(mem, Kind::Mem);

// A database holding r, s and t {a: Int, b: Int} of kJoinRows rows each, written by :put
// scripts, and the same rows in SQLite.
struct JoinFixture {
  explicit JoinFixture(Kind kind)
      : db(*open_database(engine_name(kind), (dir.path() / "db").string())) {
    const auto rows = bench::join_rows(kJoinRows);
    sqlite3_open(":memory:", &sql);
    bench::sqlite_join_tables(sql, rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string name = bench::JOIN_RELATIONS[i];
      must(db.run_script(":create " + name + " {a: Int, b: Int}", {}, false));
      std::vector<DataValue> list;
      for (const auto& [a, b] : rows[i])
        list.push_back(DataValue::list({DataValue::from_int(a), DataValue::from_int(b)}));
      must(db.run_script("?[a, b] <- $rows :put " + name + " {a, b}",
                         Params{{"rows", DataValue::list(std::move(list))}}, false));
    }
    if (kind == Kind::RocksFlushed) must(db.run_script("::compact", {}, false));
  }
  ~JoinFixture() { sqlite3_close(sql); }

  test::TestDir dir;
  DatabaseInstance db;
  sqlite3* sql = nullptr;
};

// Runs the case's script (read-only) and its SQL warm, each timed over as many runs.
void run_beside_sqlite(benchmark::State& state, Kind kind, const bench::JoinCase& c) {
  const char* script = c.script;
  const char* query = c.sql;
  const double target = c.target;
  static std::map<Kind, std::unique_ptr<JoinFixture>> fixtures;
  auto& f = fixtures[kind];
  if (!f) {
    f = std::make_unique<JoinFixture>(kind);
    // Closed before the storage library's own statics, made when a store opens, are destroyed
    // at exit (handlers run in reverse order): closing a RocksDB store after them crashes.
    std::atexit([] { fixtures.clear(); });
  }
  std::size_t rows = 0;
  const auto run = [&] {
    auto result = f->db.run_script(script, {}, true);
    must(result);
    rows = result->rows.size();
    return std::move(result->rows);
  };
  // Both sides answer the same question: the same counts.
  if (bench::int_rows_of(run()) != bench::sqlite_int_rows(f->sql, query)) {
    state.SkipWithError("the answer differs from SQLite's");
    return;
  }
  std::vector<double> ours;
  for (auto _ : state) ours.push_back(bench::cpu_seconds_of(run));
  const double theirs =
      bench::sqlite_warm_seconds(f->sql, query, std::max<std::size_t>(ours.size(), 5));
  const double ms = bench::median(ours) * 1e3;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["ms"] = ms;
  state.counters["sqlite_ms"] = theirs * 1e3;
  state.counters["vs_sqlite"] = ms / (theirs * 1e3);
  if (target > 0) state.counters["target_vs_sqlite_at_most"] = target;
  record(
      {fmt::format("{}/{}", c.name, kind_label(kind)), ms, theirs * 1e3, "SQLite", "ms", target});
}

// The case's first run over rows just written and its runs right after a one-row write, each
// beside SQLite's; the measured time is our first run's.
void run_cold_beside_sqlite(benchmark::State& state, Kind kind, const bench::JoinCase& c) {
  const char* script = c.script;
  const char* query = c.sql;
  const double target = c.target;
  bench::ColdRuns cold;
  for (auto _ : state) {
    cold = bench::cold_runs(
        nusk_bench::sized<std::size_t>(3, 1), nusk_bench::sized<std::size_t>(5, 1), kJoinRows,
        query, [&] { return std::make_unique<JoinFixture>(kind); },
        [&](JoinFixture& fresh) {
          auto result = fresh.db.run_script(script, {}, true);
          must(result);
          return std::move(result->rows);
        },
        [](JoinFixture& fresh, std::int64_t a, std::int64_t b) {
          must(fresh.db.run_script(
              "?[a, b] <- [[$a, $b]] :put r {a, b}",
              Params{{"a", DataValue::from_int(a)}, {"b", DataValue::from_int(b)}}, false));
        });
    state.SetIterationTime(cold.first);
  }
  if (!cold.agree) {
    state.SkipWithError("the answer differs from SQLite's");
    return;
  }
  const std::string name = fmt::format("{}/{}", c.name, kind_label(kind));
  bench::cold_counters(state, cold);
  record({name + "/first_run", cold.first * 1e3, cold.sqlite_first * 1e3, "SQLite", "ms", target});
  record({name + "/after_one_row_write", cold.after_write * 1e3, cold.sqlite_after_write * 1e3,
          "SQLite", "ms", target});
}

// Each join case on each engine, registered in that order.
const bool join_benchmarks = [] {
  for (const bench::JoinCase& c : bench::JOIN_CASES) {
    for (const Kind kind : {Kind::Mem, Kind::Rocks, Kind::RocksFlushed}) {
      auto* b = benchmark::RegisterBenchmark(
          fmt::format("{}/{}", c.name, kind_label(kind)).c_str(),
          [c, kind](benchmark::State& state) { run_beside_sqlite(state, kind, c); });
      b->Unit(benchmark::kMillisecond);
      if (!nusk_bench::check_size()) b->MinTime(1.0);
      benchmark::RegisterBenchmark(
          fmt::format("{}/{}/first_run_and_after_write", c.name, kind_label(kind)).c_str(),
          [c, kind](benchmark::State& state) { run_cold_beside_sqlite(state, kind, c); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
}  // namespace drelm

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  nusk_bench::print_figures("Per script, beside the layer beneath it or SQLite (single thread)");
  return 0;
}
