// The conversation store's costs: writing and indexing one 2,000-message conversation, and
// re-indexing a vault of 5,000 conversations. Each benchmark also runs the same SQLite inserts
// alone (prepared once, bound and stepped in the same transactions) and reports their time as
// "sqlite_only_s" and the ratio of ours to it as "overhead_ratio".
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "records/ingest.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/reindex.hpp"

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
    sqlite3_prepare_v2(
        db, "INSERT INTO messages_fts (content, role, conversation_id) VALUES (?1, ?2, ?3)", -1,
        &fts, nullptr);
  }
  ~RawIndexer() {
    sqlite3_finalize(conv);
    sqlite3_finalize(msg);
    sqlite3_finalize(fts);
    sqlite3_close(db);
  }

  void clear() {
    sqlite3_exec(db, "DELETE FROM messages_fts; DELETE FROM messages; DELETE FROM conversations;",
                 nullptr, nullptr, nullptr);
  }

  void insert(const nusk::IngestPayload& p) {
    sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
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
      sqlite3_bind_text(fts, 1, m.content.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(fts, 2, m.role.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(fts, 3, row_text.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(fts);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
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
        raw.clear();
        raw.insert(payload);
      });
  db->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteAndIndex2000Messages)->UseManualTime()->Unit(benchmark::kMillisecond);

// Re-indexes a vault of 5,000 conversation files of 10 messages each.
void BM_Reindex5000Conversations(benchmark::State& state) {
  constexpr int kConversations = 5000;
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
    ->Iterations(3);

}  // namespace
