// Copies of whole relations kept for RocksDB readers: every read answers as the reader's
// snapshot holds, whichever copies exist, and copies stay within their budget.
#include "storage/scan_cache.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/test_dir.hpp"
#include "data/memcmp.hpp"
#include "data/value_msgpack.hpp"
#include "storage/mem.hpp"
#include "storage/rocks.hpp"
#include "storage/rows.hpp"

namespace drelm {
namespace {

using test::TestDir;
using Model = std::map<Bytes, Bytes>;

Bytes id_bytes(std::uint64_t id) { return encode_tuple_key(id, {}); }

Bytes key_of(std::uint64_t id, const DataValue& k) {
  const DataValue values[] = {k};
  return encode_tuple_key(id, values);
}

Bytes value_of(std::uint64_t id, const std::string& text) {
  const DataValue values[] = {DataValue::str(text)};
  return encode_val_only_for_store(id, values);
}

const std::vector<std::string> kTexts = {"plain", "中文的值", "café crème", "🙂🚀 emoji",
                                         std::string(5000, 'x') + "长"};

// Relation `id` holding `ints` integer keys and a few text keys in several scripts.
void fill(Model& model, std::uint64_t id, int ints) {
  for (int i = 0; i < ints; ++i)
    model[key_of(id, DataValue::from_int(i))] = value_of(id, kTexts[i % kTexts.size()]);
  for (const std::string k : {"键", "ключ", "clé", "🔑", ""})
    model[key_of(id, DataValue::str(k))] = value_of(id, k + " value");
}

void write_model(StorageEngine& engine, const Model& model) {
  auto tx = engine.transact(true);
  for (const auto& [k, v] : model) tx->put(k, v);
  tx->commit();
}

std::vector<Tuple> rows_in(const Model& model, ByteView lower, ByteView upper) {
  std::vector<Tuple> out;
  for (auto it = model.lower_bound(Bytes(lower)); it != model.end() && ByteView(it->first) < upper;
       ++it)
    out.push_back(decode_row(it->first, it->second));
  return out;
}

std::vector<Tuple> scanned(StorageTx& tx, ByteView lower, ByteView upper) {
  std::vector<Tuple> out;
  auto seq = tx.range_scan_tuple(lower, upper);
  while (auto row = seq->next()) out.push_back(std::move(*row));
  return out;
}

std::vector<Tuple> probed(RangeReader& reader, ByteView lower, ByteView upper) {
  std::vector<Tuple> out;
  reader.seek(lower, upper);
  ByteView k, v;
  while (reader.next(k, v)) out.push_back(decode_row(k, v));
  return out;
}

// The ranges every check reads of relation `id`: whole (both forms of its bounds), parts, single
// keys, keys that are not there and an empty range.
std::vector<std::pair<Bytes, Bytes>> ranges_of(std::uint64_t id) {
  const Bytes p = id_bytes(id);
  const Bytes top = p + "\xFF";
  std::vector<std::pair<Bytes, Bytes>> out = {
      {p, id_bytes(id + 1)},
      {p, top},
      {key_of(id, DataValue::from_int(10)), key_of(id, DataValue::from_int(50))},
      {key_of(id, DataValue::from_int(-5)), key_of(id, DataValue::from_int(3))},
      {key_of(id, DataValue::str("clé")), top},
      {key_of(id, DataValue::from_int(40)), key_of(id, DataValue::from_int(40))},
  };
  for (const DataValue& k : {DataValue::from_int(0), DataValue::from_int(77),
                             DataValue::from_int(1'000'000), DataValue::str("🔑")}) {
    const Bytes lo = key_of(id, k);
    out.emplace_back(lo, lo + "\xFF");
  }
  return out;
}

// Every range of `id` read by scans and by one reader's seeks, against the model.
void expect_reads(StorageTx& tx, std::uint64_t id, const Model& model) {
  const auto ranges = ranges_of(id);
  for (const auto& [lo, hi] : ranges)
    EXPECT_EQ(scanned(tx, lo, hi), rows_in(model, lo, hi)) << "scan of " << id;
  auto reader = tx.range_reader(id_bytes(id), id_bytes(id + 1));
  for (const auto& [lo, hi] : ranges)
    EXPECT_EQ(probed(*reader, lo, hi), rows_in(model, lo, hi)) << "probe of " << id;
}

// Both engines. On RocksDB readers are also held open across later commits; in the in-memory
// engine a reader excludes writers, so readers there end before each write.
class ScanCacheReads : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (rocks()) {
      auto opened = new_rocksdb_storage(dir_.path());
      cache_ = &opened->scan_cache();
      engine_ = std::move(opened);
    } else {
      auto opened = std::make_shared<MemStorageEngine>();
      cache_ = &opened->scan_cache();
      engine_ = std::move(opened);
    }
  }
  bool rocks() const { return std::string(GetParam()) == "rocksdb"; }
  // A reader held while later writes commit, on RocksDB only.
  std::unique_ptr<StorageTx> held_reader() { return rocks() ? engine_->transact(false) : nullptr; }

  TestDir dir_;
  std::shared_ptr<StorageEngine> engine_;
  const ScanCache* cache_ = nullptr;
};

TEST_P(ScanCacheReads, ReadersAnswerAsTheirSnapshotsHold) {
  StorageEngine* engine = engine_.get();
  const ScanCache& cache = *cache_;
  Model model;
  fill(model, 7, 300);
  fill(model, 8, 20);
  write_model(*engine, model);

  auto first = held_reader();  // held throughout: always the first state
  const Model first_model = model;
  {
    auto reader = engine->transact(false);
    expect_reads(*reader, 7, model);  // the first whole read makes the copy, the rest use it
    EXPECT_EQ(cache.kept(), 1u);
    EXPECT_GT(cache.hits(), 0u);
  }
  const std::uint64_t hits = cache.hits();
  {
    auto reader = engine->transact(false);
    expect_reads(*reader, 7, model);
    EXPECT_GT(cache.hits(), hits);
  }
  {  // another relation's write leaves the copy in use
    auto tx = engine->transact(true);
    tx->put(key_of(8, DataValue::from_int(500)), value_of(8, "new"));
    tx->commit();
    tx.reset();
    model[key_of(8, DataValue::from_int(500))] = value_of(8, "new");
    const std::uint64_t before = cache.hits();
    auto reader = engine->transact(false);
    expect_reads(*reader, 7, model);
    expect_reads(*reader, 8, model);
    EXPECT_GT(cache.hits(), before);
  }

  // Each write to relation 7, then readers before and after it.
  const Bytes k3 = key_of(7, DataValue::from_int(3));
  const Bytes k_new = key_of(7, DataValue::from_int(900));
  const Bytes k_text = key_of(7, DataValue::str("新键"));
  struct Step {
    const char* name;
    std::function<void(StorageTx&, Model&)> write;
  };
  const Step steps[] = {
      {"put",
       [&](StorageTx& tx, Model& m) {
         tx.put(k3, value_of(7, "改了"));
         m[k3] = value_of(7, "改了");
       }},
      {"put_new",
       [&](StorageTx& tx, Model& m) {
         tx.put_new(k_new, value_of(7, "🆕"));
         m[k_new] = value_of(7, "🆕");
       }},
      {"put_new_unread_all",
       [&](StorageTx& tx, Model& m) {
         const Bytes v = value_of(7, "é");
         bool given = false;
         tx.put_new_unread_all(1, k_text.size() + v.size(), [&](ByteView& key, ByteView& value) {
           if (given) return false;
           given = true;
           key = k_text;
           value = v;
           return true;
         });
         m[k_text] = v;
       }},
      {"del",
       [&](StorageTx& tx, Model& m) {
         tx.del(k3);
         m.erase(k3);
       }},
      {"par_put",
       [&](StorageTx& tx, Model& m) {
         if (tx.supports_par_put()) {
           tx.par_put(k3, value_of(7, "again"));
         } else {
           tx.put(k3, value_of(7, "again"));
         }
         m[k3] = value_of(7, "again");
       }},
      {"del_range_from_persisted",
       [&](StorageTx& tx, Model& m) {
         const Bytes lo = key_of(7, DataValue::from_int(100));
         const Bytes hi = key_of(7, DataValue::from_int(200));
         tx.del_range_from_persisted(lo, hi);
         m.erase(m.lower_bound(lo), m.lower_bound(hi));
       }},
      {"rolled back",
       [&](StorageTx& tx, Model&) {
         tx.set_savepoint();
         tx.put(k3, value_of(7, "not kept"));
         tx.rollback_to_savepoint();
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Model before_model = model;
    {
      auto reader = engine->transact(false);
      expect_reads(*reader, 7, model);
    }
    auto before = held_reader();
    auto writer = engine->transact(true);
    step.write(*writer, model);
    writer->commit();
    writer.reset();
    for (int i = 0; i < 2; ++i) {  // the first reader makes a new copy, the second uses it
      auto after = engine->transact(false);
      expect_reads(*after, 7, model);
    }
    if (before) expect_reads(*before, 7, before_model);
  }
  {  // a writer dropped without its commit changes nothing
    auto writer = engine->transact(true);
    writer->put(k3, value_of(7, "dropped"));
  }
  {  // a writer's own reads see its writes over the copy's relation
    auto writer = engine->transact(true);
    writer->put(key_of(7, DataValue::from_int(901)), value_of(7, "own"));
    Model own = model;
    own[key_of(7, DataValue::from_int(901))] = value_of(7, "own");
    expect_reads(*writer, 7, own);
  }
  auto reader = engine->transact(false);
  expect_reads(*reader, 7, model);
  if (first) {
    expect_reads(*first, 7, first_model);
    expect_reads(*first, 8, first_model);
  }
}

// A commit of a few rows hands its writes to the copy of their relation, which the next reader
// gets with them merged in; a commit of many rows drops the copy, to be made again.
TEST_P(ScanCacheReads, CopiesTakeInTheWritesOfSmallCommits) {
  StorageEngine& engine = *engine_;
  const ScanCache& cache = *cache_;
  Model model;
  fill(model, 7, 400);
  fill(model, 8, 30);
  write_model(engine, model);
  for (const std::uint64_t id : {7, 8}) expect_reads(*engine.transact(false), id, model);
  const std::uint64_t kept = cache.kept();

  const std::string big(3000, 'v');
  struct Write {
    const char* name;
    std::function<void(StorageTx&, Model&)> write;
    bool patched;  // the copy takes the commit in, rather than being made again
  };
  const auto put = [](StorageTx& tx, Model& m, const Bytes& k, const Bytes& v) {
    tx.put(k, v);
    m[k] = v;
  };
  const auto del = [](StorageTx& tx, Model& m, const Bytes& k) {
    tx.del(k);
    m.erase(k);
  };
  const Write writes[] = {
      {"one new row",
       [&](StorageTx& tx, Model& m) {
         put(tx, m, key_of(7, DataValue::from_int(1000)), value_of(7, "新的 🙂"));
       },
       true},
      {"a row overwritten, then written again in the same commit",
       [&](StorageTx& tx, Model& m) {
         put(tx, m, key_of(7, DataValue::from_int(5)), value_of(7, "première"));
         put(tx, m, key_of(7, DataValue::from_int(5)), value_of(7, "seconde ✓"));
       },
       true},
      {"rows deleted, one not there, and the first and last",
       [&](StorageTx& tx, Model& m) {
         del(tx, m, key_of(7, DataValue::from_int(0)));
         del(tx, m, key_of(7, DataValue::from_int(77)));
         del(tx, m, key_of(7, DataValue::from_int(123456)));
         del(tx, m, key_of(7, DataValue::str("🔑")));
       },
       true},
      {"put then deleted, deleted then put, text keys, a long value, both relations",
       [&](StorageTx& tx, Model& m) {
         put(tx, m, key_of(7, DataValue::str("临时")), value_of(7, "x"));
         del(tx, m, key_of(7, DataValue::str("临时")));
         del(tx, m, key_of(7, DataValue::from_int(9)));
         put(tx, m, key_of(7, DataValue::from_int(9)), value_of(7, "回来了"));
         put(tx, m, key_of(7, DataValue::str("ключ-2")), value_of(7, big + "é"));
         put(tx, m, key_of(8, DataValue::from_int(-3)), value_of(8, "负数"));
       },
       true},
      {"more rows than are listed",
       [&](StorageTx& tx, Model& m) {
         for (int i = 2000; i < 2000 + 300; ++i)
           put(tx, m, key_of(7, DataValue::from_int(i)), value_of(7, "many"));
       },
       false},
      {"more bytes than are listed",
       [&](StorageTx& tx, Model& m) {
         put(tx, m, key_of(7, DataValue::from_int(3000)),
             value_of(7, std::string(1 << 20, 'w') + "长"));
       },
       false},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    expect_reads(*engine.transact(false), 7, model);
    const std::uint64_t patched = cache.patched(), kept_before = cache.kept();
    auto before = held_reader();
    const Model before_model = model;
    auto writer = engine.transact(true);
    w.write(*writer, model);
    writer->commit();
    writer.reset();
    for (int i = 0; i < 2; ++i) {
      auto after = engine.transact(false);
      expect_reads(*after, 7, model);
      expect_reads(*after, 8, model);
    }
    if (before) expect_reads(*before, 7, before_model);
    EXPECT_EQ(cache.patched() > patched, w.patched);
    EXPECT_EQ(cache.kept() > kept_before, !w.patched);
  }
  EXPECT_GT(cache.kept(), kept);

  if (rocks()) {  // writes rolled back to a savepoint are not taken in; those before it are
    expect_reads(*engine.transact(false), 7, model);
    auto writer = engine.transact(true);
    put(*writer, model, key_of(7, DataValue::from_int(-1)), value_of(7, "kept"));
    writer->set_savepoint();
    writer->put(key_of(7, DataValue::from_int(-2)), value_of(7, "rolled back"));
    writer->del(key_of(7, DataValue::from_int(1)));
    writer->rollback_to_savepoint();
    writer->set_savepoint();
    put(*writer, model, key_of(7, DataValue::from_int(-4)), value_of(7, "popped, kept"));
    writer->pop_savepoint();
    writer->commit();
    writer.reset();
    const std::uint64_t patched = cache.patched();
    expect_reads(*engine.transact(false), 7, model);
    EXPECT_GT(cache.patched(), patched);
  }
}

// One writer commits a row at a time (a new row, the oldest one deleted, the newest's number in
// a row of its own) while readers read the relation whole: each reader sees one commit's rows
// exactly, whether from the store, a copy or a copy with later writes merged in.
TEST_P(ScanCacheReads, ReadersSeeEachSmallCommitWhole) {
  StorageEngine& engine = *engine_;
  constexpr std::uint64_t kId = 11;
  constexpr int kCommits = 300, kWindow = 40;
  const Bytes newest = key_of(kId, DataValue::str("最新"));
  const auto row_value = [](int i) { return value_of(kId, "行 " + std::to_string(i) + " 🙂"); };
  {
    auto tx = engine.transact(true);
    for (int i = 0; i < kWindow; ++i) tx->put(key_of(kId, DataValue::from_int(i)), row_value(i));
    tx->put(newest, value_of(kId, std::to_string(kWindow - 1)));
    tx->commit();
  }
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0}, reads{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (reads == 0) std::this_thread::yield();  // the readers under way first
    for (int i = kWindow; i < kWindow + kCommits; ++i) {
      auto tx = engine.transact(true);
      tx->put(key_of(kId, DataValue::from_int(i)), row_value(i));
      tx->del(key_of(kId, DataValue::from_int(i - kWindow)));
      tx->put(newest, value_of(kId, std::to_string(i)));
      tx->commit();
    }
    writing = false;
  });
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      const Bytes lo = id_bytes(kId), hi = id_bytes(kId + 1);
      do {
        auto tx = engine.transact(false);
        const std::vector<Tuple> rows = scanned(*tx, lo, hi);
        ++reads;
        // The rows in key order: the integers, then the text key holding the newest number.
        if (rows.size() != kWindow + 1 || !rows.back()[1].is_str()) {
          ++failures;
          continue;
        }
        const int last = std::stoi(std::string(rows.back()[1].get_str()));
        bool ok = true;
        for (int i = 0; i < kWindow; ++i) {
          const int n = last - kWindow + 1 + i;
          ok = ok && rows[i][0] == DataValue::from_int(n) &&
               rows[i][1] == DataValue::str("行 " + std::to_string(n) + " 🙂");
        }
        if (!ok) ++failures;
      } while (writing);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0) << "of " << reads << " reads";
  Model model;
  for (int i = kCommits; i < kCommits + kWindow; ++i)
    model[key_of(kId, DataValue::from_int(i))] = row_value(i);
  model[newest] = value_of(kId, std::to_string(kCommits + kWindow - 1));
  expect_reads(*engine.transact(false), kId, model);
  // And once more with no other thread: the copy takes the commit in.
  const std::uint64_t patched = cache_->patched();
  write_model(engine, {{newest, value_of(kId, "完")}});
  model[newest] = value_of(kId, "完");
  expect_reads(*engine.transact(false), kId, model);
  EXPECT_GT(cache_->patched(), patched);
}

INSTANTIATE_TEST_SUITE_P(Engines, ScanCacheReads, ::testing::Values("mem", "rocksdb"));

// A writer rewrites every row of a relation in each commit while readers read it whole: a reader
// sees one commit's rows, all of them, and the same rows again when it reads twice.
TEST(RocksScanCache, ConcurrentReadersSeeWholeCommits) {
  TestDir dir;
  auto engine = new_rocksdb_storage(dir.path());
  constexpr int kRows = 200;
  const auto write_all = [&](const std::string& stamp) {
    auto tx = engine->transact(true);
    for (int i = 0; i < kRows; ++i) tx->put(key_of(9, DataValue::from_int(i)), value_of(9, stamp));
    tx->commit();
  };
  write_all("start");
  // One writer: two would fail each other's commits on the shared keys.
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 120; ++i) write_all("写" + std::to_string(i));
    writing = false;
  });
  std::atomic<int> failures{0};
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      const Bytes lo = id_bytes(9), hi = id_bytes(10);
      do {
        auto tx = engine->transact(false);
        const std::vector<Tuple> rows = scanned(*tx, lo, hi);
        auto reader = tx->range_reader(lo, hi);
        const std::vector<Tuple> again = probed(*reader, lo, lo + "\xFF");
        bool ok = rows.size() == kRows && rows == again;
        for (const Tuple& row : rows) ok = ok && row.size() == 2 && row[1] == rows[0][1];
        if (!ok) ++failures;
      } while (writing);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  const std::uint64_t hits = engine->scan_cache().hits();
  std::vector<Tuple> answers[2];
  for (auto& answer : answers)
    answer = scanned(*engine->transact(false), id_bytes(9), id_bytes(10));
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[0].size(), std::size_t{kRows});
  EXPECT_GT(engine->scan_cache().hits(), hits);
}

std::shared_ptr<RangeCopy> copy_of(std::size_t bytes) {
  auto copy = std::make_shared<RangeCopy>();
  copy->append(id_bytes(1), Bytes(bytes - id_bytes(1).size() - 16, 'v'));
  return copy;
}

TEST(ScanCache, KeepsExactCopiesWithinItsBudget) {
  ScanCache cache(1000);
  const ScanCache::Snapshot clean = cache.snapshot([] {});
  ASSERT_TRUE(clean.clean);
  cache.offer(1, clean, copy_of(400));
  cache.offer(2, clean, copy_of(400));
  EXPECT_NE(cache.find(1, clean), nullptr);
  cache.offer(3, clean, copy_of(400));  // the least recently used, 2, makes room
  EXPECT_NE(cache.find(1, clean), nullptr);
  EXPECT_EQ(cache.find(2, clean), nullptr);
  EXPECT_NE(cache.find(3, clean), nullptr);
  cache.offer(4, clean, copy_of(1200));  // larger than the whole budget
  EXPECT_EQ(cache.find(4, clean), nullptr);
  EXPECT_NE(cache.find(3, clean), nullptr);

  // A snapshot taken during a commit neither makes nor uses copies.
  cache.begin_commit();
  const ScanCache::Snapshot during = cache.snapshot([] {});
  EXPECT_FALSE(during.clean);
  EXPECT_EQ(cache.find(1, during), nullptr);
  WrittenRelations written;
  written.note(id_bytes(1) + "k");
  cache.end_commit(written);
  // A copy made at the older snapshot after the commit is of the state before it: not kept.
  cache.offer(1, clean, copy_of(400));
  const ScanCache::Snapshot later = cache.snapshot([] {});
  EXPECT_EQ(cache.find(1, later), nullptr);
  cache.offer(1, later, copy_of(400));
  EXPECT_NE(cache.find(1, later), nullptr);
  EXPECT_EQ(cache.find(1, clean), nullptr);  // newer than the old snapshot
  EXPECT_NE(cache.find(3, clean), nullptr);  // other relations unchanged

  WrittenRelations everything;
  everything.note("short");
  EXPECT_TRUE(everything.all());
  cache.begin_commit();
  cache.end_commit(everything);
  const ScanCache::Snapshot last = cache.snapshot([] {});
  EXPECT_EQ(cache.find(1, last), nullptr);
  EXPECT_EQ(cache.find(3, last), nullptr);
}

TEST(ScanCache, RangesOfOneRelation) {
  const Bytes p = id_bytes(5);
  struct Case {
    Bytes lower, upper;
    std::optional<std::uint64_t> relation;
    bool whole;
  };
  const Case cases[] = {
      {p, id_bytes(6), 5, true},
      {p, p + "\xFF", 5, true},
      {p + "\x01", id_bytes(6), 5, false},
      {p, p + "\x05", 5, false},
      {p, p + Bytes("\xFF\x00", 2), 5, false},
      {p, id_bytes(6) + Bytes(1, '\0'), std::nullopt, false},
      {p, id_bytes(7), std::nullopt, false},
      {id_bytes(0), id_bytes(1), std::nullopt, false},  // the catalogue
      {"", id_bytes(6), std::nullopt, false},
      {p, "\xFF", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lower) + " " + testing::PrintToString(c.upper));
    EXPECT_EQ(relation_of_range(c.lower, c.upper), c.relation);
    if (c.relation) {
      EXPECT_EQ(is_whole_relation(*c.relation, c.lower, c.upper), c.whole);
    }
  }
}

}  // namespace
}  // namespace drelm
