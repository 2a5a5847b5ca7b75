// The in-memory engine's writer beside a stream of readers: sixteen threads (two a shard) scan the
// store (each scan starting again as soon as the last ends) while one writer commits one row at a
// time. Figures beside their targets (never asserted):
//   scan_ms_alone, scan_ms        one reader's whole scan, alone first and then beside the others
//                                 and the writer (the readers share the machine's cores)
//   wait_ms_mean, wait_ms_max     how long the writer waited to open each transaction
//   wait_max_vs_scan              the longest wait as a multiple of a scan beside the others: a
//                                 writer waits for the scans already running, so about one
//                                 (target_wait_max_vs_scan_at_most 2)
//   commits_per_s                 the writer's commits a second beside the readers, and alone
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/check_size.hpp"
#include "data/memcmp.hpp"
#include "storage/mem.hpp"

namespace drelm {
namespace {

using Clock = std::chrono::steady_clock;

const int ROWS = nusk_bench::sized(200'000, 2'000);
const int COMMITS = nusk_bench::sized(40, 4);
constexpr int READERS = 16;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string row_key(int i) {
  const DataValue v = DataValue::from_int(i);
  return encode_tuple_key(1, std::span<const DataValue>(&v, 1));
}

std::size_t scan(MemStorageEngine& engine) {
  auto tx = engine.transact(false);
  auto seq = tx->total_scan();
  std::size_t n = 0;
  while (auto item = seq->next()) n += item->second.size();
  return n;
}

// The writer's commits, each a put of one row; the waits to open each transaction in ms.
std::vector<double> commit_rows(MemStorageEngine& engine, int first) {
  std::vector<double> waits;
  for (int i = 0; i < COMMITS; ++i) {
    const auto start = Clock::now();
    auto tx = engine.transact(true);
    waits.push_back(ms_since(start));
    tx->put(row_key(first + i), "written");
    tx->commit();
  }
  return waits;
}

void BM_WriterBesideReaders(benchmark::State& state) {
  for (auto _ : state) {
    MemStorageEngine engine;
    {
      auto tx = engine.transact(true);
      for (int i = 0; i < ROWS; ++i) tx->put(row_key(i), std::string(32, 'v'));
      tx->commit();
    }
    constexpr int kAlone = 5;
    auto scans_start = Clock::now();
    for (int i = 0; i < kAlone; ++i) benchmark::DoNotOptimize(scan(engine));
    const double scan_ms = ms_since(scans_start) / kAlone;
    const auto alone_start = Clock::now();
    commit_rows(engine, ROWS);
    const double alone_s = ms_since(alone_start) / 1e3;

    std::atomic<bool> done{false};
    std::atomic<int> scans{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; ++r) {
      readers.emplace_back([&] {
        while (!done) {
          benchmark::DoNotOptimize(scan(engine));
          ++scans;
        }
      });
    }
    // The readers are streaming before the writer starts.
    while (scans.load() < READERS) std::this_thread::yield();
    const int scans_before = scans.load();
    const auto beside_start = Clock::now();
    const std::vector<double> waits = commit_rows(engine, 2 * ROWS);
    const double beside_s = ms_since(beside_start) / 1e3;
    const int scans_beside = scans.load() - scans_before;
    done = true;
    for (auto& t : readers) t.join();

    double sum = 0;
    for (double w : waits) sum += w;
    const double longest = *std::max_element(waits.begin(), waits.end());
    const double scan_beside_ms = beside_s * 1e3 * READERS / std::max(scans_beside, 1);
    state.counters["scan_ms_alone"] = scan_ms;
    state.counters["scan_ms"] = scan_beside_ms;
    state.counters["wait_ms_mean"] = sum / static_cast<double>(waits.size());
    state.counters["wait_ms_max"] = longest;
    state.counters["wait_max_vs_scan"] = longest / scan_beside_ms;
    state.counters["target_wait_max_vs_scan_at_most"] = 2;
    state.counters["commits_per_s"] = COMMITS / beside_s;
    state.counters["commits_per_s_alone"] = COMMITS / alone_s;
  }
}
BENCHMARK(BM_WriterBesideReaders)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace drelm
