// Reachability over a stored edge relation: all pairs and from one node, on a chain, a binary
// tree and a random graph, through scripts on both engines (the RocksDB store compacted, so
// the edges are read from its files), beside SQLite's recursive CTE (in memory, an index on the
// edges' source) and the gringo grounder (a separate program, timed from start to end, its
// input written beforehand). Every system counts the pairs (or nodes) it reaches and the counts
// must agree. Each run of ours is followed by SQLite's over the same graph, and gringo runs once
// after ours on each engine, so all see the same machine. Ours and SQLite's are timed in the
// calling thread's processor time (both run on it), which the load of a shared machine leaves
// alone; gringo's from its start to its end.
// Counters: the first run over the edges just written ("first_ms", beside SQLite's first run over
// its newly loaded table), the median of the warm runs ("ms", beside SQLite's and gringo's),
// "vs_sqlite" and "vs_gringo" (ours over theirs: below 1 is faster) beside
// "target_vs_sqlite_at_most"; a summary of them beside their targets at the end.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bridge/test_dir.hpp"
#include "common/check_size.hpp"
#include "common/cpu_time.hpp"
#include "common/figures.hpp"
#include "common/peer_bench.hpp"

namespace drelm::bench {
namespace {

using Edges = std::vector<std::pair<std::int64_t, std::int64_t>>;

Edges chain(std::int64_t n) {
  Edges out;
  for (std::int64_t i = 0; i < n; ++i) out.emplace_back(i, i + 1);
  return out;
}

// A binary tree: node i > 0 hangs under (i - 1) / 2.
Edges tree(std::int64_t n) {
  Edges out;
  for (std::int64_t i = 1; i <= n; ++i) out.emplace_back((i - 1) / 2, i);
  return out;
}

// `n` edges between `nodes` nodes drawn uniformly (repeats fall away in the stored relation).
Edges random_graph(std::int64_t n, std::int64_t nodes, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::int64_t> pick(0, nodes - 1);
  std::map<std::pair<std::int64_t, std::int64_t>, bool> seen;
  Edges out;
  while (static_cast<std::int64_t>(out.size()) < n) {
    const auto e = std::make_pair(pick(rng), pick(rng));
    if (seen.emplace(e, true).second) out.push_back(e);
  }
  return out;
}

struct Case {
  std::string name;
  Edges edges;
  bool all_pairs;
  int reps;  // warm runs of ours and SQLite's (their median) after the first; 1 for the long ones
};

const char* kAllPairs =
    "r[a, b] := *e[a, b]\n"
    "r[a, c] := r[a, b], *e[b, c]\n"
    "?[count(a)] := r[a, b]";
const char* kFromZero =
    "r[b] := *e[0, b]\n"
    "r[c] := r[b], *e[b, c]\n"
    "?[count(c)] := r[c]";
const char* kSqlAllPairs =
    "WITH RECURSIVE r(a, b) AS (SELECT a, b FROM e UNION SELECT r.a, e.b FROM r JOIN e ON e.a = "
    "r.b) SELECT count(*) FROM r";
const char* kSqlFromZero =
    "WITH RECURSIVE r(y) AS (SELECT b FROM e WHERE a = 0 UNION SELECT e.b FROM r JOIN e ON e.a = "
    "r.y) SELECT count(*) FROM r";
const char* kGringoAllPairs =
    "r(X,Y) :- e(X,Y).\nr(X,Z) :- r(X,Y), e(Y,Z).\nn(N) :- N = #count{X,Y : r(X,Y)}.\n#show n/1.\n";
const char* kGringoFromZero =
    "r(Y) :- e(0,Y).\nr(Z) :- r(Y), e(Y,Z).\nn(N) :- N = #count{Y : r(Y)}.\n#show n/1.\n";

// A peer of one run: SQLite's statement or gringo's whole program.
struct Peers {
  explicit Peers(const Case& c) : all_pairs(c.all_pairs) {
    sql.exec("CREATE TABLE e(a INTEGER NOT NULL, b INTEGER NOT NULL); BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(sql.handle(), "INSERT INTO e VALUES (?, ?)", -1, &ins, nullptr);
    for (const auto& [a, b] : c.edges) {
      sqlite3_bind_int64(ins, 1, a);
      sqlite3_bind_int64(ins, 2, b);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sql.exec("COMMIT; CREATE INDEX e_a ON e(a, b)");
    std::ofstream f(program);
    for (const auto& [a, b] : c.edges) f << "e(" << a << ',' << b << ").\n";
    f << (c.all_pairs ? kGringoAllPairs : kGringoFromZero);
  }

  // SQLite's time, its count checked against `count`.
  double sqlite_seconds(std::int64_t count) {
    std::int64_t n = 0;
    const double seconds =
        cpu_seconds_of([&] { n = sql.count(all_pairs ? kSqlAllPairs : kSqlFromZero); });
    agree = agree && n == count;
    return seconds;
  }
  // gringo's time from start to end, its count checked against `count`; none when gringo is not
  // installed or failed.
  std::optional<double> gringo_seconds(std::int64_t count) {
    if (!gringo_ok) return std::nullopt;
    const auto output = dir.path() / "out";
    const auto start = Clock::now();
    gringo_ok = run_program({"gringo", program.string()}, output) == 0;
    const double seconds = seconds_since(start);
    const std::string text = read_file(output);
    const auto at = text.find(" n(");
    gringo_ok = gringo_ok && at != std::string::npos;
    if (!gringo_ok) return std::nullopt;
    agree = agree && std::stoll(text.substr(at + 3)) == count;
    return seconds;
  }

  bool all_pairs;
  Sqlite sql;
  test::TestDir dir;
  std::filesystem::path program = dir.path() / "reach.lp";
  bool gringo_ok = true;
  bool agree = true;
};

// Our first run over the edges just written, then `c.reps` warm runs, each followed by SQLite's
// run over the same edges (its first over its newly loaded table), then one run of gringo.
void BM_Reach(benchmark::State& state, const Case& c, bool rocks) {
  test::TestDir dir;
  auto db = open_database(rocks ? "rocksdb" : "mem", (dir.path() / "db").string());
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  const char* script = c.all_pairs ? kAllPairs : kFromZero;
  Peers peers(c);
  must(db->run_script("?[a, b] <- $edges :create e {a: Int, b: Int}",
                      Params{{"edges", int_rows(c.edges)}}, false));
  if (rocks) must(db->run_script("::compact", {}, false));
  std::int64_t count = 0;
  const auto ours_seconds = [&] {
    return cpu_seconds_of([&] { count = single_int(must(db->run_script(script, {}, true))); });
  };
  double first = 0, sqlite_first = 0, ours = 0, sqlite = 0, gringo = 0;
  for (auto _ : state) {
    first = ours_seconds();
    sqlite_first = peers.sqlite_seconds(count);
    std::vector<double> warm, sqlite_warm;
    for (int i = 0; i < c.reps; ++i) {
      warm.push_back(ours_seconds());
      sqlite_warm.push_back(peers.sqlite_seconds(count));
    }
    ours = median(warm);
    sqlite = median(sqlite_warm);
    // A program started afresh each time: one run, after ours, is enough.
    gringo = peers.gringo_seconds(count).value_or(0);
    state.SetIterationTime(ours);
  }
  if (!peers.agree) {
    state.SkipWithError("the systems' counts differ");
    return;
  }
  state.counters["reached"] = static_cast<double>(count);
  state.counters["first_ms"] = first * 1e3;
  state.counters["sqlite_first_ms"] = sqlite_first * 1e3;
  state.counters["first_vs_sqlite"] = first / sqlite_first;
  state.counters["ms"] = ours * 1e3;
  state.counters["sqlite_ms"] = sqlite * 1e3;
  state.counters["vs_sqlite"] = ours / sqlite;
  state.counters["target_vs_sqlite_at_most"] = 1.0;
  if (peers.gringo_ok) {
    state.counters["gringo_ms"] = gringo * 1e3;
    state.counters["vs_gringo"] = ours / gringo;
  }
  const std::string name = c.name + (rocks ? "/rocksdb" : "/mem");
  nusk_bench::record({name + "/first_run", first * 1e3, sqlite_first * 1e3, "SQLite", "ms", 1.0});
  nusk_bench::record({name + "/warm", ours * 1e3, sqlite * 1e3, "SQLite", "ms", 1.0});
}

const std::vector<Case>& cases() {
  // At the check size: graphs of a few thousand edges, named as at full size.
  const auto n = [](std::int64_t full, std::int64_t check) {
    return nusk_bench::sized(full, check);
  };
  static const std::vector<Case> all = {
      {"from_zero/chain_100k", chain(n(100'000, 2'000)), false, 5},
      {"from_zero/tree_100k", tree(n(100'000, 2'000)), false, 5},
      {"from_zero/random_100k", random_graph(n(100'000, 2'000), n(20'000, 400), 3), false, 5},
      {"all_pairs/chain_3k", chain(n(3'000, 200)), true, 1},
      {"all_pairs/tree_100k", tree(n(100'000, 2'000)), true, 1},
      {"all_pairs/random_10k", random_graph(n(10'000, 500), n(3'200, 160), 3), true, 1},
  };
  return all;
}

[[maybe_unused]] const bool registered = [] {
  for (const Case& c : cases()) {
    for (const bool rocks : {false, true}) {
      benchmark::RegisterBenchmark(("Reach/" + c.name + (rocks ? "/rocksdb" : "/mem")).c_str(),
                                   [&c, rocks](benchmark::State& s) { BM_Reach(s, c, rocks); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
}  // namespace drelm::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  nusk_bench::print_figures("Reachability, beside SQLite's recursive query (processor time)");
  return 0;
}
