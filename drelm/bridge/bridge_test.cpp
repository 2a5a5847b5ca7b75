#include "bridge/bridge.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/test_dir.hpp"

namespace drelm::bridge {
namespace {

using test::TestDir;

Bytes bytes(std::string_view s) { return Bytes(s); }

RocksDbOptions engine_like(const std::string& path, bool create) {
  RocksDbOptions o;
  o.db_path = path;
  o.create_if_missing = create;
  o.paranoid_checks = true;
  o.use_bloom_filter = true;
  o.bloom_filter_bits_per_key = 9.9;
  o.bloom_filter_whole_key_filtering = true;
  o.use_capped_prefix_extractor = true;
  o.capped_prefix_extractor_len = 9;
  o.blob_file_size = 268'435'456;
  return o;
}

std::unique_ptr<TxBridge> begin(RocksDbBridge& db) {
  auto tx = db.transact();
  tx->set_snapshot(true);
  tx->start();
  return tx;
}

TEST(Bridge, GetPutDeleteCommitAndAbsentKeys) {
  TestDir dir;
  RocksDbStatus st;
  auto db = open(engine_like(dir / "data", true), st);
  ASSERT_TRUE(st.ok()) << st.message;
  ASSERT_TRUE(db && db->has_db());

  auto tx = begin(*db);
  auto absent = tx->get(bytes("nope"), false, st);
  EXPECT_EQ(st.code, StatusCode::kNotFound);
  EXPECT_EQ(st.message, "");
  tx->exists(bytes("nope"), true, st);
  EXPECT_EQ(st.code, StatusCode::kNotFound);
  EXPECT_EQ(st.message, "");

  tx->put(bytes("k1"), bytes("v1"), st);
  ASSERT_TRUE(st.ok());
  tx->put(bytes("k2"), bytes("v2"), st);
  tx->del(bytes("k2"), st);
  ASSERT_TRUE(st.ok());
  auto got = tx->get(bytes("k1"), true, st);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(got->as_bytes(), "v1");
  tx->commit(st);
  ASSERT_TRUE(st.ok());

  auto tx2 = begin(*db);
  tx2->exists(bytes("k1"), false, st);
  EXPECT_TRUE(st.ok());
  tx2->exists(bytes("k2"), false, st);
  EXPECT_TRUE(st.not_found());
}

TEST(Bridge, IteratorHonoursUpperBoundAndSeesOwnWrites) {
  TestDir dir;
  RocksDbStatus st;
  auto db = open(engine_like(dir / "data", true), st);
  ASSERT_TRUE(st.ok());
  auto tx = begin(*db);
  for (const char* k : {"a", "b", "c", "d"}) tx->put(bytes(k), bytes(k), st);
  tx->commit(st);
  tx = begin(*db);
  tx->put(bytes("bb"), bytes("new"), st);
  tx->del(bytes("c"), st);

  auto it = tx->iterator();
  it->set_auto_prefix_mode(true);
  it->set_upper_bound(bytes("d"));
  it->start();
  std::vector<Bytes> keys;
  for (it->seek(bytes("b")); it->is_valid(); it->next()) {
    Bytes k;
    it->copy_current(&k, nullptr);
    keys.push_back(k);
  }
  it->status(st);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(keys, (std::vector<Bytes>{bytes("b"), bytes("bb")}));
}

// Every committed row, in key order.
std::vector<std::pair<Bytes, Bytes>> committed_rows(RocksDbBridge& db) {
  auto tx = begin(db);
  auto it = tx->iterator();
  it->start();
  std::vector<std::pair<Bytes, Bytes>> got;
  for (it->seek(bytes("")); it->is_valid(); it->next()) {
    Bytes k, v;
    it->copy_current(&k, &v);
    got.emplace_back(std::move(k), std::move(v));
  }
  return got;
}

// A source of `n` puts "<prefix><i>" => `i` copies of a letter (lengths past one and two
// varint bytes), in key order.
TxBridge::KvSource numbered_puts(std::string prefix, int n,
                                 std::vector<std::pair<Bytes, Bytes>>& made) {
  return [prefix = std::move(prefix), n, &made, i = 0, key = Bytes(), value = Bytes()](
             ByteSlice& k, ByteSlice& v) mutable {
    if (i == n) return false;
    key = prefix + std::to_string(10000 + i);
    value.assign(static_cast<std::size_t>(i) * 37, static_cast<char>('a' + i % 26));
    made.emplace_back(key, value);
    ++i;
    k = key;
    v = value;
    return true;
  };
}

// Room made in the write batch, and runs of puts into it, keep every write: those before (read
// back through the batch's index), a savepoint's rollback and pop after; a savepoint's rollback
// undoes a run put after it. The committed batch reads back the same after a reopen, which
// replays it from the write log.
TEST(Bridge, BatchRunsKeepWritesReadsAndSavepoints) {
  TestDir dir;
  RocksDbStatus st;
  auto db = open(engine_like(dir / "data", true), st);
  ASSERT_TRUE(st.ok()) << st.message;
  auto tx = begin(*db);
  tx->put(bytes("a"), bytes("1"), st);
  tx->put_untracked(bytes("b"), bytes("2"), st);
  std::vector<std::pair<Bytes, Bytes>> undone,
      want = {{bytes("a"), bytes("1")}, {bytes("b"), bytes("2")}};
  tx->set_savepoint();
  tx->reserve_puts(4000, 1 << 20);
  tx->put_unindexed_all(numbered_puts("c", 10, undone), st);
  ASSERT_TRUE(st.ok()) << st.message;
  tx->rollback_to_savepoint(st);
  ASSERT_TRUE(st.ok());
  tx->reserve_puts(4000, 1 << 20);
  tx->put_unindexed_all(numbered_puts("d", 500, want), st);  // past the room asked
  ASSERT_TRUE(st.ok()) << st.message;
  for (const char* k : {"a", "b"}) {
    auto got = tx->get(bytes(k), false, st);
    ASSERT_TRUE(st.ok()) << k;
    EXPECT_EQ(got->as_bytes(), k[0] == 'a' ? "1" : "2");
  }
  tx->set_savepoint();
  tx->put_unindexed(bytes("e"), bytes("undone"), st);
  tx->put(bytes("f"), bytes("undone"), st);
  tx->rollback_to_savepoint(st);
  ASSERT_TRUE(st.ok());
  tx->set_savepoint();
  tx->put(bytes("g"), bytes("kept"), st);
  tx->pop_savepoint(st);
  ASSERT_TRUE(st.ok());
  want.emplace_back(bytes("g"), bytes("kept"));
  tx->commit(st);
  ASSERT_TRUE(st.ok()) << st.message;
  tx.reset();

  for (int reopened = 0; reopened < 2; ++reopened) {
    if (reopened == 1) {
      db.reset();
      db = open(engine_like(dir / "data", false), st);
      ASSERT_TRUE(st.ok()) << st.message;
    }
    EXPECT_EQ(committed_rows(*db), want) << "reopened " << reopened;
  }
}

// A commit leaves each key as the transaction's last write of it left it, whatever the order
// and the kind of the writes before (puts tracked, untracked and unindexed, deletions), over
// rows committed before; the same after a reopen, which replays the commit from the write log.
TEST(Bridge, CommitKeepsEachKeysLastWrite) {
  TestDir dir;
  RocksDbStatus st;
  auto db = open(engine_like(dir / "data", true), st);
  ASSERT_TRUE(st.ok()) << st.message;
  auto before = begin(*db);
  for (const char* k : {"old1", "old2", "old3"}) before->put(bytes(k), bytes("before"), st);
  before->commit(st);
  ASSERT_TRUE(st.ok()) << st.message;
  before.reset();

  auto tx = begin(*db);
  tx->put(bytes("z"), bytes("1"), st);
  tx->put_untracked(bytes("a"), bytes("1"), st);
  tx->put(bytes("\xe4\xb8\xad\xf0\x9f\x99\x82"), bytes("\xc3\xa9t\xc3\xa9"), st);
  tx->put(bytes("z"), bytes("2"), st);
  tx->del(bytes("a"), st);
  tx->del(bytes("old1"), st);
  tx->put(bytes("old2"), bytes("after"), st);
  tx->del(bytes("m"), st);
  tx->put_untracked(bytes("m"), bytes("late"), st);
  tx->put_unindexed(bytes("c"), bytes("x"), st);
  tx->put_untracked(bytes("c"), bytes("y"), st);
  tx->put_untracked(bytes("\xff\x01"), bytes(""), st);
  tx->del(bytes("old3"), st);
  tx->put(bytes("old3"), bytes("again"), st);
  std::map<Bytes, Bytes> want = {
      {bytes("c"), bytes("y")},
      {bytes("m"), bytes("late")},
      {bytes("old2"), bytes("after")},
      {bytes("old3"), bytes("again")},
      {bytes("z"), bytes("2")},
      {bytes("\xe4\xb8\xad\xf0\x9f\x99\x82"), bytes("\xc3\xa9t\xc3\xa9")},
      {bytes("\xff\x01"), bytes("")}};
  // Enough writes in all for a commit of many rows: keys in falling order, every third written
  // twice.
  for (int i = 30; i-- > 0;) {
    const Bytes k = "n" + std::to_string(100 + i);
    tx->put_untracked(k, bytes("first"), st);
    if (i % 3 == 0) tx->put(k, bytes("second"), st);
    want[k] = i % 3 == 0 ? "second" : "first";
  }
  ASSERT_TRUE(st.ok()) << st.message;
  tx->commit(st);
  ASSERT_TRUE(st.ok()) << st.message;
  tx.reset();

  const std::vector<std::pair<Bytes, Bytes>> rows(want.begin(), want.end());
  EXPECT_EQ(committed_rows(*db), rows);
  db.reset();
  db = open(engine_like(dir / "data", false), st);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(committed_rows(*db), rows) << "reopened";
}

TEST(Bridge, ParallelPutsOnOneTransaction) {
  TestDir dir;
  RocksDbStatus st;
  auto db = open(engine_like(dir / "data", true), st);
  ASSERT_TRUE(st.ok());
  auto tx = begin(*db);
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        RocksDbStatus s;
        std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        tx->put(bytes(key), bytes(key), s);
        if (i % 3 == 0) tx->del(bytes(key), s);
        if (!s.ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  tx->commit(st);
  ASSERT_TRUE(st.ok());

  auto check = begin(*db);
  auto it = check->iterator();
  it->set_upper_bound(bytes("u"));
  it->start();
  int count = 0;
  for (it->seek(bytes("t")); it->is_valid(); it->next()) ++count;
  EXPECT_EQ(count, THREADS * (PER_THREAD - (PER_THREAD + 2) / 3));
}

TEST(Bridge, TransactionOutlivesTheEnginesHandle) {
  TestDir dir;
  RocksDbStatus st;
  auto db = open(engine_like(dir / "data", true), st);
  ASSERT_TRUE(st.ok());
  auto tx = begin(*db);
  auto it = tx->iterator();
  it->set_upper_bound(bytes("z"));
  it->start();
  db.reset();  // the transaction and the iterator still hold the database
  tx->put(bytes("k"), bytes("v"), st);
  EXPECT_TRUE(st.ok());
  it->seek(bytes("a"));
  ASSERT_TRUE(it->is_valid());
  Bytes key;
  it->copy_current(&key, nullptr);
  EXPECT_EQ(key, bytes("k"));
  tx->commit(st);
  EXPECT_TRUE(st.ok());
  tx.reset();  // the iterator alone keeps the transaction's state
  it.reset();
}

// A reader reads the database at its snapshot, with no transaction under it; it keeps the
// database open after the engine's handle goes, and a reopened database serves readers too.
TEST(Bridge, ReaderReadsAtItsSnapshot) {
  TestDir dir;
  RocksDbStatus st;
  auto db = open(engine_like(dir / "data", true), st);
  ASSERT_TRUE(st.ok());
  const auto write = [&](std::string_view key, std::string_view value) {
    auto tx = begin(*db);
    tx->put(bytes(key), bytes(value), st);
    tx->commit(st);
    ASSERT_TRUE(st.ok());
  };
  const auto view = [&](TxBridge& tx) {
    std::string out;
    for (const char* key : {"a", "b"}) {
      auto got = tx.get(bytes(key), true, st);
      out += st.not_found() ? "-" : std::string(got->as_bytes());
    }
    auto it = tx.iterator();
    it->set_upper_bound(bytes("z"));
    it->start();
    for (it->seek(bytes("a")); it->is_valid(); it->next()) out += std::string(it->key());
    return out;
  };
  write("a", "1");
  auto reader = db->reader();
  write("a", "2");
  write("b", "3");
  EXPECT_EQ(view(*reader), "1-a");
  reader->commit(st);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(view(*db->reader()), "23ab");
  db.reset();
  EXPECT_EQ(view(*reader), "1-a");
  reader.reset();  // releases its snapshot, then the database
  db = open(engine_like(dir / "data", false), st);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(view(*db->reader()), "23ab");
}

// The iterators of a reader, and of a transaction made read-only, step without the
// transaction's lock: several threads step one each at once, and each reads every entry at the
// snapshot in order, views in place.
TEST(Bridge, ReadersIteratorsStepOnThreadsOfTheirOwn) {
  TestDir dir;
  RocksDbStatus st;
  auto db = open(engine_like(dir / "data", true), st);
  ASSERT_TRUE(st.ok());
  constexpr int kKeys = 2000;
  const auto key_of = [](int i) { return "k" + std::to_string(10000 + i); };
  {
    auto tx = begin(*db);
    for (int i = 0; i < kKeys; ++i) tx->put(bytes(key_of(i)), bytes("值🙂" + key_of(i)), st);
    tx->commit(st);
    ASSERT_TRUE(st.ok());
  }
  auto reader = db->reader();
  auto read_only = begin(*db);
  read_only->read_at_snapshot();
  read_only->read_only();
  {
    auto later = begin(*db);
    later->put(bytes("k10500x"), bytes("later"), st);
    later->commit(st);
    ASSERT_TRUE(st.ok());
  }
  for (TxBridge* tx : {reader.get(), read_only.get()}) {
    std::vector<int> read(4, 0);
    std::vector<std::thread> threads;
    for (int& count : read) {
      threads.emplace_back([&tx, &count, &key_of] {
        auto it = tx->iterator();
        it->set_upper_bound(bytes("l"));
        it->start();
        it->seek(bytes("k"));
        ByteSlice key, value;
        Bytes key_buf, value_buf;
        for (bool advance = false; it->step(advance, key, value, key_buf, value_buf);
             advance = true) {
          if (key != key_of(count) || value != "值🙂" + key_of(count)) return;
          ++count;
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int count : read) EXPECT_EQ(count, kKeys);
  }
}

TEST(BridgeOpen, Failures) {
  TestDir dir;
  RocksDbStatus st;

  // No database and no create_if_missing: RocksDB's invalid-argument status, no database.
  auto db = open(engine_like(dir / "missing", false), st);
  EXPECT_EQ(st.code, StatusCode::kInvalidArgument);
  EXPECT_FALSE(st.message.empty());
  ASSERT_TRUE(db);
  EXPECT_FALSE(db->has_db());

  // A file where a folder must be: an input-output status with RocksDB's text.
  std::ofstream(dir / "file") << "x";
  db = open(engine_like(dir / "file", true), st);
  EXPECT_EQ(st.code, StatusCode::kIOError);
  EXPECT_NE(st.message.find("IO error"), std::string::npos) << st.message;

  // An options file RocksDB cannot parse: its status and no bridge at all.
  std::ofstream(dir / "options") << "this is not an options file\n";
  auto with_options = engine_like(dir / "data", true);
  with_options.options_path = dir / "options";
  db = open(with_options, st);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(st.message.empty());
  EXPECT_FALSE(db);
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(BridgeOpen, DestroyOnExitRemovesTheFiles) {
  TestDir dir;
  RocksDbStatus st;
  auto o = engine_like(dir / "data", true);
  o.destroy_on_exit = true;
  auto db = open(o, st);
  ASSERT_TRUE(st.ok());
  auto tx = begin(*db);
  tx->put(bytes("k"), bytes("v"), st);
  tx->commit(st);
  tx.reset();
  ASSERT_TRUE(std::filesystem::exists(dir / "data/CURRENT"));
  ::testing::internal::CaptureStderr();
  db.reset();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "destroying database on exit: " + (dir / "data") + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "data/CURRENT"));
}

}  // namespace
}  // namespace drelm::bridge
