// Full-text indexing and query rates on the same 100,000 short texts: ours (Simple tokenizer and
// Lowercase, on the in-memory store) beside SQLite FTS5 (unicode61, in memory).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench_support.hpp"
#include "runtime/fts_index.hpp"

namespace drelm::bench {
namespace {

constexpr std::size_t kDocs = 100000;

const std::vector<std::string>& texts() {
  static const auto t = make_texts(kDocs, 20000, 6, 16, 3);
  return t;
}
const std::vector<std::string> kQueries = {"w1", "w7 w15", "w3 OR w90", "w2 NOT w5", "w1*",
                                           "NEAR/3(w4 w9)"};
const std::vector<std::string> kSqliteQueries = {"w1", "w7 w15", "w3 OR w90", "w2 NOT w5", "w1*",
                                                 "NEAR(w4 w9, 3)"};

struct Ours {
  MemDb db;
  RelationHandle base = relation("docs", 10, {"id"}, {"text"});
  RelationHandle index = relation("docs:fts", 11, {"word", "src_id"},
                                  {"offset_from", "offset_to", "position", "total_length"});
  TokenPipelinePtr pipeline = build_token_pipeline(TokenizerConfig{"Simple", {}},
                                                   std::vector{TokenizerConfig{"Lowercase", {}}});
  BytecodeList code = column_code(1);
  std::vector<DataValue> stack;

  Ours() {
    for (std::size_t i = 0; i < kDocs; ++i) {
      const Tuple row{DataValue::from_int(static_cast<std::int64_t>(i)), DataValue::str(texts()[i])};
      put_row(*db.tx, base, row);
      fts_put_document(*db.tx, row, IndexExtractor{code, &stack}, *pipeline, 1, index);
    }
    db.commit();
  }
  std::size_t search(const std::string& q) {
    FtsSearchParams p;
    p.base = &base;
    p.index = &index;
    p.k = 10;
    RowCountCache counts;
    return fts_search_rows(*db.tx, q, p, *pipeline, stack, counts).size();
  }
};

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* query = nullptr;
  Sqlite() {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='unicode61'); BEGIN", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &ins, nullptr);
    for (std::size_t i = 0; i < kDocs; ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(ins, 2, texts()[i].data(), static_cast<int>(texts()[i].size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT rowid, body FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", -1,
                       &query, nullptr);
  }
  ~Sqlite() {
    sqlite3_finalize(query);
    sqlite3_close(db);
  }
  std::size_t search(const std::string& q) {
    sqlite3_bind_text(query, 1, q.data(), static_cast<int>(q.size()), SQLITE_STATIC);
    std::size_t n = 0;
    while (sqlite3_step(query) == SQLITE_ROW) ++n;
    sqlite3_reset(query);
    return n;
  }
};

template <class Index>
void BM_Index(benchmark::State& state) {
  texts();
  for (auto _ : state) {
    Index built;
    benchmark::DoNotOptimize(&built);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDocs));
}

template <class Index>
void BM_Query(benchmark::State& state) {
  static Index built;
  const auto& queries = std::is_same_v<Index, Sqlite> ? kSqliteQueries : kQueries;
  const auto& q = queries[static_cast<std::size_t>(state.range(0))];
  // The first read after the build pays one-off costs of the store; keep them out of the timing.
  static const std::size_t warm = built.search(queries[0]);
  benchmark::DoNotOptimize(warm);
  std::size_t found = 0;
  for (auto _ : state) found = built.search(q);
  state.SetLabel(q);
  state.counters["rows"] = static_cast<double>(found);
}

BENCHMARK(BM_Index<Ours>)->Name("FtsIndex/drelm")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Index<Sqlite>)->Name("FtsIndex/sqlite_fts5")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query<Ours>)->Name("FtsQuery/drelm")->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Query<Sqlite>)->Name("FtsQuery/sqlite_fts5")->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace drelm::bench
