// One suite over both engines. Where the engines differ by design, the engine's traits say so
// and the test expects each engine's own behaviour.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/test_dir.hpp"
#include "data/memcmp.hpp"
#include "data/value_msgpack.hpp"
#include "drelm/error.hpp"
#include "storage/mem.hpp"
#include "storage/rocks.hpp"

namespace drelm {
namespace {

using test::TestDir;

struct MemTraits {
  static std::shared_ptr<StorageEngine> make(const TestDir&) {
    return std::make_shared<MemStorageEngine>();
  }
  static constexpr bool PAR_PUT = false;
  // Scans of everything include keys beginning with 0xFF.
  static constexpr bool TOTAL_SCAN_SHOWS_FF = true;
  // A transaction stays open after `commit`; a second one applies what was written since.
  static constexpr bool COMMITS_AGAIN = true;
  static constexpr bool COMMIT_BESIDE_READER = false;
};

struct RocksTraits {
  static std::shared_ptr<StorageEngine> make(const TestDir& dir) {
    return new_rocksdb_storage(dir.path() / "db");
  }
  static constexpr bool PAR_PUT = true;
  // The scan of everything stops below the one-byte key 0xFF.
  static constexpr bool TOTAL_SCAN_SHOWS_FF = false;
  // RocksDB ends a transaction at `commit`; a second one fails.
  static constexpr bool COMMITS_AGAIN = false;
  // A writer commits while a reader is open; the in-memory writer waits for the reader.
  static constexpr bool COMMIT_BESIDE_READER = true;
};

template <class Traits>
class StorageConformance : public ::testing::Test {
 protected:
  StorageConformance() : engine_(Traits::make(dir_)) {}

  void commit_all(const std::map<std::string, std::string>& kv) {
    auto tx = engine_->transact(true);
    for (const auto& [k, v] : kv) tx->put(k, v);
    tx->commit();
  }

  static std::vector<KvPair> drain(KvSequence& seq) {
    std::vector<KvPair> out;
    while (auto item = seq.next()) out.push_back(std::move(*item));
    return out;
  }
  static std::vector<std::string> keys_of(KvSequence& seq) {
    std::vector<std::string> out;
    for (auto& [k, v] : drain(seq)) out.push_back(k);
    return out;
  }
  std::vector<std::string> committed_keys() {
    auto tx = engine_->transact(false);
    return keys_of(*tx->range_scan("", "\xff\xff"));
  }

  TestDir dir_;
  std::shared_ptr<StorageEngine> engine_;
};

using Engines = ::testing::Types<MemTraits, RocksTraits>;
class EngineNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, MemTraits> ? "mem" : "rocksdb";
  }
};
TYPED_TEST_SUITE(StorageConformance, Engines, EngineNames);

TYPED_TEST(StorageConformance, PointReadsSeeTheTransactionsOwnWrites) {
  this->commit_all({{"a", "1"}, {"b", "2"}});
  auto tx = this->engine_->transact(true);
  tx->put("c", "3");
  tx->del("b");
  tx->put("d", "x");
  tx->del("d");  // put then delete: gone
  tx->del("e");
  tx->put("e", "5");  // delete then put: the new value
  tx->put("a", "");   // empty values are values

  struct Case {
    std::string key;
    std::optional<std::string> want;
  };
  const Case cases[] = {{"a", ""},           {"b", std::nullopt}, {"c", "3"},
                        {"d", std::nullopt}, {"e", "5"},          {"zz", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(tx->get(c.key, false), c.want) << c.key;
    EXPECT_EQ(tx->get(c.key, true), c.want) << c.key;
    EXPECT_EQ(tx->exists(c.key, false), c.want.has_value()) << c.key;
  }
  std::vector<Bytes> keys = {"e", "b", "a", "zz"};
  EXPECT_EQ(tx->multi_get(keys, false),
            (std::vector<std::optional<Bytes>>{"5", std::nullopt, "", std::nullopt}));
  EXPECT_EQ(this->keys_of(*tx->range_scan("a", "z")), (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_EQ(tx->range_count("a", "z"), 3u);
  tx->commit();
  tx.reset();

  auto reader = this->engine_->transact(false);
  for (const auto& c : cases) EXPECT_EQ(reader->get(c.key, false), c.want) << c.key;
}

TYPED_TEST(StorageConformance, RangeBoundsAndByteOrder) {
  this->commit_all({{"a", "va"},
                    {std::string("a\0", 2), "va0"},
                    {"ab", "vab"},
                    {"b", "vb"},
                    {"c", "vc"},
                    {"\x80x", "v80"}});
  struct Case {
    std::string lower, upper;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a", "b", {"a", std::string("a\0", 2), "ab"}},
      {std::string("a\0", 2), "ab", {std::string("a\0", 2)}},
      {"b", "b", {}},
      {"c", "a", {}},
      {"", "\xff", {"a", std::string("a\0", 2), "ab", "b", "c", "\x80x"}},
      {"ab", "\x80", {"ab", "b", "c"}},
      {"\x7f", "\x81", {"\x80x"}},
      {"d", "\x80", {}},
  };
  for (bool write : {false, true}) {
    auto tx = this->engine_->transact(write);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "write " << write << " [" << c.lower << ", " << c.upper);
      auto got = this->drain(*tx->range_scan(c.lower, c.upper));
      std::vector<std::string> keys;
      for (auto& [k, v] : got) {
        keys.push_back(k);
        EXPECT_EQ(v, tx->get(k, false));
      }
      EXPECT_EQ(keys, c.want);
      EXPECT_EQ(tx->range_count(c.lower, c.upper), c.want.size());
    }
  }
}

TYPED_TEST(StorageConformance, WriterScansMergeItsWritesOverTheStore) {
  this->commit_all({{"a", "1"}, {"ab", "2"}, {"b", "3"}, {"c", "4"}});
  auto tx = this->engine_->transact(true);
  tx->put("aa", "new");
  tx->del("ab");
  tx->put("b", "changed");
  tx->put("bz", "only-in-tx");
  tx->del("nothing");
  auto got = this->drain(*tx->range_scan("a", "c"));
  EXPECT_EQ(got, (std::vector<KvPair>{
                     {"a", "1"}, {"aa", "new"}, {"b", "changed"}, {"bz", "only-in-tx"}}));
  EXPECT_EQ(tx->range_count("a", "c"), 4u);
  EXPECT_EQ(this->keys_of(*tx->total_scan()),
            (std::vector<std::string>{"a", "aa", "b", "bz", "c"}));
}

// A range reader reads one range after another, each as a scan of it would (in a writer, with
// the writer's own writes merged in, none past the reader's upper end); a range left half read
// leaves nothing behind.
TYPED_TEST(StorageConformance, RangeReaderReadsRangeAfterRange) {
  this->commit_all({{"a", "1"}, {"ab", "2"}, {"b", "3"}, {"ba", "4"}, {"c", "5"}, {"d", "6"}});
  const std::pair<std::string, std::string> ranges[] = {
      {"b", "c"}, {"a", "b"}, {"c", "c"}, {"a", "d"}, {"ba", "bb"}, {"bz", "c"}, {"a", "b"}};
  for (bool write : {false, true}) {
    auto tx = this->engine_->transact(write);
    if (write) {
      tx->put("aa", "new");
      tx->del("ab");
      tx->put("b", "changed");
      tx->put("da", "past the reader's end");
    }
    auto reader = tx->range_reader("a", "d");
    for (std::size_t i = 0; i < std::size(ranges); ++i) {
      const auto& [lower, upper] = ranges[i];
      SCOPED_TRACE(testing::Message() << "write " << write << " [" << lower << ", " << upper);
      reader->seek(lower, upper);
      ByteView key, value;
      // Every second range is first left after its first entry, then sought again.
      if (i % 2 == 1 && reader->next(key, value)) reader->seek(lower, upper);
      std::vector<KvPair> got;
      while (reader->next(key, value)) got.emplace_back(key, value);
      EXPECT_FALSE(reader->next(key, value));
      EXPECT_EQ(got, this->drain(*tx->range_scan(lower, upper)));
    }
  }
}

// A writer's range reader over a range that only its own writes fill ends at the reader's upper
// end, however far its writes go on.
TYPED_TEST(StorageConformance, RangeReaderOverOwnWritesEndsAtItsUpperEnd) {
  this->commit_all({{"a", "1"}});
  auto tx = this->engine_->transact(true);
  for (const char* key : {"x", "xa", "xz", "y"}) tx->put(key, "own");
  auto reader = tx->range_reader("x", "xz");
  reader->seek("x", "xz");
  std::vector<std::string> got;
  for (ByteView key, value; reader->next(key, value);) got.emplace_back(key);
  EXPECT_EQ(got, (std::vector<std::string>{"x", "xa"}));
}

TYPED_TEST(StorageConformance, ReadTransactionRefusesWrites) {
  this->commit_all({{"k", "v"}});
  auto tx = this->engine_->transact(false);
  const std::function<void()> writes[] = {
      [&] { tx->put("x", "y"); },
      [&] { tx->del("k"); },
      [&] { tx->del_range_from_persisted("a", "z"); },
  };
  for (const auto& write : writes) {
    try {
      write();
      ADD_FAILURE() << "write accepted";
    } catch (const ErrorReport& e) {
      EXPECT_EQ(e.message(), "write in read transaction");
      EXPECT_EQ(e.code(), std::nullopt);
    }
    EXPECT_EQ(tx->get("k", false), "v");  // still usable for reads
  }
  tx->commit();  // succeeds and changes nothing
  tx.reset();
  EXPECT_EQ(this->committed_keys(), (std::vector<std::string>{"k"}));
}

// Everything a reader can see of [a, z): point reads, a scan, a count and a range reader.
std::string reader_view(StorageTx& tx) {
  std::string out;
  for (const char* key : {"a", "b", "c"}) {
    out += tx.get(key, false).value_or("-");
    out += tx.exists(key, true) ? "+" : "-";
  }
  for (auto seq = tx.range_scan("a", "z"); auto kv = seq->next();) out += kv->first + kv->second;
  out += std::to_string(tx.range_count("a", "z"));
  auto reader = tx.range_reader("a", "z");
  reader->seek("a", "z");
  for (ByteView k, v; reader->next(k, v);) out += std::string(k) + std::string(v);
  return out;
}

TYPED_TEST(StorageConformance, ReaderKeepsOneStateWhileAnotherThreadCommits) {
  this->commit_all({{"a", "1"}, {"b", "2"}});
  auto reader = this->engine_->transact(false);
  const std::string before = reader_view(*reader);
  EXPECT_EQ(before, "1+2+--a1b22a1b2");
  std::atomic<bool> committed{false};
  std::thread writer([&] {
    auto tx = this->engine_->transact(true);
    tx->put("a", "9");
    tx->del("b");
    tx->put("c", "3");
    tx->commit();
    committed = true;
  });
  if constexpr (TypeParam::COMMIT_BESIDE_READER) writer.join();
  EXPECT_EQ(committed.load(), TypeParam::COMMIT_BESIDE_READER);
  EXPECT_EQ(reader_view(*reader), before);
  // A reader's savepoints mark no writes; without one they fail as a writer's do.
  reader->set_savepoint();
  reader->set_savepoint();
  reader->pop_savepoint();
  reader->rollback_to_savepoint();
  EXPECT_THROW(reader->rollback_to_savepoint(), ErrorReport);
  EXPECT_THROW(reader->pop_savepoint(), ErrorReport);
  EXPECT_EQ(reader_view(*reader), before);
  reader->commit();
  reader.reset();
  if (writer.joinable()) writer.join();
  EXPECT_EQ(reader_view(*this->engine_->transact(false)), "9+--3+a9c32a9c3");
}

// Four threads of readers beside a writer that changes two keys together: each reader sees the
// pair from one commit, through a point read and a scan alike.
TYPED_TEST(StorageConformance, ConcurrentReadersSeeWholeCommits) {
  this->commit_all({{"p", "0"}, {"q", "0"}});
  constexpr int COMMITS = 100;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 1; i <= COMMITS; ++i) {
      auto tx = this->engine_->transact(true);
      tx->put("p", std::to_string(i));
      tx->put("q", std::to_string(i));
      tx->commit();
    }
    writing = false;
  });
  std::vector<std::thread> readers;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      int last = 0;
      int rounds = 0;  // bounded: the in-memory writer waits until the readers pause
      do {
        auto tx = this->engine_->transact(false);
        const std::string p = tx->get("p", false).value_or("");
        const auto scanned = this->drain(*tx->range_scan("p", "r"));
        const int seen = std::stoi(p);
        if (scanned.size() != 2 || scanned[0].second != p || scanned[1].second != p ||
            seen < last) {
          ++mismatches;
        }
        last = seen;
      } while (writing && ++rounds < 2000);
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(this->drain(*this->engine_->transact(false)->range_scan("p", "r")),
            (std::vector<KvPair>{{"p", "100"}, {"q", "100"}}));
}

TYPED_TEST(StorageConformance, CommitKeepsAndDropDiscards) {
  {
    auto tx = this->engine_->transact(true);
    tx->put("dropped", "x");
  }
  EXPECT_TRUE(this->committed_keys().empty());
  {
    auto tx = this->engine_->transact(true);
    tx->put("kept", "x");
    tx->commit();
  }
  EXPECT_EQ(this->committed_keys(), (std::vector<std::string>{"kept"}));
  {
    auto tx = this->engine_->transact(true);
    tx->put("first", "x");
    tx->commit();
    tx->put("second", "x");
    if (TypeParam::COMMITS_AGAIN) {
      tx->commit();
    } else {
      try {
        tx->commit();
        ADD_FAILURE() << "second commit accepted";
      } catch (const ErrorReport& e) {
        EXPECT_EQ(e.code(), "rocksdb::kInvalidArgument::kNone");
      }
    }
  }
  std::vector<std::string> want = {"first", "kept"};
  if (TypeParam::COMMITS_AGAIN) want.push_back("second");
  EXPECT_EQ(this->committed_keys(), want);
}

// A range deletion removes the transaction's own writes of the range as well, and takes effect
// at commit: a transaction dropped uncommitted leaves every stored key.
TYPED_TEST(StorageConformance, DeleteRangeFromPersisted) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    this->commit_all({{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}});
    {
      auto tx = this->engine_->transact(true);
      tx->put("bb", "own write");
      tx->put("c", "own change");
      tx->del_range_from_persisted("b", "d");
      tx->del_range_from_persisted("c", "c");  // empty ranges remove nothing
      tx->del_range_from_persisted("d", "a");
      EXPECT_EQ(this->keys_of(*tx->range_scan("", "z")), (std::vector<std::string>{"a", "d"}));
      EXPECT_FALSE(tx->get("b", false));
      EXPECT_FALSE(tx->exists("bb", false));
      EXPECT_EQ(tx->range_count("", "z"), 2u);
      tx->put("c", "written after");
      EXPECT_EQ(this->keys_of(*tx->range_scan("", "z")), (std::vector<std::string>{"a", "c", "d"}));
      tx->del("c");
      if (commit) tx->commit();
    }
    const std::vector<std::string> after =
        commit ? std::vector<std::string>{"a", "d"} : std::vector<std::string>{"a", "b", "c", "d"};
    EXPECT_EQ(this->committed_keys(), after);
    auto clear = this->engine_->transact(true);
    clear->del_range_from_persisted("", "z");
    clear->commit();
  }
}

// Nested savepoints: a rollback undoes puts, deletes and range deletions made since its mark; a
// popped mark leaves its writes to the enclosing one.
TYPED_TEST(StorageConformance, SavepointsUndoTheWritesSinceTheirMark) {
  this->commit_all({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  auto tx = this->engine_->transact(true);
  const auto contents = [&] { return this->drain(*tx->range_scan("", "z")); };
  tx->put("a", "kept");
  tx->set_savepoint();
  tx->put("a", "outer");
  tx->del("b");
  tx->set_savepoint();
  tx->put("d", "inner");
  tx->del_range_from_persisted("c", "z");
  tx->rollback_to_savepoint();
  EXPECT_EQ(contents(), (std::vector<KvPair>{{"a", "outer"}, {"c", "3"}}));
  tx->set_savepoint();
  tx->put("e", "popped");
  tx->pop_savepoint();
  EXPECT_EQ(tx->get("e", false), "popped");
  tx->rollback_to_savepoint();
  EXPECT_EQ(contents(), (std::vector<KvPair>{{"a", "kept"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_THROW(tx->rollback_to_savepoint(), ErrorReport);
  EXPECT_THROW(tx->pop_savepoint(), ErrorReport);
  tx->put("f", "after");
  tx->commit();
  tx.reset();
  EXPECT_EQ(this->committed_keys(), (std::vector<std::string>{"a", "b", "c", "f"}));
}

TYPED_TEST(StorageConformance, TotalScan) {
  {
    auto tx = this->engine_->transact(false);
    EXPECT_FALSE(tx->total_scan()->next());
  }
  this->commit_all({{"a", "1"}, {"\xfe", "2"}, {"\xff\x01", "3"}});
  auto tx = this->engine_->transact(false);
  std::vector<std::string> want = {"a", "\xfe"};
  if (TypeParam::TOTAL_SCAN_SHOWS_FF) want.push_back("\xff\x01");
  EXPECT_EQ(this->keys_of(*tx->total_scan()), want);
}

TYPED_TEST(StorageConformance, ParallelWrites) {
  auto tx = this->engine_->transact(true);
  ASSERT_EQ(tx->supports_par_put(), TypeParam::PAR_PUT);
  if (!TypeParam::PAR_PUT) {
    EXPECT_THROW(tx->par_put("k", "v"), ErrorReport);
    EXPECT_THROW(tx->par_del("k"), ErrorReport);
    return;
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string key = "p" + std::to_string(t) + "/" + std::to_string(i);
        tx->par_put(key, "v");
        if (i % 2 == 1) tx->par_del(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(tx->range_count("p", "q"), 1000u);
  tx->commit();
}

TYPED_TEST(StorageConformance, TransactionOutlivesTheEngineHandle) {
  auto tx = this->engine_->transact(true);
  this->engine_.reset();
  tx->put("k", "v");
  EXPECT_EQ(tx->get("k", false), "v");
  tx->commit();
}

// --- Rows ---------------------------------------------------------------------------------

constexpr RelationIdValue REL = 7;

std::string key_of(const Tuple& values, RelationIdValue rel = REL) {
  return encode_tuple_key(rel, values);
}

Tuple versioned(std::string_view name, std::int64_t ts, bool is_assert) {
  return {DataValue::str(name), DataValue::validity(ts, is_assert)};
}

// A row is stored as its two key columns and its other columns.
void put_row(StorageTx& tx, const Tuple& row, std::size_t num_keys) {
  tx.put(encode_tuple_key(REL, std::span(row).first(num_keys)),
         encode_val_for_store(REL, num_keys, row));
}

TYPED_TEST(StorageConformance, TupleScanDecodesKeysAndValues) {
  const Tuple rows[] = {{DataValue::str("a"), DataValue::from_int(1), DataValue::str("x")},
                        {DataValue::str("a"), DataValue::from_int(2), DataValue::null()},
                        {DataValue::str("b"), DataValue::null(), DataValue::from_float(2.5)}};
  {
    auto tx = this->engine_->transact(true);
    for (const auto& r : rows) put_row(*tx, r, 2);
    tx->put(key_of({DataValue::str("other")}, REL + 1), "");
    tx->commit();
  }
  auto tx = this->engine_->transact(false);
  auto seq = tx->range_scan_tuple(key_of({}), key_of({}, REL + 1));
  for (const auto& want : rows) {
    auto got = seq->next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
  EXPECT_FALSE(seq->next());
}

// A scan read once answers as the plain scan: committed rows, and in a writer its own puts and
// deletions merged in.
TYPED_TEST(StorageConformance, TupleScanReadOnceAnswersAsThePlainScan) {
  const Tuple a{DataValue::str("a"), DataValue::from_int(1), DataValue::str("x")};
  const Tuple b{DataValue::str("b"), DataValue::from_int(2), DataValue::null()};
  const Tuple c{DataValue::str("c"), DataValue::null(), DataValue::from_float(2.5)};
  {
    auto tx = this->engine_->transact(true);
    put_row(*tx, a, 2);
    put_row(*tx, b, 2);
    tx->put(key_of({DataValue::str("other")}, REL + 1), "");
    tx->commit();
  }
  auto rows_of = [](std::unique_ptr<TupleSequence> seq) {
    std::vector<Tuple> out;
    while (auto row = seq->next()) out.push_back(std::move(*row));
    return out;
  };
  const std::string lower = key_of({}), upper = key_of({}, REL + 1);
  {
    // Closed before the writer opens: the in-memory engine's readers exclude writers.
    auto reader = this->engine_->transact(false);
    EXPECT_EQ(rows_of(reader->range_scan_tuple_once(lower, upper)), (std::vector<Tuple>{a, b}));
  }
  auto writer = this->engine_->transact(true);
  put_row(*writer, c, 2);
  writer->del(key_of({a[0], a[1]}));
  EXPECT_EQ(rows_of(writer->range_scan_tuple_once(lower, upper)), (std::vector<Tuple>{b, c}));
  EXPECT_EQ(rows_of(writer->range_scan_tuple_once(lower, upper)),
            rows_of(writer->range_scan_tuple(lower, upper)));
}

// Versions of four more prefixes: k1 at 30 (assert), 20 (retract), 10 (assert); k2 asserted and
// retracted at 15; k3 only retracted; k4 only at the last possible key of its prefix.
TYPED_TEST(StorageConformance, TimeTravelScan) {
  // One more prefix, asserted at 1, whose value column comes back after the key columns.
  Tuple k0_row = versioned("k0", 1, true);
  k0_row.push_back(DataValue::str("v"));
  const Tuple stored[] = {versioned("k1", 30, true),        versioned("k1", 20, false),
                          versioned("k1", 10, true),        versioned("k2", 15, true),
                          versioned("k2", 15, false),       versioned("k3", 5, false),
                          versioned("k4", INT64_MIN, false)};
  {
    auto tx = this->engine_->transact(true);
    for (const auto& r : stored) tx->put(key_of(r), "");
    // A value column comes back after the key columns.
    put_row(*tx, k0_row, 2);
    tx->put(key_of({DataValue::str("k1")}, REL + 1), "");
    tx->commit();
  }
  struct Case {
    std::int64_t valid_at;
    std::vector<Tuple> want;
  };
  const Case cases[] = {
      {INT64_MAX, {versioned("k1", 30, true), versioned("k2", 15, true)}},
      {30, {versioned("k1", 30, true), versioned("k2", 15, true)}},
      {29, {versioned("k2", 15, true)}},
      {20, {versioned("k2", 15, true)}},
      {19, {versioned("k1", 10, true), versioned("k2", 15, true)}},
      {15, {versioned("k1", 10, true), versioned("k2", 15, true)}},
      {14, {versioned("k1", 10, true)}},
      {10, {versioned("k1", 10, true)}},
      {9, {}},
      {INT64_MIN, {}},
  };
  for (bool write : {false, true}) {
    auto tx = this->engine_->transact(write);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "write " << write << " valid_at " << c.valid_at);
      std::vector<Tuple> got;
      auto seq = tx->range_skip_scan_tuple(key_of({}), key_of({}, REL + 1), c.valid_at);
      while (auto row = seq->next()) got.push_back(std::move(*row));
      std::vector<Tuple> want = c.want;
      if (c.valid_at >= 1) want.insert(want.begin(), k0_row);
      EXPECT_EQ(got, want);
    }
  }
}

// A writer's own deletions and additions of versions count as after its commit.
TYPED_TEST(StorageConformance, TimeTravelScanInWriterSeesItsChanges) {
  {
    auto tx = this->engine_->transact(true);
    for (const auto& r :
         {versioned("k1", 30, true), versioned("k1", 10, true), versioned("k2", 10, true)}) {
      tx->put(key_of(r), "");
    }
    tx->commit();
  }
  auto tx = this->engine_->transact(true);
  tx->del(key_of(versioned("k1", 30, true)));
  tx->put(key_of(versioned("k2", 20, false)), "");
  tx->put(key_of(versioned("k3", 5, true)), "");
  const std::vector<Tuple> want = {versioned("k1", 10, true), versioned("k3", 5, true)};
  auto scan = [&] {
    std::vector<Tuple> got;
    auto seq = tx->range_skip_scan_tuple(key_of({}), key_of({}, REL + 1), 40);
    while (auto row = seq->next()) got.push_back(std::move(*row));
    return got;
  };
  EXPECT_EQ(scan(), want);
  tx->commit();
  EXPECT_EQ(scan(), want);
}

}  // namespace
}  // namespace drelm
