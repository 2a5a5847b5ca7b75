// The start-up re-index over a vault of 10,000 conversation files (10 messages each): the way
// every start re-indexed before ("each file rewritten", one transaction per file, after the
// same scan of every file's front matter), a re-index into an empty index (every file written,
// in batches), and the re-index of a start whose vault did not change (no file read: each is
// found with the stamp the index holds for it). Each is timed once per iteration on a fresh copy
// of its state; the counters give seconds, and "unchanged_vs_before" the share of the earlier
// time an unchanged start now takes, beside "target_unchanged_vs_before_at_most" (0.10).
//
// Then starts as the program makes them: the index opened anew (its time included), the check
// of the index (check_index, then index_matches_vault while the re-index still runs, on a thread
// beside) and the re-index, until both end. The first start after the fill ("first_start_s",
// which checks the search table whole), the next ("start_s"), and the same after captures of a
// tenth of the vault's conversations anew into their own files ("start_after_captures_s"), each
// as a share of the re-index into an empty index beside its target (start_vs_first_at_most
// 0.10), and the files that last start read ("files_read_after_captures": none when every
// capture kept the stamp its file has). The check alone ("check_s", on its own after the
// starts) and the look at whether the index holds the vault as it is ("match_s") show their
// parts of a start.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/check_size.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "records/ingest.hpp"
#include "vault/conversation_file.hpp"
#include "vault/front_matter.hpp"
#include "vault/index_match.hpp"
#include "vault/markdown_writer.hpp"
#include "vault/reindex.hpp"
#include "vault/save.hpp"
#include "vault/vault_file.hpp"
#include "vault_fill.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The earlier re-index: every file's front matter read, then each file read again and its
// conversation rewritten in a transaction of its own.
bool reindex_file_by_file(nusk::IndexDb& db, const fs::path& vault) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(vault / "claude")) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto text = nusk::read_vault_text(file, vault);
    if (!text) return false;
    (void)nusk::parse_front_matter(*text);
  }
  for (const auto& file : files) {
    auto text = nusk::read_vault_text(file, vault);
    if (!text) return false;
    const std::string hash = nusk::compute_content_hash(*text);
    auto payload =
        nusk::read_conversation_file(std::move(*text), "claude", file.filename().string());
    if (!nusk::index_conversation(db, payload, file.string(), hash, nusk::WhenUnchanged::rewrite)) {
      return false;
    }
  }
  return true;
}

void BM_StartupReindex10000Files(benchmark::State& state) {
  const int files = nusk_bench::sized(10000, 200);
  const fs::path dir = nusk_bench::make_temp_dir();
  const fs::path vault = dir / "vault";
  fs::create_directories(vault / "claude");
  nusk_bench::Words words;
  // Each file under the name the program gives it, so that a capture of its conversation
  // rewrites it in place; the conversations of the tenth captured anew are kept for it.
  std::vector<nusk::IngestPayload> recaptured;
  for (int i = 0; i < files; ++i) {
    auto p = nusk_bench::conversation(words, i, 10, 60);
    std::ofstream(vault / "claude" / (nusk::conversation_file_stem(p) + ".md"))
        << nusk::render_conversation_markdown(p, "2024-01-15T10:20:30+00:00");
    if (i < files / 10) recaptured.push_back(std::move(p));
  }
  double before = 0, full = 0, unchanged = 0, first_start_s = 0, start_s = 0,
         start_after_captures_s = 0, check_s = 0, match_s = 0, start_read = 0,
         read_after_captures = 0;
  int runs = 0;
  for (auto _ : state) {
    for (const char* name : {"before.db", "before.db-wal", "before.db-shm", "index.db",
                             "index.db-wal", "index.db-shm"}) {
      fs::remove(dir / name);
    }
    auto old_way = nusk::open_index_db(dir / "before.db");
    auto db = nusk::open_index_db(dir / "index.db");
    if (!old_way || !db) {
      state.SkipWithError("cannot open the index");
      break;
    }
    auto start = Clock::now();
    if (!reindex_file_by_file(**old_way, vault)) {
      state.SkipWithError("the file-by-file re-index failed");
      break;
    }
    before += seconds_since(start);
    start = Clock::now();
    auto first = nusk::reindex_vault_report(**db, vault);
    full += seconds_since(start);
    start = Clock::now();
    auto second = nusk::reindex_vault_report(**db, vault);
    unchanged += seconds_since(start);
    if (!first || !second || first->written != static_cast<std::size_t>(files) ||
        second->written != 0) {
      state.SkipWithError("the re-index did not write what was expected");
      break;
    }
    // A start as the program makes it: the index opened anew (the run before closed it, as a stop
    // of the program does, once a merge the captures began has ended), then the check beside the
    // re-index.
    auto start_like_program = [&]() -> double {
      const std::weak_ptr<nusk::IndexDb> used = *db;
      db->reset();
      while (!used.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto began = Clock::now();
      db = nusk::open_index_db(dir / "index.db");
      if (!db) {
        state.SkipWithError(db.error().c_str());
        return 0;
      }
      // The check, then (while the re-index still runs) the look at whether the index holds
      // the vault as it is.
      std::atomic<bool> reindexing{true};
      std::thread check([&] {
        (void)nusk::check_index(**db);
        if (reindexing.load()) (void)nusk::index_matches_vault(**db, vault);
      });
      auto done = nusk::reindex_vault_report(**db, vault);
      reindexing = false;
      check.join();
      if (!done) state.SkipWithError(done.error().c_str());
      start_read = done ? static_cast<double>(done->read) : 0;
      return seconds_since(began);
    };
    // The first start after the fill checks the search table whole; the next, over the same
    // index, finds its tables as that check left them.
    first_start_s += start_like_program();
    if (!db) break;
    start_s += start_like_program();
    if (!db) break;
    for (auto p : recaptured) {
      p.messages.back().content += " captured again " + std::to_string(runs);
      (void)nusk::save_conversation(**db, p, std::nullopt, vault);
    }
    start_after_captures_s += start_like_program();
    if (!db) break;
    read_after_captures += start_read;
    start = Clock::now();
    (void)nusk::check_index(**db);
    check_s += seconds_since(start);
    start = Clock::now();
    (void)nusk::index_matches_vault(**db, vault);
    match_s += seconds_since(start);
    state.SetIterationTime(unchanged);
    ++runs;
  }
  if (runs > 0) {
    state.counters["files"] = files;
    state.counters["before_s"] = before / runs;
    state.counters["empty_index_s"] = full / runs;
    state.counters["unchanged_s"] = unchanged / runs;
    state.counters["unchanged_vs_before"] = before > 0 ? unchanged / before : 0;
    state.counters["target_unchanged_vs_before_at_most"] = 0.10;
    state.counters["first_start_s"] = first_start_s / runs;
    state.counters["start_s"] = start_s / runs;
    state.counters["start_after_captures_s"] = start_after_captures_s / runs;
    state.counters["files_read_after_captures"] = read_after_captures / runs;
    state.counters["check_s"] = check_s / runs;
    state.counters["match_s"] = match_s / runs;
    state.counters["start_vs_first"] = full > 0 ? start_s / full : 0;
    state.counters["start_after_captures_vs_first"] = full > 0 ? start_after_captures_s / full : 0;
    state.counters["target_start_vs_first_at_most"] = 0.10;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_StartupReindex10000Files)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
