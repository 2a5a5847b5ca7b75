// Full-text index creation and queries through scripts, beside SQLite FTS5 on the same texts:
// 50,000 texts of 10 to 40 words (their frequencies as in natural text) on the in-memory engine
// beside FTS5 in memory, 10,000 on RocksDB (compacted, so the postings are read from its files)
// beside FTS5 in a database file, which does not sync its commits, as RocksDB's own commits here
// are not synced either. Ours: Simple tokenizer and Lowercase, tf-idf, the 10 best (`k: $k`, as a
// parameter as callers pass it);
// FTS5: unicode61, ORDER BY rank LIMIT 10.
// - Creation: `::fts create` over the stored texts beside inserting them into an FTS5 table in
//   one transaction, each the first creation in a fresh process (this program started again
//   for it, the texts stored first), with the rise of that process's peak memory over it;
//   "vs_fts5" our time over theirs beside "target_vs_fts5_at_most", and the best of three in
//   this process beside it ("again_vs_fts5").
// - The same first creations on RocksDB over 40,000 paragraphs of prose-like text (25 to 60 words
//   of a vocabulary of 100,000 words of Zipf frequencies, some long, accented or Chinese), which
//   a build cannot hold whole in its memory bound.
// Creations print the peak rise over FTS5's ("peak_vs_fts5") beside its target, and in memory
// the peak beyond what the finished index holds as a share of it ("peak_beyond_index_vs_index").
// - Queries of one, two and three terms (all must occur), one of either term, one with a prefix
//   and one of two terms near each other: each the median of 30 runs after 3 untimed ones; the
//   number of matching rows must be the same for both ("matches").
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench_support.hpp"
#include "bridge/test_dir.hpp"
#include "common/check_size.hpp"
#include "common/peer_bench.hpp"

namespace drelm::bench {
namespace {

struct Query {
  const char* label;
  const char* ours;
  const char* theirs;
};
const std::vector<Query> kQueries = {
    {"one_term", "w10", "w10"},
    {"two_terms", "w10 w20", "w10 w20"},
    {"three_terms", "w10 w20 w30", "w10 w20 w30"},
    {"either_term", "w10 OR w90", "w10 OR w90"},
    {"prefix", "w12*", "w12*"},
    {"near", "NEAR/3(w4 w9)", "NEAR(w4 w9, 2)"},
};

const int kWarmups = nusk_bench::sized(3, 1), kReps = nusk_bench::sized(30, 2),
          kCreations = nusk_bench::sized(3, 1);

// The `docs` texts of one data set: short texts of "w<rank>" words, or prose-like paragraphs.
const std::vector<std::string>& texts_of(std::size_t docs, bool prose = false) {
  static std::map<std::pair<std::size_t, bool>, std::vector<std::string>> made;
  auto it = made.find({docs, prose});
  if (it == made.end()) {
    it = made.emplace(std::pair{docs, prose}, prose ? make_prose_texts(docs, 100000, 11)
                                                    : make_zipf_texts(docs, 20000, 10, 40, 3))
             .first;
  }
  return it->second;
}

double text_mb_of(const std::vector<std::string>& texts) {
  double bytes = 0;
  for (const auto& t : texts) bytes += static_cast<double>(t.size());
  return bytes / 1048576.0;
}

// One data set: its texts and, once made, each system's store over them.
struct Setup {
  std::size_t docs;
  bool rocks;
  test::TestDir dir;
  std::optional<DatabaseInstance> db;
  std::unique_ptr<Sqlite> sql;
  double ours_create_s = 0, theirs_create_s = 0;

  const std::vector<std::string>& texts() const { return texts_of(docs); }

  double text_mb() const { return text_mb_of(texts()); }

  void build() {
    db.emplace(must_open());
    std::vector<DataValue> rows;
    for (std::size_t i = 0; i < docs; ++i) {
      rows.push_back(DataValue::list(
          {DataValue::from_int(static_cast<std::int64_t>(i)), DataValue::str(texts()[i])}));
    }
    must(db->run_script("?[id, text] <- $rows :create docs {id: Int => text: String}",
                        Params{{"rows", DataValue::list(std::move(rows))}}, false));
    if (rocks) must(db->run_script("::compact", {}, false));
    // The best of kCreations for each system (the machine is shared): ours dropped and made
    // again over the same stored rows, theirs a new table each time.
    for (int r = 0; r < kCreations; ++r) {
      if (r > 0) {
        must(db->run_script("::fts drop docs:fts", {}, false));
        if (rocks) must(db->run_script("::compact", {}, false));
      }
      const auto start = Clock::now();
      must(db->run_script(
          "::fts create docs:fts {extractor: text, tokenizer: Simple, filters: [Lowercase]}", {},
          false));
      const double took = seconds_since(start);
      ours_create_s = r == 0 ? took : std::min(ours_create_s, took);
    }
    if (rocks) must(db->run_script("::compact", {}, false));

    for (int r = 0; r < kCreations; ++r) {
      sql = std::make_unique<Sqlite>(
          rocks ? (dir.path() / ("fts" + std::to_string(r) + ".sqlite")).string() : ":memory:");
      if (rocks) sql->exec("PRAGMA synchronous=OFF");
      sql->exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='unicode61')");
      const auto start = Clock::now();
      sql->exec("BEGIN");
      sqlite3_stmt* ins = nullptr;
      sqlite3_prepare_v2(sql->handle(), "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &ins,
                         nullptr);
      for (std::size_t i = 0; i < docs; ++i) {
        sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
        sqlite3_bind_text(ins, 2, texts()[i].data(), static_cast<int>(texts()[i].size()),
                          SQLITE_STATIC);
        sqlite3_step(ins);
        sqlite3_reset(ins);
      }
      sqlite3_finalize(ins);
      sql->exec("COMMIT");
      const double took = seconds_since(start);
      theirs_create_s = r == 0 ? took : std::min(theirs_create_s, took);
    }
  }

  DatabaseInstance must_open() {
    auto opened = open_database(rocks ? "rocksdb" : "mem", (dir.path() / "db").string());
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      std::abort();
    }
    return std::move(*opened);
  }
};

// The first creation in a fresh process: this program run again with kFirstCreation set to
// "<docs> <rocks 0|1> <ours 0|1> <prose 0|1> <folder>", whose first creation benchmark stores the
// texts, creates the index once, prints its seconds and the rise of its peak memory in MiB, and
// exits.
constexpr const char* kFirstCreation = "DRELM_FTS_FIRST_CREATION";

struct Creation {
  // The rise of the peak over the creation, and of the resident memory once it is done (what
  // the finished index holds, on the in-memory engine).
  double seconds = 0, peak_growth_mb = 0, held_mb = 0;
};

Creation first_creation_here(std::size_t docs, bool rocks, bool ours, bool prose,
                             const std::string& folder) {
  const std::vector<std::string>& texts = texts_of(docs, prose);
  Creation c;
  if (ours) {
    auto db = open_database(rocks ? "rocksdb" : "mem", folder);
    if (!db) std::_Exit(3);
    std::vector<DataValue> rows;
    for (std::size_t i = 0; i < docs; ++i) {
      rows.push_back(DataValue::list(
          {DataValue::from_int(static_cast<std::int64_t>(i)), DataValue::str(texts[i])}));
    }
    must(db->run_script("?[id, text] <- $rows :create docs {id: Int => text: String}",
                        Params{{"rows", DataValue::list(std::move(rows))}}, false));
    if (rocks) must(db->run_script("::compact", {}, false));
    double before_kib = 0;
    c.peak_growth_mb = peak_growth_mb([&] {
      before_kib = status_kib("VmRSS:");
      const auto start = Clock::now();
      must(db->run_script(
          "::fts create docs:fts {extractor: text, tokenizer: Simple, filters: [Lowercase]}", {},
          false));
      c.seconds = seconds_since(start);
    });
    malloc_trim(0);
    c.held_mb = std::max(0.0, status_kib("VmRSS:") - before_kib) / 1024.0;
    return c;
  }
  Sqlite sql(rocks ? folder + ".sqlite" : ":memory:");
  if (rocks) sql.exec("PRAGMA synchronous=OFF");
  sql.exec("CREATE VIRTUAL TABLE t USING fts5(body, tokenize='unicode61')");
  c.peak_growth_mb = peak_growth_mb([&] {
    const auto start = Clock::now();
    sql.exec("BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(sql.handle(), "INSERT INTO t(rowid, body) VALUES (?, ?)", -1, &ins, nullptr);
    for (std::size_t i = 0; i < docs; ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(ins, 2, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sql.exec("COMMIT");
    c.seconds = seconds_since(start);
  });
  return c;
}

// In the program run again for one first creation (from its benchmark, when every static of
// the engine is made): that creation, then exit.
void first_creation_child(const char* job) {
  std::size_t docs = 0;
  int rocks = 0, ours = 0, prose = 0;
  char folder[4096] = {};
  if (std::sscanf(job, "%zu %d %d %d %4095s", &docs, &rocks, &ours, &prose, folder) != 5)
    std::_Exit(2);
  const Creation c = first_creation_here(docs, rocks != 0, ours != 0, prose != 0, folder);
  std::printf("\nfirst creation: %.9f %.6f %.6f\n", c.seconds, c.peak_growth_mb, c.held_mb);
  std::fflush(stdout);
  std::_Exit(0);
}

// One first creation in a fresh process, in a folder under `dir`.
Creation first_creation(std::size_t docs, bool rocks, bool ours, bool prose,
                        const test::TestDir& dir) {
  const std::string tag = std::string(ours ? "ours" : "fts5") + (prose ? "-prose" : "");
  const std::filesystem::path out = dir.path() / (tag + "-first.txt");
  const std::string job = std::to_string(docs) + " " + (rocks ? "1" : "0") + " " +
                          (ours ? "1" : "0") + " " + (prose ? "1" : "0") + " " +
                          (dir.path() / (tag + "-first")).string();
  ::setenv(kFirstCreation, job.c_str(), 1);
  const auto status = run_program({"/proc/self/exe", "--benchmark_filter=^FtsCreate/"}, out);
  ::unsetenv(kFirstCreation);
  Creation c;
  const std::string said = read_file(out);
  const std::size_t at = said.find("first creation: ");
  if (status != 0 || at == std::string::npos ||
      std::sscanf(said.c_str() + at, "first creation: %lf %lf %lf", &c.seconds, &c.peak_growth_mb,
                  &c.held_mb) != 3) {
    std::fprintf(stderr, "the first creation in a fresh process failed\n");
    std::abort();
  }
  return c;
}

Setup& setup(std::size_t docs, bool rocks) {
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<Setup>> made;
  auto& s = made[{docs, rocks}];
  if (!s) {
    s = std::make_unique<Setup>();
    s->docs = docs;
    s->rocks = rocks;
    s->build();
    // Closed before the storage library's own statics, made when a store opens, go at exit
    // (handlers run in reverse order of registration).
    std::atexit([] { made.clear(); });
  }
  return *s;
}

void creation_counters(benchmark::State& state, const Creation& ours, const Creation& theirs,
                       bool rocks) {
  state.counters["fts5_ms"] = theirs.seconds * 1e3;
  state.counters["vs_fts5"] = ours.seconds / theirs.seconds;
  state.counters["target_vs_fts5_at_most"] = 2;
  state.counters["peak_growth_MB"] = ours.peak_growth_mb;
  state.counters["fts5_peak_growth_MB"] = theirs.peak_growth_mb;
  state.counters["peak_vs_fts5"] = ours.peak_growth_mb / theirs.peak_growth_mb;
  state.counters["target_peak_vs_fts5_at_most"] = 3;
  if (rocks) return;
  // In memory the index's rows stay in the process: the peak beyond them, as a share of them.
  state.counters["held_MB"] = ours.held_mb;
  state.counters["peak_beyond_index_vs_index"] =
      (ours.peak_growth_mb - ours.held_mb) / std::max(ours.held_mb, 1e-3);
  state.counters["target_peak_beyond_index_vs_index_at_most"] = 0.5;
}

// First creations only, over the prose-like paragraphs on RocksDB.
void BM_CreateProse(benchmark::State& state, std::size_t docs) {
  if (const char* job = std::getenv(kFirstCreation)) first_creation_child(job);
  const test::TestDir dir;
  Creation ours, theirs;
  for (auto _ : state) {
    ours = first_creation(docs, true, true, true, dir);
    theirs = first_creation(docs, true, false, true, dir);
    state.SetIterationTime(ours.seconds);
  }
  state.counters["docs"] = static_cast<double>(docs);
  state.counters["text_MB"] = text_mb_of(texts_of(docs, true));
  creation_counters(state, ours, theirs, true);
}

void BM_Create(benchmark::State& state, std::size_t docs, bool rocks) {
  if (const char* job = std::getenv(kFirstCreation)) first_creation_child(job);
  Setup& s = setup(docs, rocks);
  Creation ours, theirs;
  for (auto _ : state) {
    ours = first_creation(docs, rocks, true, false, s.dir);
    theirs = first_creation(docs, rocks, false, false, s.dir);
    state.SetIterationTime(ours.seconds);
  }
  state.counters["docs"] = static_cast<double>(docs);
  state.counters["text_MB"] = s.text_mb();
  creation_counters(state, ours, theirs, rocks);
  state.counters["again_ms"] = s.ours_create_s * 1e3;
  state.counters["again_vs_fts5"] = s.ours_create_s / s.theirs_create_s;
}

void BM_Query(benchmark::State& state, std::size_t docs, bool rocks, const Query& q) {
  Setup& s = setup(docs, rocks);
  const std::int64_t ours_matches =
      single_int(must(s.db->run_script("?[count(id)] := ~docs:fts{id | query: $q, k: 1000000000}",
                                       Params{{"q", DataValue::str(q.ours)}}, true)));
  const std::int64_t theirs_matches =
      s.sql->count("SELECT count(*) FROM t WHERE t MATCH ?", {q.theirs});
  if (ours_matches != theirs_matches) {
    state.SkipWithError("the match counts differ");
    return;
  }
  double ours = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    ours = median_seconds(kWarmups, kReps, [&] {
      rows = must(s.db->run_script(
                      "?[id] := ~docs:fts{id | query: $q, k: $k}",
                      Params{{"q", DataValue::str(q.ours)}, {"k", DataValue::from_int(10)}}, true))
                 .rows.size();
    });
    state.SetIterationTime(ours);
  }
  std::size_t their_rows = 0;
  const double theirs = median_seconds(kWarmups, kReps, [&] {
    their_rows = 0;
    s.sql->each("SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", {q.theirs},
                [&](sqlite3_stmt*) { ++their_rows; });
  });
  if (rows != their_rows) {
    state.SkipWithError("the numbers of rows answered differ");
    return;
  }
  state.SetLabel(q.ours);
  state.counters["matches"] = static_cast<double>(ours_matches);
  state.counters["us"] = ours * 1e6;
  state.counters["fts5_us"] = theirs * 1e6;
  state.counters["vs_fts5"] = ours / theirs;
  state.counters["target_vs_fts5_at_most"] = 2;
}

[[maybe_unused]] const bool registered = [] {
  const std::size_t mem_docs = nusk_bench::sized<std::size_t>(50000, 1000);
  const std::size_t rocks_docs = nusk_bench::sized<std::size_t>(10000, 1000);
  for (const auto& [docs, rocks] : {std::pair{mem_docs, false}, std::pair{rocks_docs, true}}) {
    const std::string where =
        (docs >= 1000 ? std::to_string(docs / 1000) + "k/" : std::to_string(docs) + "/") +
        (rocks ? std::string("rocksdb") : std::string("mem"));
    benchmark::RegisterBenchmark(
        ("FtsCreate/" + where).c_str(),
        [docs = docs, rocks = rocks](benchmark::State& st) { BM_Create(st, docs, rocks); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    for (const Query& q : kQueries) {
      benchmark::RegisterBenchmark(
          ("FtsQuery/" + where + "/" + q.label).c_str(),
          [docs = docs, rocks = rocks, &q](benchmark::State& st) { BM_Query(st, docs, rocks, q); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  const std::size_t prose_docs = nusk_bench::sized<std::size_t>(40000, 1000);
  benchmark::RegisterBenchmark(
      ("FtsCreate/prose" + std::to_string(prose_docs / 1000) + "k/rocksdb").c_str(),
      [prose_docs](benchmark::State& st) { BM_CreateProse(st, prose_docs); })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace drelm::bench
