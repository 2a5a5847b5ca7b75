// How search time moves with the captures since the full-text index was last merged: an index
// of 10,000 conversations (8 messages each) written and merged, then captures written one at a
// time (each conversation in a transaction of its own, as the ingest route writes them; each a
// conversation the index holds, captured again with its text as before, so every answer and
// the index's size stay the same and only its segments change), with
// one-, two- and three-word searches timed after 0, 500, 2,000 and 5,000 captures (the merge
// that captures start by themselves held off), again after merge_search_index, and after as many
// captures more with that merge let run (every SEARCH_MERGE_AFTER_WRITES, off the caller). Each
// figure is the median of 15 runs of the search (the first one left out), in ms. "merge_s" says
// what one merge of the whole index costs, done in steps that each hold the index for milliseconds.
//
// BM_CaptureWaitDuringMerge: how long a capture waits on that merge. The same index, captures
// written with the merge held off until its segments stand as the program's periodic merge finds
// them, then captures one after another while merge_search_index runs on a thread of its own:
// their median and worst time beside those of captures with no merge running (the same process,
// the same index), and the longest a step of the merge held the index, the longest a capture can
// wait on it, beside its target (50 ms). A capture's own worst time includes its share of FTS5's
// automatic merging and the log's checkpoints, which run with or without the periodic merge.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/check_size.hpp"
#include "db/conversation_store.hpp"
#include "db/index_db.hpp"
#include "db/search.hpp"
#include "records/conversation.hpp"
#include "records/ingest.hpp"
#include "vault_fill.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kQueries[] = {"rsync", "rsync backup", "rsync backup kernel"};

double median_ms(nusk::IndexDb& db, const char* query) {
  std::vector<double> times;
  for (int i = 0; i < 16; ++i) {
    const auto start = Clock::now();
    auto hits = nusk::search_messages(db, query, 101);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!hits) std::abort();
    if (i > 0) times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// An index at `dir` of `base` conversations (kept in `conversations`), written in one batch and
// merged.
std::expected<std::shared_ptr<nusk::IndexDb>, std::string> merged_index(
    const fs::path& dir, nusk_bench::Words& words, int base,
    std::vector<nusk::IngestPayload>& conversations) {
  auto opened = nusk::open_index_db(dir / "index.db");
  if (!opened) return opened;
  for (int i = 0; i < base; ++i) conversations.push_back(nusk_bench::conversation(words, i, 8, 50));
  auto filled = nusk::run_index_batch(**opened, [&](nusk::IndexBatch& batch) {
    for (int i = 0; i < base; ++i) {
      (void)batch.write(conversations[static_cast<std::size_t>(i)], "/bench/" + std::to_string(i),
                        "h", nusk::FileStamp{});
    }
  });
  if (!filled || !nusk::merge_search_index(**opened)) {
    return std::unexpected(std::string("filling the index failed"));
  }
  return opened;
}

void BM_SearchAsCapturesGo(benchmark::State& state) {
  const int base = nusk_bench::sized(10000, 200);
  const std::vector<int> marks =
      nusk_bench::check_size() ? std::vector<int>{0, 20, 50} : std::vector<int>{0, 500, 2000, 5000};
  const fs::path dir = nusk_bench::make_temp_dir();
  nusk_bench::Words words;
  for (auto _ : state) {
    std::vector<nusk::IngestPayload> conversations;
    auto opened = merged_index(dir, words, base, conversations);
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      break;
    }
    nusk::IndexDb& db = **opened;
    fmt::print("\n{:>18} {:>12} {:>12} {:>12}  (ms, {} conversations at first)\n",
               "captures since merge", kQueries[0], kQueries[1], kQueries[2], base);
    int captured = 0;
    // A capture of a conversation the index holds, its text as before: the answers stay the
    // same, only the index's segments change.
    auto capture = [&] {
      const auto i = static_cast<std::size_t>(captured) % conversations.size();
      (void)nusk::index_conversation(db, conversations[i], "/bench/" + std::to_string(i),
                                     "c" + std::to_string(captured));
      ++captured;
    };
    // The merge that captures start by themselves is held off first, to show the growth.
    db.begin_merge();
    // One line of the table, and its figures as counters ("<label>_<n>w_ms").
    auto row = [&](const std::string& label) {
      fmt::print("{:>18}", label);
      for (std::size_t q = 0; q < std::size(kQueries); ++q) {
        const double ms = median_ms(db, kQueries[q]);
        fmt::print(" {:>12.2f}", ms);
        state.counters[label + "_" + std::to_string(q + 1) + "w_ms"] = ms;
      }
      fmt::print("\n");
    };
    for (int mark : marks) {
      while (captured < mark) capture();
      row(std::to_string(mark));
    }
    const auto start = Clock::now();
    auto steps = nusk::merge_search_index(db);
    const double merge_s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!steps) {
      state.SkipWithError(steps.error().c_str());
      break;
    }
    row("merged");
    // Then as the program runs: a merge of its own after each SEARCH_MERGE_AFTER_WRITES.
    db.end_merge();
    for (int more = marks.back(); more > 0; --more) capture();
    while (!db.begin_merge()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    db.end_merge();
    row("then_" + std::to_string(marks.back()) + "_self_merged");
    state.counters["merge_s"] = merge_s;
    state.counters["merge_steps"] = static_cast<double>(*steps);
    state.SetIterationTime(merge_s);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SearchAsCapturesGo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

namespace {

double capture_ms(nusk::IndexDb& db, const nusk::IngestPayload& p, const std::string& path, int n) {
  const auto start = Clock::now();
  (void)nusk::index_conversation(db, p, path, "w" + std::to_string(n));
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_CaptureWaitDuringMerge(benchmark::State& state) {
  const int base = nusk_bench::sized(10000, 200);
  const int unmerged = nusk_bench::sized(2000, 50);
  const fs::path dir = nusk_bench::make_temp_dir();
  nusk_bench::Words words;
  for (auto _ : state) {
    std::vector<nusk::IngestPayload> conversations;
    auto opened = merged_index(dir, words, base, conversations);
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      break;
    }
    nusk::IndexDb& db = **opened;
    db.begin_merge();  // the merge that captures start by themselves, held off
    int captured = 0;
    auto capture = [&] {
      const auto i = static_cast<std::size_t>(captured) % conversations.size();
      const double ms = capture_ms(db, conversations[i], "/bench/" + std::to_string(i), captured);
      ++captured;
      return ms;
    };
    while (captured < unmerged) (void)capture();
    std::vector<double> alone;
    for (int i = 0; i < nusk_bench::sized(300, 30); ++i) alone.push_back(capture());
    std::atomic<bool> merging{true};
    double merge_s = 0;
    std::size_t steps = 0;
    double longest_step_ms = 0;
    std::thread merge([&] {
      const auto start = Clock::now();
      auto merged = nusk::merge_search_index(db, {}, &longest_step_ms);
      merge_s = std::chrono::duration<double>(Clock::now() - start).count();
      steps = merged ? *merged : 0;
      merging = false;
    });
    std::vector<double> during;
    const std::size_t most = static_cast<std::size_t>(nusk_bench::sized(1'000'000, 60));
    while (merging.load() && during.size() < most) during.push_back(capture());
    merge.join();
    db.end_merge();
    const double worst = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
    const double worst_alone = *std::max_element(alone.begin(), alone.end());
    fmt::print(
        "\ncaptures during a merge ({} conversations, {} captures unmerged): {} captures, median "
        "{:.2f} ms, worst {:.2f} ms; with no merge running median {:.2f} ms, worst {:.2f} ms; "
        "merge "
        "{:.2f} s in {} steps, the longest holding the index {:.2f} ms; target: no wait on a step "
        "over 50 ms\n",
        base, unmerged, during.size(), median_of(during), worst, median_of(alone), worst_alone,
        merge_s, steps, longest_step_ms);
    state.counters["during_median_ms"] = median_of(during);
    state.counters["during_worst_ms"] = worst;
    state.counters["alone_median_ms"] = median_of(alone);
    state.counters["alone_worst_ms"] = worst_alone;
    state.counters["longest_step_ms"] = longest_step_ms;
    state.counters["target_longest_step_ms_at_most"] = 50;
    state.counters["merge_s"] = merge_s;
    state.SetIterationTime(merge_s);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_CaptureWaitDuringMerge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
