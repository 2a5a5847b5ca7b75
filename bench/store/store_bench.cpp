// The conversation store's costs: writing and indexing one 2,000-message conversation, updating
// one conversation in an index of 1,000 and of 10,000 conversations, re-indexing a vault of
// 5,000 conversations, how long a capture waits while such a re-index runs, and the start-up
// check of such an index's search table (which captures wait for once). Each benchmark but that
// does the bare work through the C API (the same file write, then the replacement of the
// conversation's rows with statements prepared once, bound and stepped in the same transactions)
// and reports its time as "sqlite_only_s" and the ratio of ours to it as "overhead_ratio". The
// update benchmark shows whether a replacement costs more as the index grows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/check_size.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "records/ingest.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/reindex.hpp"
#include "vault/save.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nusk-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

nusk::IngestPayload make_conversation(const std::string& id, int messages) {
  nusk::IngestPayload p;
  p.conversation_id = id;
  p.platform = "claude";
  p.title = "Benchmark conversation " + id;
  p.model = "model-x";
  p.created_at = "2024-01-15T10:20:30Z";
  for (int i = 0; i < messages; ++i) {
    nusk::Message m;
    m.role = i % 2 ? "assistant" : "user";
    m.content = "Message " + std::to_string(i) +
                " about running trains, stations, timetables and the weather in Lisbon; "
                "a few more words so that the text has the length of an ordinary reply.";
    p.messages.push_back(std::move(m));
  }
  return p;
}

// The index's inserts for one conversation through the bare C API, in one transaction.
struct RawIndexer {
  sqlite3* db = nullptr;
  sqlite3_stmt* conv = nullptr;
  sqlite3_stmt* msg = nullptr;
  sqlite3_stmt* fts = nullptr;
  sqlite3_stmt* find = nullptr;
  sqlite3_stmt* drop_fts = nullptr;
  sqlite3_stmt* drop_messages = nullptr;
  sqlite3_stmt* drop_conversation = nullptr;

  explicit RawIndexer(const std::filesystem::path& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"
                 "CREATE TABLE conversations (id INTEGER PRIMARY KEY, conversation_id TEXT NOT "
                 "NULL UNIQUE, platform TEXT NOT NULL, title TEXT NOT NULL, model TEXT, "
                 "message_count INTEGER DEFAULT 0, file_path TEXT NOT NULL, content_hash TEXT NOT "
                 "NULL, created_at TEXT, updated_at TEXT, indexed_at TEXT DEFAULT "
                 "(datetime('now')), preview TEXT);"
                 "CREATE TABLE messages (id INTEGER PRIMARY KEY, conversation_id INTEGER "
                 "REFERENCES conversations(id) ON DELETE CASCADE, role TEXT NOT NULL, content "
                 "TEXT NOT NULL, timestamp TEXT, position INTEGER NOT NULL);"
                 "CREATE VIRTUAL TABLE messages_fts USING fts5(content, role UNINDEXED, "
                 "conversation_id UNINDEXED, tokenize='porter unicode61');"
                 "CREATE INDEX idx_messages_conv_role_pos ON messages(conversation_id, role, "
                 "position);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(
        db,
        "INSERT INTO conversations (conversation_id, platform, title, model, "
        "message_count, file_path, content_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        -1, &conv, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages (conversation_id, role, content, timestamp, position) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)",
                       -1, &msg, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages_fts (rowid, content, role, conversation_id) "
                       "VALUES (?1, ?2, ?3, ?4)",
                       -1, &fts, nullptr);
    sqlite3_prepare_v2(db, "SELECT id FROM conversations WHERE conversation_id = ?1", -1, &find,
                       nullptr);
    sqlite3_prepare_v2(db,
                       "DELETE FROM messages_fts WHERE rowid IN "
                       "(SELECT id FROM messages WHERE conversation_id = ?1)",
                       -1, &drop_fts, nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM messages WHERE conversation_id = ?1", -1, &drop_messages,
                       nullptr);
    sqlite3_prepare_v2(db, "DELETE FROM conversations WHERE id = ?1", -1, &drop_conversation,
                       nullptr);
  }
  ~RawIndexer() {
    for (auto* s : {conv, msg, fts, find, drop_fts, drop_messages, drop_conversation}) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
  }

  // Runs `stmt` once with the row id bound to ?1.
  static void run_with(sqlite3_stmt* stmt, sqlite3_int64 id) {
    sqlite3_reset(stmt);
    sqlite3_bind_int64(stmt, 1, id);
    sqlite3_step(stmt);
  }

  // The file written as the vault writes it (temporary file, flushed, renamed), then the
  // conversation's earlier rows replaced by the new ones in one transaction.
  void replace(const nusk::IngestPayload& p, const std::filesystem::path& file,
               const std::string& text) {
    const std::string temporary = file.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), file.c_str()) != 0) {
      std::abort();
    }
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    sqlite3_reset(find);
    sqlite3_bind_text(find, 1, p.conversation_id.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(find) == SQLITE_ROW) {
      const sqlite3_int64 old = sqlite3_column_int64(find, 0);
      run_with(drop_fts, old);
      run_with(drop_messages, old);
      run_with(drop_conversation, old);
    }
    insert_rows(p);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }

  void clear() {
    sqlite3_exec(db, "DELETE FROM messages_fts; DELETE FROM messages; DELETE FROM conversations;",
                 nullptr, nullptr, nullptr);
  }

  void insert(const nusk::IngestPayload& p) {
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    insert_rows(p);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }

  void insert_rows(const nusk::IngestPayload& p) {
    sqlite3_reset(conv);
    sqlite3_bind_text(conv, 1, p.conversation_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(conv, 2, p.platform.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(conv, 3, p.title.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(conv, 4, p.model ? p.model->c_str() : "", -1, SQLITE_STATIC);
    sqlite3_bind_int64(conv, 5, static_cast<sqlite3_int64>(p.messages.size()));
    sqlite3_bind_text(conv, 6, "/bench/path.md", -1, SQLITE_STATIC);
    sqlite3_bind_text(conv, 7, "hash", -1, SQLITE_STATIC);
    sqlite3_step(conv);
    sqlite3_int64 row = sqlite3_last_insert_rowid(db);
    std::string row_text = std::to_string(row);
    sqlite3_int64 position = 0;
    for (const auto& m : p.messages) {
      sqlite3_reset(msg);
      sqlite3_bind_int64(msg, 1, row);
      sqlite3_bind_text(msg, 2, m.role.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(msg, 3, m.content.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_null(msg, 4);
      sqlite3_bind_int64(msg, 5, position++);
      sqlite3_step(msg);
      sqlite3_reset(fts);
      sqlite3_bind_int64(fts, 1, sqlite3_last_insert_rowid(db));
      sqlite3_bind_text(fts, 2, m.content.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(fts, 3, m.role.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(fts, 4, row_text.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(fts);
    }
  }
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times `ours` (an error text when it fails, empty otherwise) as the benchmark's time and
// `raw` beside it; reports the raw time per iteration and the ratio of the two.
template <typename Ours, typename Raw>
void run_compared(benchmark::State& state, Ours&& ours, Raw&& raw) {
  double ours_total = 0, raw_total = 0;
  int iterations = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::string error = ours();
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    ours_total += elapsed;
    start = Clock::now();
    raw();
    raw_total += seconds_since(start);
    ++iterations;
  }
  if (iterations == 0) return;
  state.counters["sqlite_only_s"] = raw_total / iterations;
  state.counters["overhead_ratio"] = raw_total > 0 ? ours_total / raw_total : 0;
}

// Writes the Markdown file (rewritten each time: its time of writing changes) and indexes it
// (replacing the earlier rows each time: its hash changes).
void BM_WriteAndIndex2000Messages(benchmark::State& state) {
  auto dir = make_temp_dir();
  auto db = nusk::open_index_db(dir / "index.db");
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  RawIndexer raw(dir / "raw.db");
  nusk::IngestPayload payload = make_conversation("big", 2000);
  run_compared(
      state,
      [&]() -> std::string {
        auto written = nusk::write_conversation_markdown(payload, std::nullopt, dir / "vault");
        if (!written) return written.error();
        auto indexed =
            nusk::index_conversation(**db, payload, written->file_path, written->content_hash);
        return indexed ? std::string() : indexed.error();
      },
      [&] {
        raw.replace(payload, dir / "raw.md",
                    nusk::render_conversation_markdown(payload, "2024-01-15T10:20:30+00:00"));
      });
  db->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteAndIndex2000Messages)->UseManualTime()->Unit(benchmark::kMillisecond);

// Updates one conversation of 20 messages (the next one each time, its text changed) in an
// index that already holds state.range(0) conversations: the ingest route's path for a known
// conversation. Its cost must not grow with the index.
void BM_UpdateInGrowingIndex(benchmark::State& state) {
  const int conversations = static_cast<int>(state.range(0));
  auto dir = make_temp_dir();
  auto db = nusk::open_index_db(dir / "index.db");
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  RawIndexer raw(dir / "raw.db");
  std::vector<nusk::IngestPayload> payloads;
  for (int i = 0; i < conversations; ++i) {
    payloads.push_back(make_conversation("c" + std::to_string(i), 20));
    (void)nusk::index_conversation(**db, payloads.back(), "/bench/prefill.md", "prefill");
    raw.insert(payloads.back());
  }
  int next = 0;
  run_compared(
      state,
      [&]() -> std::string {
        auto& p = payloads[static_cast<std::size_t>(next % conversations)];
        p.messages[0].content += " more";
        auto saved = nusk::save_conversation(**db, p, std::nullopt, dir / "vault");
        return saved ? std::string() : saved.error();
      },
      [&] {
        const auto& p = payloads[static_cast<std::size_t>(next++ % conversations)];
        raw.replace(p, dir / "raw.md",
                    nusk::render_conversation_markdown(p, "2024-01-15T10:20:30+00:00"));
      });
  db->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_UpdateInGrowingIndex)
    ->Arg(nusk_bench::sized(1000, 50))
    ->Arg(nusk_bench::sized(10000, 200))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(nusk_bench::sized(200, 10));

// Re-indexes a vault of 5,000 conversation files of 10 messages each.
void BM_Reindex5000Conversations(benchmark::State& state) {
  const int kConversations = nusk_bench::sized(5000, 100);
  auto dir = make_temp_dir();
  auto vault = dir / "vault" / "claude";
  std::filesystem::create_directories(vault);
  std::vector<nusk::IngestPayload> payloads;
  for (int i = 0; i < kConversations; ++i) {
    payloads.push_back(make_conversation("c" + std::to_string(i), 10));
    std::ofstream(vault / ("2024-01-15_c" + std::to_string(i) + ".md"))
        << nusk::render_conversation_markdown(payloads.back(), "2024-01-15T10:20:30+00:00");
  }
  auto db = nusk::open_index_db(dir / "index.db");
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  RawIndexer raw(dir / "raw.db");
  run_compared(
      state,
      [&]() -> std::string {
        auto result = nusk::reindex_vault(**db, dir / "vault");
        return result ? std::string() : result.error();
      },
      [&] {
        raw.clear();
        for (const auto& p : payloads) raw.insert(p);
      });
  db->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Reindex5000Conversations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(nusk_bench::sized(3, 1));

// A temporary folder whose vault holds `conversations` files of 10 messages each.
std::filesystem::path vault_of(int conversations) {
  auto dir = make_temp_dir();
  auto vault = dir / "vault" / "claude";
  std::filesystem::create_directories(vault);
  for (int i = 0; i < conversations; ++i) {
    std::ofstream(vault / ("2024-01-15_c" + std::to_string(i) + ".md"))
        << nusk::render_conversation_markdown(make_conversation("c" + std::to_string(i), 10),
                                              "2024-01-15T10:20:30+00:00");
  }
  return dir;
}

// Captures sent one after another while a vault of 5,000 conversations is re-indexed: each
// capture's time (the wait for the re-index's hold on the vault and its own work) is an
// iteration; the counters give the median and the longest. Before captures were let in between
// conversations, each waited for the whole run.
void BM_CaptureWaitDuringReindex(benchmark::State& state) {
  const int kConversations = nusk_bench::sized(5000, 100);
  auto dir = vault_of(kConversations);
  auto db = nusk::open_index_db(dir / "index.db");
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  std::vector<double> waits;
  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  std::thread reindex;
  int captured = 0;
  for (auto _ : state) {
    if (!running.load() || finished.load()) {
      // A new re-index for the captures that follow (the first, or after one ended).
      if (reindex.joinable()) reindex.join();
      running = false;
      finished = false;
      reindex = std::thread([&] {
        (void)nusk::reindex_vault(**db, dir / "vault", [&](std::size_t) { running = true; });
        finished = true;
      });
      while (!running.load() && !finished.load()) std::this_thread::yield();
    }
    auto p = make_conversation("capture" + std::to_string(captured % 50), 10);
    p.messages[0].content += " " + std::to_string(captured++);  // a change: never skipped
    const auto start = Clock::now();
    auto saved = nusk::save_conversation(**db, p, std::nullopt, dir / "vault");
    const double elapsed = seconds_since(start);
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      break;
    }
    state.SetIterationTime(elapsed);
    waits.push_back(elapsed);
  }
  if (reindex.joinable()) reindex.join();
  if (!waits.empty()) {
    std::sort(waits.begin(), waits.end());
    state.counters["median_wait_ms"] = waits[waits.size() / 2] * 1000;
    state.counters["longest_wait_ms"] = waits.back() * 1000;
  }
  db->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CaptureWaitDuringReindex)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(nusk_bench::sized(200, 5));

// Captures sent one after another during each kind of repair of an index of 5,000 conversations
// of 10 messages each: the search table made anew from the message rows (rebuild_search_table),
// and a new, empty index filled from the vault (a re-index after the file was replaced). For each
// the median and worst time of the captures sent while it ran, beside the median and worst of
// captures with no repair running; a capture waits for one step or batch at most, not for the
// whole repair ("repair_s").
void BM_CaptureWaitDuringRepair(benchmark::State& state) {
  const int kConversations = nusk_bench::sized(5000, 100);
  auto dir = vault_of(kConversations);
  int captured = 0;
  auto capture = [&](nusk::IndexDb& db) {
    auto p = make_conversation("capture" + std::to_string(captured % 50), 10);
    p.messages[0].content += " " + std::to_string(captured++);  // a change: never skipped
    const auto start = Clock::now();
    (void)nusk::save_conversation(db, p, std::nullopt, dir / "vault");
    return seconds_since(start) * 1000;
  };
  auto figures = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? std::pair<double, double>{0, 0} : std::pair{v[v.size() / 2], v.back()};
  };
  for (auto _ : state) {
    for (const char* kind : {"search_table", "new_index"}) {
      const auto file = dir / (std::string(kind) + ".db");
      auto db = nusk::open_index_db(file);
      if (!db || !nusk::reindex_vault(**db, dir / "vault")) {
        state.SkipWithError("cannot fill the index");
        return;
      }
      std::vector<double> alone;
      for (int i = 0; i < 30; ++i) alone.push_back(capture(**db));
      if (std::string(kind) == "new_index") {
        // The file replaced by an empty one, as after damage past repair.
        db->reset();
        for (const char* suffix : {"", "-wal", "-shm"}) {
          std::filesystem::remove(file.string() + suffix);
        }
        db = nusk::open_index_db(file);
        if (!db) {
          state.SkipWithError(db.error().c_str());
          return;
        }
      }
      std::atomic<bool> running{true};
      double repair_s = 0;
      std::thread repair([&] {
        const auto start = Clock::now();
        if (std::string(kind) == "search_table") {
          (void)nusk::rebuild_search_table(**db);
        } else {
          (void)nusk::reindex_vault(**db, dir / "vault");
        }
        repair_s = seconds_since(start);
        running = false;
      });
      std::vector<double> during;
      while (running.load()) during.push_back(capture(**db));
      repair.join();
      const auto [median, worst] = figures(during);
      const auto [alone_median, alone_worst] = figures(alone);
      const std::string k = kind;
      state.counters[k + "_repair_s"] = repair_s;
      state.counters[k + "_captures"] = static_cast<double>(during.size());
      state.counters[k + "_median_ms"] = median;
      state.counters[k + "_worst_ms"] = worst;
      state.counters[k + "_alone_median_ms"] = alone_median;
      state.counters[k + "_alone_worst_ms"] = alone_worst;
      std::printf(
          "\ncaptures during the repair of the %s (%d conversations, %.2f s): %zu captures, "
          "median %.2f ms, worst %.2f ms; with no repair running median %.2f ms, worst %.2f ms\n",
          kind, kConversations, repair_s, during.size(), median, worst, alone_median, alone_worst);
      db->reset();
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CaptureWaitDuringRepair)->Unit(benchmark::kMillisecond)->Iterations(1);

// The start-up check of an index of 5,000 conversations of 10 messages each: FTS5's
// integrity-check of the search table, the time captures wait for it at start-up.
void BM_SearchTableCheck(benchmark::State& state) {
  const int kConversations = nusk_bench::sized(5000, 100);
  auto dir = make_temp_dir();
  auto db = nusk::open_index_db(dir / "index.db");
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  for (int i = 0; i < kConversations; ++i) {
    (void)nusk::index_conversation(**db, make_conversation("c" + std::to_string(i), 10),
                                   "/v/c" + std::to_string(i) + ".md", "h");
  }
  for (auto _ : state) {
    auto health = nusk::check_search_table(**db);
    if (!health || *health != nusk::SearchHealth::sound) {
      state.SkipWithError(health ? "the search table was not sound" : health.error().c_str());
      break;
    }
  }
  db->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SearchTableCheck)->Unit(benchmark::kMillisecond)->Iterations(nusk_bench::sized(5, 1));

}  // namespace
