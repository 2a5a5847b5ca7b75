// The in-memory engine's own behaviour: its lock between transactions, and scans that stay
// sound while their writer changes the store under them.
#include "storage/mem.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/row_blocks.hpp"

namespace drelm {
namespace {

std::vector<std::string> keys_of(KvSequence& seq) {
  std::vector<std::string> out;
  while (auto item = seq.next()) out.push_back(item->first);
  return out;
}

TEST(MemLock, ReadersShareAndWritersExclude) {
  MemStorageEngine engine;
  {
    auto outer = engine.transact(false);
    bool inner_done = false;
    std::thread([&] {
      auto inner = engine.transact(false);  // would wait forever if readers excluded each other
      inner_done = true;
    }).join();
    EXPECT_TRUE(inner_done);
  }

  std::optional<std::string> seen_a, seen_b;
  auto writer = engine.transact(true);
  std::thread reader([&] {
    auto tx = engine.transact(false);  // waits for the writer to go
    seen_a = tx->get("a", false);
    seen_b = tx->get("b", false);
  });
  writer->put("a", "1");
  writer->commit();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a broken lock to show
  writer->put("b", "2");
  writer->commit();
  writer.reset();
  reader.join();
  EXPECT_EQ(seen_a, "1");
  EXPECT_EQ(seen_b, "2");
}

// A stream of readers, each scanning the store for a while and starting again at once, never
// holds off the writer for long: each commit waits at most for the reads already running (the
// bound is generous; only a writer that waits behind readers that came after it breaks it), and
// every reader sees either commit's two keys together and keeps reading meanwhile.
TEST(MemLock, WriterCommitsKeepComingBesideAStreamOfReaders) {
  MemStorageEngine engine;
  {
    auto tx = engine.transact(true);
    for (int i = 0; i < 2000; ++i) tx->put("row " + std::to_string(i), "中文 é 🙂");
    tx->put("a", "0");
    tx->put("b", "0");
    tx->commit();
  }
  constexpr int kReaders = 16;
  constexpr int kCommits = 30;
  std::atomic<bool> done{false};
  // The readers stop by themselves after a while, so that a starved writer fails the test
  // instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done && std::chrono::steady_clock::now() < give_up) {
        auto tx = engine.transact(false);
        const auto a = tx->get("a", false);
        std::size_t rows = 0;
        auto seq = tx->total_scan();
        while (seq->next()) ++rows;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a long read
        if (a != tx->get("b", false) || rows != 2002) ++torn;
        ++reads;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the readers are streaming
  std::chrono::steady_clock::duration longest{};
  const int reads_before = reads.load();
  for (int i = 1; i <= kCommits; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto tx = engine.transact(true);
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
    tx->put("a", std::to_string(i));
    tx->put("b", std::to_string(i));
    tx->commit();
  }
  const int reads_between = reads.load() - reads_before;
  done = true;
  for (auto& thread : readers) thread.join();
  EXPECT_LT(longest, std::chrono::seconds(2));
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads_between, 0) << "the writer's commits held every reader off";
  auto tx = engine.transact(false);
  EXPECT_EQ(tx->get("a", false), std::to_string(kCommits));
}

TEST(MemScan, StaysSoundWhenItsWriterChangesTheStore) {
  MemStorageEngine engine;
  {
    auto tx = engine.transact(true);
    for (const char* k : {"a", "b", "c", "d", "e"}) tx->put(k, "");
    tx->commit();
  }
  auto tx = engine.transact(true);
  tx->put("bb", "");
  auto seq = tx->range_scan("a", "z");
  ASSERT_EQ(seq->next()->first, "a");
  ASSERT_EQ(seq->next()->first, "b");
  tx->del_range_from_persisted("b", "d");  // erases the delta entry the cursor stands on
  tx->put("cc", "");
  EXPECT_EQ(keys_of(*seq), (std::vector<std::string>{"cc", "d", "e"}));
}

std::vector<std::pair<std::string, std::string>> rows_of(StorageTx& tx) {
  std::vector<std::pair<std::string, std::string>> out;
  auto seq = tx.total_scan();
  while (auto item = seq->next()) out.push_back(*item);
  return out;
}

// Writes in ascending order (appended at once), out of order, overwrites, deletes and a
// rolled-back savepoint, in one transaction over stored rows: reads inside it, and the store
// after commit, match a plain ordered model.
TEST(MemWrites, MixedOrderWritesMatchAnOrderedModel) {
  MemStorageEngine engine;
  std::map<std::string, std::string> model;
  const std::string long_value(100, 'v');  // past the string's inline space
  {
    auto tx = engine.transact(true);
    for (const char* k : {"b", "日本", "日本語", "zz"}) {
      tx->put(k, k);
      model[k] = k;
    }
    tx->commit();
  }
  auto tx = engine.transact(true);
  const std::vector<std::pair<std::string, std::optional<std::string>>> steps = {
      {"a", "1"},           {"c", long_value}, {"d", "2"},        {"日本", "上書き"},
      {"b", std::nullopt},  {"c", "short"},    {"e", long_value}, {"日本語", std::nullopt},
      {"d", std::nullopt},  {"d", "again"},    {"émoji😀", "x"},   {"a", long_value},
      {"zz", std::nullopt}, {"zzz", "end"}};
  for (const auto& [k, v] : steps) {
    if (v) {
      tx->put(k, *v);
      model[k] = *v;
    } else {
      tx->del(k);
      model.erase(k);
    }
  }
  tx->set_savepoint();
  tx->put("a", "lost");
  tx->put("f", "lost");
  tx->del("c");
  tx->rollback_to_savepoint();
  // A value read from the row itself written back to it.
  {
    auto reader = tx->range_reader("e", "f");
    ByteView key, value;
    ASSERT_TRUE(reader->next(key, value));
    tx->put(key, value);
  }
  const std::vector<std::pair<std::string, std::string>> want(model.begin(), model.end());
  EXPECT_EQ(rows_of(*tx), want);
  for (const auto& [k, v] : want) EXPECT_EQ(tx->get(k, false), v) << k;
  EXPECT_FALSE(tx->exists("b", false));
  tx->commit();
  tx.reset();
  auto reader = engine.transact(false);
  EXPECT_EQ(rows_of(*reader), want);
  EXPECT_EQ(reader->get("e", false), long_value);
}

// Blocks of every size, the pooled ones and past them, taken and given back by several threads at
// once: no block overlaps another while both are held (each keeps the bytes written to it), and
// blocks given back are taken again.
TEST(MemRowBlocks, ThreadsTakeAndGiveBlocksThatNeverOverlap) {
  constexpr int kThreads = 6, kRounds = 40;
  std::atomic<int> damaged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &damaged] {
      struct Held {
        void* block;
        std::size_t size;
        unsigned char fill;
      };
      std::vector<Held> held;
      auto intact = [](const Held& h) {
        const auto* bytes = static_cast<const unsigned char*>(h.block);
        return std::all_of(bytes, bytes + h.size, [&](unsigned char b) { return b == h.fill; });
      };
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t size = 0; size <= row_blocks::kLargest + 80; size += 7) {
          void* block = row_blocks::take(size);
          const auto fill = static_cast<unsigned char>(t * 41 + round * 7 + size);
          std::memset(block, fill, size);
          held.push_back({block, size, fill});
        }
        // Every other block held goes back, checked first.
        std::vector<Held> kept;
        for (std::size_t i = 0; i < held.size(); ++i) {
          if (!intact(held[i])) damaged.fetch_add(1);
          if (i % 2 == 0) {
            row_blocks::give(held[i].block, held[i].size);
          } else {
            kept.push_back(held[i]);
          }
        }
        held = std::move(kept);
      }
      for (const Held& h : held) {
        if (!intact(h)) damaged.fetch_add(1);
        row_blocks::give(h.block, h.size);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(damaged.load(), 0);
}

}  // namespace
}  // namespace drelm
