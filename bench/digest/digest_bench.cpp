// The digest cards at 1,000 rows: the index's card query alone, and the cards as the page asks
// for them, completed from the graph (the projects and topics of all cards in two reads, then
// each card's summary and key topics: two reads per card). Both over files on disk as the
// program keeps them: index.db in SQLite's WAL mode, the graph in RocksDB. Counter: "cards",
// the number of cards each run answers (both must answer all 1,000).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/digest_store.hpp"
#include "db/index_db.hpp"
#include "db/sqlite.hpp"
#include "digest/cards.hpp"
#include "digest/graph.hpp"
#include "kg/database.hpp"
#include "state/states.hpp"

namespace nusk {
namespace {

namespace fs = std::filesystem;

constexpr int kCards = 1'000;

template <typename T>
T must(std::expected<T, std::string> value, const char* what) {
  if (!value) {
    std::fprintf(stderr, "%s failed: %s\n", what, value.error().c_str());
    std::abort();
  }
  return std::move(*value);
}

void must(const std::expected<void, std::string>& done, const char* what) {
  if (!done) {
    std::fprintf(stderr, "%s failed: %s\n", what, done.error().c_str());
    std::abort();
  }
}

// 1,000 conversations updated in the last days, each with an active digest item and a summary,
// key topics and a project hint in the graph; every tenth linked to one of ten projects.
struct Fixture {
  fs::path folder;
  std::shared_ptr<IndexDb> index;
  std::shared_ptr<KgState> kg = std::make_shared<KgState>();
  std::shared_ptr<const digest::GraphSource> source;

  Fixture() {
    char name[] = "/tmp/digest-bench-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    folder = name;
    index = must(open_index_db(folder / "index.db"), "open the index");
    must(index->locked([](sql::Connection& conn) -> std::expected<void, std::string> {
      if (auto begun = sql::execute(conn, "BEGIN"); !begun) return std::unexpected(begun.error());
      for (int i = 0; i < kCards; ++i) {
        const std::string id = "conv-" + std::to_string(i);
        const std::string hours = std::to_string(i % 240);
        auto put = sql::execute(
            conn,
            "INSERT INTO conversations (conversation_id, platform, title, message_count, "
            "file_path, content_hash, created_at, updated_at) VALUES ('" +
                id + "', 'claude', 'Conversation " + std::to_string(i) + "', 12, '/vault/claude/" +
                id + ".md', 'h', datetime('now', '-" + hours +
                " hours', '-1 day'), "
                "datetime('now', '-" +
                hours + " hours'))");
        if (!put) return std::unexpected(put.error());
        auto item =
            sql::execute(conn,
                         "INSERT INTO digest_items (conversation_id, status, reason, summary, "
                         "last_role, days_inactive, is_unresolved) VALUES ('" +
                             id + "', 'active', '" + (i % 3 ? "unfinished" : "stale") +
                             "', NULL, 'user', 2, 1)");
        if (!item) return std::unexpected(item.error());
      }
      if (auto done = sql::execute(conn, "COMMIT"); !done) return std::unexpected(done.error());
      return {};
    }),
         "fill the index");

    auto db =
        std::make_shared<KgDatabase>(must(kg_open((folder / "kg").string()), "open the graph"));
    auto graph = digest::kg_digest_graph(db);
    for (int p = 0; p < 10; ++p) {
      must(graph->put_project("project-" + std::to_string(p), "Project " + std::to_string(p), "d"),
           "put a project");
    }
    for (int i = 0; i < kCards; ++i) {
      const std::string id = "conv-" + std::to_string(i);
      must(graph->put_summary(id, "What conversation " + std::to_string(i) + " left open.",
                              "Hint " + std::to_string(i % 50), "building",
                              {"chose the second way"}, {"topic a", "topic b", "topic c"}, {}),
           "put a summary");
      if (i % 10 == 0) {
        must(graph->link_project_conversation("project-" + std::to_string(i / 10 % 10), id,
                                              "exploration", 0),
             "link a conversation");
      }
    }
    **kg->kg.lock() = db;
    source = digest::kg_state_source(kg);
  }

  ~Fixture() {
    index.reset();
    kg.reset();
    source.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CardQueryAlone(benchmark::State& state) {
  auto& f = fixture();
  std::size_t cards = 0;
  for (auto _ : state) {
    auto listed = must(list_digest_cards(*f.index), "list the cards");
    cards = listed.size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["cards"] = static_cast<double>(cards);
}
BENCHMARK(BM_CardQueryAlone)->Unit(benchmark::kMillisecond);

void BM_CardsWithGraph(benchmark::State& state) {
  auto& f = fixture();
  std::size_t cards = 0;
  for (auto _ : state) {
    auto listed = must(list_digest_cards(*f.index), "list the cards");
    auto completed =
        must(digest::load_digest_items(std::move(listed), *f.source), "complete the cards");
    cards = completed.size();
    benchmark::DoNotOptimize(completed);
  }
  state.counters["cards"] = static_cast<double>(cards);
}
BENCHMARK(BM_CardsWithGraph)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nusk
