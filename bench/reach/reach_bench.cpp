// Reachability over a stored edge relation: all pairs and from one node, on a chain, a binary
// tree and a random graph, through scripts on both engines (the RocksDB store compacted, so
// the edges are read from its files), beside SQLite's recursive CTE (in memory, an index on the
// edges' source) and the gringo grounder (a separate program, timed from start to end, its
// input written beforehand). Every system counts the pairs (or nodes) it reaches and the counts
// must agree. Counters: the times in ms, "vs_sqlite" and "vs_gringo" (ours over theirs: below 1
// is faster) beside "target_vs_sqlite_at_most".
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>

#include "bridge/test_dir.hpp"
#include "common/check_size.hpp"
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
  int reps;  // timed runs of each system (their median); 1 for the long ones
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

// The peers' answers and median times, measured once per case and shared by both engines.
struct PeerResult {
  std::int64_t sqlite_count = 0;
  double sqlite_s = 0;
  std::optional<std::int64_t> gringo_count;  // none: gringo is not installed or failed
  double gringo_s = 0;
};

PeerResult measure_peers(const Case& c) {
  PeerResult out;
  {
    Sqlite sql;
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
    const char* q = c.all_pairs ? kSqlAllPairs : kSqlFromZero;
    out.sqlite_s =
        median_seconds(c.reps > 1 ? 1 : 0, c.reps, [&] { out.sqlite_count = sql.count(q); });
  }
  test::TestDir dir;
  const auto program = dir.path() / "reach.lp";
  {
    std::ofstream f(program);
    for (const auto& [a, b] : c.edges) f << "e(" << a << ',' << b << ").\n";
    f << (c.all_pairs ? kGringoAllPairs : kGringoFromZero);
  }
  const auto output = dir.path() / "out";
  bool ok = true;
  out.gringo_s = median_seconds(0, c.reps, [&] {
    ok = ok && run_program({"gringo", program.string()}, output) == 0;
  });
  if (!ok) return out;
  const std::string text = read_file(output);
  if (const auto at = text.find(" n("); at != std::string::npos) {
    out.gringo_count = std::stoll(text.substr(at + 3));
  }
  return out;
}

const PeerResult& peers(const Case& c) {
  static std::map<std::string, PeerResult> done;
  auto it = done.find(c.name);
  if (it == done.end()) it = done.emplace(c.name, measure_peers(c)).first;
  return it->second;
}

void BM_Reach(benchmark::State& state, const Case& c, bool rocks) {
  test::TestDir dir;
  auto db = open_database(rocks ? "rocksdb" : "mem", (dir.path() / "db").string());
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  must(db->run_script("?[a, b] <- $edges :create e {a: Int, b: Int}",
                      Params{{"edges", int_rows(c.edges)}}, false));
  if (rocks) must(db->run_script("::compact", {}, false));
  const char* script = c.all_pairs ? kAllPairs : kFromZero;
  std::int64_t count = 0;
  double ours = 0;
  for (auto _ : state) {
    ours = median_seconds(c.reps > 1 ? 1 : 0, c.reps,
                          [&] { count = single_int(must(db->run_script(script, {}, true))); });
    state.SetIterationTime(ours);
  }
  const PeerResult& p = peers(c);
  if (count != p.sqlite_count || (p.gringo_count && *p.gringo_count != count)) {
    state.SkipWithError("the systems' counts differ");
    return;
  }
  state.counters["reached"] = static_cast<double>(count);
  state.counters["ms"] = ours * 1e3;
  state.counters["sqlite_ms"] = p.sqlite_s * 1e3;
  state.counters["vs_sqlite"] = ours / p.sqlite_s;
  state.counters["target_vs_sqlite_at_most"] = 1.0;
  if (p.gringo_count) {
    state.counters["gringo_ms"] = p.gringo_s * 1e3;
    state.counters["vs_gringo"] = ours / p.gringo_s;
  }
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
