// The RocksDB engine's own behaviour: the database folder, status errors, the prefix extractor
// and the folder lock between processes.
#include "storage/rocks.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "bridge/status.hpp"
#include "bridge/test_dir.hpp"
#include "catalog/manifest.hpp"
#include "data/memcmp.hpp"
#include "drelm/error.hpp"
#include "full_disk.hpp"
#include "storage/mem.hpp"

extern char** environ;

namespace drelm {
namespace {

namespace fs = std::filesystem;
using test::TestDir;

const std::string MANIFEST_V3 = std::string("\x81\xaf", 2) + "storage_version" + "\x03";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The error thrown by `f`, or a failure.
template <class F>
ErrorReport error_of(F&& f) {
  try {
    f();
  } catch (const ErrorReport& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return adhoc_error("none");
}

void put_and_commit(StorageEngine& engine, std::string_view k, std::string_view v) {
  auto tx = engine.transact(true);
  tx->put(k, v);
  tx->commit();
}

TEST(RocksFolder, ManifestWrittenOnceAndReadAfter) {
  TestDir dir;
  const fs::path db = dir.path() / "a" / "b";  // missing parents are created
  put_and_commit(*new_rocksdb_storage(db), "k", "v");
  EXPECT_EQ(read_file(db / "manifest"), MANIFEST_V3);
  EXPECT_EQ(MANIFEST_V3.size(), 18u);
  EXPECT_TRUE(fs::is_directory(db / "data"));
  EXPECT_FALSE(fs::exists(db / "options"));
  const auto written = fs::last_write_time(db / "manifest");

  auto again = new_rocksdb_storage(db);
  EXPECT_EQ(again->transact(false)->get("k", false), "v");
  EXPECT_EQ(read_file(db / "manifest"), MANIFEST_V3);
  EXPECT_EQ(fs::last_write_time(db / "manifest"), written);
}

TEST(RocksFolder, ManifestForms) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: opens
    std::string cause;
  };
  const Case cases[] = {
      {std::string("\x91\x03", 2), "", ""},
      {std::string("\x81\x00\x03", 3), "", ""},
      {std::string("\x82\xaf", 2) + "storage_version" + "\x03\xa5" + "extra" + "\xc0", "", ""},
      {std::string("\x81\xaf", 2) + "storage_version" + "\xcc\x03", "", ""},
      {std::string("\xc4\x01\x03", 3), "", ""},
      {std::string("\x81\xaf", 2) + "storage_version" + "\x02", "Unknown storage version 2", ""},
      {std::string("\x81\xaf", 2) + "storage_version" + "\x04", "Unknown storage version 4", ""},
      {"", "when reading manifest", "IO error while reading marker: failed to fill whole buffer"},
      {"\x90", "when reading manifest",
       "invalid length 0, expected struct DbManifest with 1 element"},
      {"\x80", "when reading manifest", "missing field `storage_version`"},
      {"\x92\x03\x03", "when reading manifest", "array had incorrect length, expected 1"},
      {std::string("\x82\xaf", 2) + "storage_version" + "\x03\xaf" + "storage_version" + "\x03",
       "when reading manifest", "duplicate field `storage_version`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.empty() ? "opens" : c.error + " " + c.cause);
    TestDir dir;
    if (c.error.empty()) {
      put_and_commit(*new_rocksdb_storage(dir.path()), "k", "v");  // no manifest: new data
      write_file(dir / "manifest", c.bytes);
      EXPECT_EQ(new_rocksdb_storage(dir.path())->transact(false)->get("k", false), "v");
      EXPECT_EQ(read_file(dir / "manifest"), c.bytes);
      continue;
    }
    write_file(dir / "manifest", c.bytes);
    ErrorReport e = error_of([&] { new_rocksdb_storage(dir.path()); });
    EXPECT_EQ(e.message(), c.error);
    if (!c.cause.empty()) {
      ASSERT_NE(e.cause(), nullptr);
      EXPECT_EQ(e.cause()->message(), c.cause);
    }
    // Refused before RocksDB saw the folder: nothing changed.
    EXPECT_FALSE(fs::exists(dir / "data"));
    EXPECT_EQ(read_file(dir / "manifest"), c.bytes);
  }
}

TEST(RocksFolder, ExistingDataWithoutManifestAndManifestWithoutData) {
  TestDir dir;
  put_and_commit(*new_rocksdb_storage(dir.path()), "k", "v");
  fs::remove(dir / "manifest");
  EXPECT_EQ(new_rocksdb_storage(dir.path())->transact(false)->get("k", false), "v");
  EXPECT_EQ(read_file(dir / "manifest"), MANIFEST_V3);

  TestDir other;
  write_file(other / "manifest", MANIFEST_V3);  // not new: RocksDB may not create "data"
  ErrorReport e = error_of([&] { new_rocksdb_storage(other.path()); });
  EXPECT_EQ(e.code(), "rocksdb::kInvalidArgument::kNone");
  EXPECT_TRUE(e.message().starts_with("RocksDB error: Invalid argument: ")) << e.message();
  EXPECT_EQ(e.help(), "This error is usually outside Drelm's control");
}

TEST(RocksFolder, NewFolderGetsItsManifestOnlyOnceRocksDbMadeItsData) {
  // A new folder whose RocksDB open fails keeps no manifest, so it is still new next time: a
  // manifest without data could never be opened again.
  TestDir dir;
  write_file(dir / "data", "not a folder");
  error_of([&] { new_rocksdb_storage(dir.path()); });
  EXPECT_FALSE(fs::exists(dir / "manifest"));
  fs::remove(dir / "data");
  put_and_commit(*new_rocksdb_storage(dir.path()), "k", "v");
  EXPECT_EQ(read_file(dir / "manifest"), MANIFEST_V3);
}

TEST(RocksFolder, OptionsFile) {
  TestDir dir;
  put_and_commit(*new_rocksdb_storage(dir.path()), "k", "v");
  // RocksDB writes its own options files into "data"; one of them serves as ours.
  fs::path written;
  for (const auto& entry : fs::directory_iterator(dir.path() / "data")) {
    if (entry.path().filename().string().starts_with("OPTIONS-")) written = entry.path();
  }
  ASSERT_FALSE(written.empty());
  fs::copy_file(written, dir.path() / "options");
  std::ostringstream log;
  auto logger = std::make_shared<spdlog::logger>(
      "drelm::storage::rocks", std::make_shared<spdlog::sinks::ostream_sink_st>(log));
  logger->set_pattern("%l %n %v");
  logger->set_level(spdlog::level::info);
  spdlog::drop("drelm::storage::rocks");  // the one every open registers
  spdlog::register_logger(logger);
  EXPECT_EQ(new_rocksdb_storage(dir.path())->transact(false)->get("k", false), "v");
  spdlog::drop("drelm::storage::rocks");
  EXPECT_EQ(log.str(), "info drelm::storage::rocks RockDB storage engine will use options file " +
                           (dir / "options") + "\n");

  write_file(dir / "options",
             "[Version]\n  rocksdb_version=7.8.3\n[DBOptions]\n  no_such_option=1\n");
  ErrorReport e = error_of([&] { new_rocksdb_storage(dir.path()); });
  EXPECT_TRUE(e.message().starts_with("RocksDB error: ")) << e.message();
  ASSERT_TRUE(e.code());
  EXPECT_TRUE(e.code()->starts_with("rocksdb::k")) << *e.code();
}

TEST(RocksFolder, PathsThatCannotServe) {
  TestDir dir;
  write_file(dir / "file", "x");
  ErrorReport e = error_of([&] { new_rocksdb_storage(dir.path() / "file" / "db"); });
  EXPECT_EQ(e.message(), "Initialization of database failed");
  EXPECT_EQ(e.code(), "db::init");
  EXPECT_EQ(e.help(), "cannot create directory " + (dir / "file/db") + ": Not a directory");

  const fs::path bad = dir.path() / std::string("bad\xff", 4);
  EXPECT_EQ(error_of([&] { new_rocksdb_storage(bad); }).message(), "bad path name");

  // A manifest that cannot be read is the system's error in its context, not a crash.
  TestDir folder;
  fs::create_directory(folder / "manifest");
  ErrorReport unreadable = error_of([&] { new_rocksdb_storage(folder.path()); });
  EXPECT_EQ(unreadable.message(), "when reading manifest");
  ASSERT_NE(unreadable.cause(), nullptr);
  EXPECT_EQ(unreadable.cause()->message(), "Is a directory");
  EXPECT_FALSE(fs::exists(folder / "data"));
}

// A full disk fails the open with RocksDB's no-space error, never an abort, for a new folder and
// for a database made before the disk filled; once there is space again the database opens with
// its rows. RocksDB's own diagnostic records go to the engine's logger, not to a file in the
// folder.
TEST(RocksFolder, FullDiskFailsTheOpenAndLosesNothing) {
  TestDir dir;
  nusk::testing::FullDisk disk(dir.path() / "disk", 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no rights to mount a file system";
  std::ostringstream said;
  auto logger = std::make_shared<spdlog::logger>(
      "drelm::storage::rocks", std::make_shared<spdlog::sinks::ostream_sink_mt>(said));
  logger->set_level(spdlog::level::debug);
  spdlog::drop("drelm::storage::rocks");
  spdlog::register_logger(logger);
  const fs::path made = dir.path() / "disk" / "made";
  put_and_commit(*new_rocksdb_storage(made), "键🙂", "值");
  spdlog::drop("drelm::storage::rocks");
  EXPECT_NE(said.str().find("RocksDB version"), std::string::npos) << said.str();
  for (const auto& f : fs::directory_iterator(made / "data"))
    EXPECT_FALSE(f.path().filename().string().starts_with("LOG")) << f.path();
  disk.fill();
  for (const fs::path& folder : {dir.path() / "disk" / "new", made}) {
    SCOPED_TRACE(folder.string());
    ErrorReport e = error_of([&] { new_rocksdb_storage(folder); });
    EXPECT_EQ(e.code(), "rocksdb::kIOError::kNoSpace");
    EXPECT_NE(e.message().find("No space left on device"), std::string::npos) << e.message();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "disk" / "new" / "manifest"));
  disk.free_space();
  auto engine = new_rocksdb_storage(made);
  EXPECT_EQ(engine->transact(false)->get("键🙂", false), "值");
  auto fresh = new_rocksdb_storage(dir.path() / "disk" / "new");
  EXPECT_TRUE(fs::exists(dir.path() / "disk" / "new" / "manifest"));
}

// The disk fills under an open database: a commit fails with RocksDB's error (never an abort),
// and once there is space again every commit answered OK is there.
TEST(RocksFolder, FullDiskFailsCommitsAndKeepsWhatWasAnsweredOk) {
  TestDir dir;
  nusk::testing::FullDisk disk(dir.path() / "disk", 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no rights to mount a file system";
  const fs::path folder = dir.path() / "disk" / "db";
  std::vector<std::string> committed;
  {
    auto engine = new_rocksdb_storage(folder);
    const std::string value(64 << 10, 'v');
    std::optional<ErrorReport> failed;
    for (int i = 0; i < 200 && !failed; ++i) {
      if (i == 3) disk.fill();
      const std::string key = "行" + std::to_string(i) + "🙂";
      try {
        put_and_commit(*engine, key, value);
        committed.push_back(key);
      } catch (const ErrorReport& e) {
        failed = e;
      }
    }
    ASSERT_TRUE(failed.has_value());
    EXPECT_GE(committed.size(), 3u);
    ASSERT_TRUE(failed->code());
    EXPECT_TRUE(failed->code()->starts_with("rocksdb::kIOError")) << *failed->code();
  }
  disk.free_space();
  auto engine = new_rocksdb_storage(folder);
  auto tx = engine->transact(false);
  for (const std::string& key : committed) EXPECT_EQ(tx->get(key, false)->size(), 64u << 10);
}

TEST(OpenByName, EngineNames) {
  TestDir dir;
  EXPECT_NE(dynamic_cast<MemStorageEngine*>(open_storage_engine("mem", "", "{}").get()), nullptr);
  EXPECT_NE(dynamic_cast<RocksStorageEngine*>(
                open_storage_engine("rocksdb", dir.path() / "kg.db", "{}").get()),
            nullptr);
  ErrorReport e = error_of([&] { open_storage_engine("sqlite", dir.path(), "{}"); });
  EXPECT_EQ(e.message(), "database engine 'sqlite' not supported (maybe not compiled in)");
  EXPECT_EQ(e.code(), std::nullopt);
}

TEST(RocksEngine, LockTimeoutIsAnEngineError) {
  TestDir dir;
  auto engine = new_rocksdb_storage(dir.path());
  auto first = engine->transact(true);
  ASSERT_EQ(first->get("k", true), std::nullopt);  // holds the key's lock
  auto second = engine->transact(true);
  ErrorReport e = error_of([&] { second->put("k", "v"); });
  EXPECT_EQ(e.code(), "rocksdb::kTimedOut::kLockTimeout");
  EXPECT_TRUE(e.message().starts_with("RocksDB error: Operation timed out")) << e.message();
  EXPECT_EQ(e.help(), "This error is usually outside Drelm's control");
  // The failed transaction stays open; once the lock is free it can write.
  first.reset();
  second->put("k", "v");
  second->commit();
}

// A blind writer locks its keys but checks none against commits made since it began, until its
// check_writes: from then on it checks those made after that call (a second call moves nothing),
// as a writer checks from its start.
TEST(RocksEngine, BlindWritersCheckOnlyAfterCheckWrites) {
  TestDir dir;
  auto engine = new_rocksdb_storage(dir.path());
  auto blind = engine->transact_blind_write();
  auto plain = engine->transact(true);
  put_and_commit(*engine, "键 a", "0");
  EXPECT_TRUE(error_of([&] { plain->put("键 a", "x"); }).code()->starts_with("rocksdb::kBusy::"));
  plain.reset();
  blind->put("键 a", "1");
  blind->check_writes();
  put_and_commit(*engine, "é b", "0");
  blind->check_writes();
  EXPECT_TRUE(error_of([&] { blind->put("é b", "1"); }).code()->starts_with("rocksdb::kBusy::"));
  blind->commit();
  auto reader = engine->transact(false);
  EXPECT_EQ(reader->get("键 a", false), "1");
  EXPECT_EQ(reader->get("é b", false), "0");
}

TEST(RocksEngine, StatusErrors) {
  using bridge::StatusCode, bridge::StatusSubCode, bridge::StatusSeverity;
  struct Case {
    bridge::RocksDbStatus status;
    std::optional<std::string> code;
    std::string message;
  };
  const Case cases[] = {
      {{StatusCode::kIOError, StatusSubCode::kNoSpace, StatusSeverity::kHardError,
        "IO error: full"},
       "rocksdb::kIOError::kNoSpace",
       "RocksDB error: IO error: full"},
      {{StatusCode::kNotFound, StatusSubCode::kNone, StatusSeverity::kNoError, ""},
       "rocksdb::kNotFound::kNone",
       R"(RocksDB error: RocksDbStatus { code: kNotFound, subcode: kNone, severity: kNoError, message: "" })"},
      {{StatusCode::kOk, StatusSubCode::kNone, StatusSeverity::kNoError, ""},
       std::nullopt,
       R"(RocksDB error: RocksDbStatus { code: kOk, subcode: kNone, severity: kNoError, message: "" })"},
      // Numbers the linked RocksDB does not name keep the fixed names, or show as numbers.
      {{StatusCode::kBusy, StatusSubCode::kMergeOperatorFailed, StatusSeverity::kNoError, "x"},
       "rocksdb::kBusy::kMergeOperatorFailed",
       "RocksDB error: x"},
      {{static_cast<StatusCode>(17), static_cast<StatusSubCode>(200),
        static_cast<StatusSeverity>(6), ""},
       "rocksdb::StatusCode(17)::StatusSubCode(200)",
       "RocksDB error: RocksDbStatus { code: StatusCode(17), subcode: StatusSubCode(200), "
       "severity: "
       "StatusSeverity(6), message: \"\" }"},
  };
  for (const auto& c : cases) {
    ErrorReport e = rocksdb_error(c.status);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.help(), "This error is usually outside Drelm's control");
  }
}

TEST(RocksEngine, RangeCompact) {
  TestDir dir;
  auto engine = new_rocksdb_storage(dir.path());
  put_and_commit(*engine, "a", "1");
  engine->range_compact("", "\xff");
  EXPECT_EQ(engine->transact(false)->get("a", false), "1");
  MemStorageEngine mem;
  mem.range_compact("a", "b");  // nothing to do
}

// Keys of exactly 8 bytes (a relation without key columns) are shorter than the 9-byte prefix
// of the extractor; every kind of read must still find them once they sit in table files.
TEST(RocksEngine, EightByteKeysAreFound) {
  TestDir dir;
  auto engine = new_rocksdb_storage(dir.path());
  const RelationIdValue ids[] = {5, 6, 7};
  for (RelationIdValue id : ids) {
    auto tx = engine->transact(true);
    tx->put(encode_tuple_key(id, {}), "");
    tx->put(encode_tuple_key(id, {{DataValue::from_int(1)}}), "");
    tx->commit();
    engine->range_compact("", "\xff");  // flush into a table file of its own
  }
  engine.reset();
  engine = new_rocksdb_storage(dir.path());
  auto tx = engine->transact(false);
  for (RelationIdValue id : ids) {
    SCOPED_TRACE(id);
    const std::string alone = encode_tuple_key(id, {});
    const std::string next = encode_tuple_key(id + 1, {});
    EXPECT_EQ(tx->get(alone, false), "");
    EXPECT_TRUE(tx->exists(alone, false));
    EXPECT_EQ(tx->range_count(alone, next), 2u);
    auto first = tx->range_scan(alone, next)->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, alone);
    EXPECT_EQ(tx->range_count(alone, alone + '\x01'), 1u);
    EXPECT_EQ(tx->range_count(encode_tuple_key(id - 1, {{DataValue::from_int(9)}}), next), 2u);
    Tuple empty;
    auto rows = tx->range_scan_tuple(alone, next);
    auto row = rows->next();
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, empty);
  }

  // Every range between boundary keys of all lengths counts what a total-order walk counts.
  MemStorageEngine mem;
  std::vector<std::string> bounds;
  {
    auto w = mem.transact(true);
    for (RelationIdValue id : ids) {
      for (std::string k :
           {encode_tuple_key(id, {}), encode_tuple_key(id, {{DataValue::from_int(1)}})}) {
        w->put(k, "");
        bounds.push_back(k);
        for (std::size_t cut = 1; cut <= k.size(); ++cut)
          bounds.push_back(k.substr(0, k.size() - cut));
        bounds.push_back(k + '\x01');
        std::string up = k;
        up.back() = static_cast<char>(up.back() + 1);
        bounds.push_back(up);
      }
    }
    w->commit();
  }
  auto reference = mem.transact(false);
  for (const auto& lower : bounds) {
    for (const auto& upper : bounds) {
      ASSERT_EQ(tx->range_count(lower, upper), reference->range_count(lower, upper))
          << ::testing::PrintToString(lower) << " " << ::testing::PrintToString(upper);
    }
  }
}

// The child half of the lock test: runs only when started by the parent below.
TEST(RocksLock, ChildOpensTheSameFolder) {
  const char* folder = std::getenv("DRELM_LOCK_TEST_FOLDER");
  if (folder == nullptr) GTEST_SKIP() << "started by RocksLock.SecondProcessIsRefused";
  try {
    new_rocksdb_storage(folder);
  } catch (const ErrorReport& e) {
    std::printf("CHILD-ERROR %s | %s\n", e.code().value_or("").c_str(), e.message().c_str());
    std::fflush(stdout);
    std::_Exit(3);
  }
  std::_Exit(0);
}

TEST(RocksLock, SecondProcessIsRefused) {
  TestDir dir;
  auto engine = new_rocksdb_storage(dir.path());
  put_and_commit(*engine, "k", "first");

  const std::string out_path = dir / "child.out";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=RocksLock.ChildOpensTheSameFolder";
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back("DRELM_LOCK_TEST_FOLDER=" + dir.path().string());
  std::vector<char*> env;
  for (auto& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  const std::string out = read_file(out_path);
  EXPECT_NE(out.find("CHILD-ERROR rocksdb::kIOError::kNone | RocksDB error: IO error: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("LOCK"), std::string::npos) << out;
  // The first process goes on undisturbed.
  EXPECT_EQ(engine->transact(false)->get("k", false), "first");
  put_and_commit(*engine, "k2", "after");
  EXPECT_EQ(engine->transact(false)->get("k2", false), "after");
}

TEST(Manifest, WrittenForm) {
  EXPECT_EQ(manifest_to_msgpack({3}), MANIFEST_V3);
  EXPECT_EQ(manifest_from_msgpack(manifest_to_msgpack({300})).storage_version, 300u);
  EXPECT_EQ(manifest_from_msgpack(manifest_to_msgpack({1ull << 40})).storage_version, 1ull << 40);
}

// Runs of a new relation's rows written as sorted table files and ingested at the commit.
class RocksSortedRun : public ::testing::Test {
 protected:
  void SetUp() override { set_sorted_run_bytes(0); }
  void TearDown() override { set_sorted_run_bytes(kDefault); }

  static constexpr std::size_t kDefault = std::size_t{1} << 20;
  static constexpr char kLower[] = "\x00\x00\x00\x00\x00\x00\x00\x07";
  static constexpr char kUpper[] = "\x00\x00\x00\x00\x00\x00\x00\x08";

  static ByteView lower() { return ByteView(kLower, 8); }
  static ByteView upper() { return ByteView(kUpper, 8); }
  // The run's i-th key and value: non-ASCII, and values past a table block.
  static std::string key(std::size_t i) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08zu", i);
    return std::string(lower()) + "键" + digits;
  }
  static std::string value(std::size_t i) {
    return std::string(i % 97 == 0 ? 20000 : 40, static_cast<char>('a' + i % 26)) + "🙂";
  }
  // Puts "name" beside a run of `n` keys, as a creation writes its catalogue entry beside its
  // rows; `fail_at` makes the source throw at that key.
  static void write_run(StorageTx& tx, std::size_t n, std::size_t fail_at = SIZE_MAX) {
    tx.put("name", "new relation");
    std::size_t i = 0;
    std::string k, v;
    tx.put_new_range_all(lower(), upper(), n, n * 64, [&](ByteView& key_out, ByteView& value_out) {
      if (i == n) return false;
      if (i == fail_at) throw std::runtime_error("source failed");
      k = key(i);
      v = value(i);
      ++i;
      key_out = k;
      value_out = v;
      return true;
    });
  }
  // The run's keys the store holds, and whether "name" is there.
  static std::pair<std::size_t, bool> seen(StorageTx& tx) {
    std::size_t n = 0;
    auto scan = tx.range_scan(lower(), upper());
    while (auto kv = scan->next()) {
      EXPECT_EQ(kv->first, key(n));
      EXPECT_EQ(kv->second, value(n));
      ++n;
    }
    return {n, tx.get("name", false).has_value()};
  }
  static std::size_t run_files(const fs::path& db) {
    std::size_t n = 0;
    for (const auto& f : fs::directory_iterator(db / "data"))
      n += f.path().filename().string().starts_with("drelm-sorted-run-");
    return n;
  }

  TestDir dir;
  fs::path folder = dir.path() / "db";
};

// The rows and the entry beside them appear together at the commit, also to a reader opened
// before it, and stay after a reopen; nothing of the file is left beside the database.
TEST_F(RocksSortedRun, AppearsWithItsCommitOnly) {
  auto engine = new_rocksdb_storage(folder);
  auto before = engine->transact(false);
  auto tx = engine->transact(true);
  write_run(*tx, 5000);
  EXPECT_EQ(run_files(folder), 1u);
  EXPECT_EQ(seen(*engine->transact(false)), std::make_pair(std::size_t{0}, false));
  tx->commit();
  EXPECT_EQ(seen(*before), std::make_pair(std::size_t{0}, false));
  EXPECT_EQ(seen(*engine->transact(false)), std::make_pair(std::size_t{5000}, true));
  EXPECT_EQ(run_files(folder), 0u);
  before.reset();
  tx.reset();
  engine.reset();
  engine = new_rocksdb_storage(folder);
  EXPECT_EQ(seen(*engine->transact(false)), std::make_pair(std::size_t{5000}, true));
}

// Each key of a run is found by itself and a key between two of them is not, through the
// file's index, and so again after a reopen.
TEST_F(RocksSortedRun, KeysFoundOneByOne) {
  constexpr std::size_t n = 20000;
  auto engine = new_rocksdb_storage(folder);
  {
    auto tx = engine->transact(true);
    write_run(*tx, n);
    tx->commit();
  }
  for (int open = 0; open < 2; ++open) {
    if (open == 1) {
      engine.reset();
      engine = new_rocksdb_storage(folder);
    }
    auto tx = engine->transact(false);
    for (std::size_t i = 0; i < n; i += 7) {
      EXPECT_EQ(tx->get(key(i), false), value(i)) << i;
      EXPECT_FALSE(tx->get(key(i) + '\x00', false)) << i;
    }
  }
}

// Undone with its transaction: dropped uncommitted, rolled back to a savepoint set before it
// (also after a later savepoint was popped), a failing source, keys out of order or outside the
// range at either end. Each leaves no key and no file; a run kept across a popped savepoint commits.
TEST_F(RocksSortedRun, UndoneWithItsTransaction) {
  auto engine = new_rocksdb_storage(folder);
  {
    auto tx = engine->transact(true);
    write_run(*tx, 300);
  }
  {
    auto tx = engine->transact(true);
    tx->set_savepoint();
    write_run(*tx, 300);
    tx->set_savepoint();
    tx->pop_savepoint();
    tx->rollback_to_savepoint();
    tx->commit();
  }
  {
    auto tx = engine->transact(true);
    EXPECT_THROW(write_run(*tx, 300, 200), std::runtime_error);
    EXPECT_EQ(run_files(folder), 0u);
    tx->commit();
  }
  // Out of order, the last key at the range's end, the first below its start.
  const std::string below = std::string(lower()).substr(0, 7) + "\x06键";
  const std::pair<std::string, std::string> bad[] = {
      {key(2), key(1)}, {key(2), std::string(upper())}, {below, key(1)}};
  for (const auto& [first, second] : bad) {
    auto tx = engine->transact(true);
    const std::string keys[] = {first, second};
    std::size_t i = 0;
    error_of([&] {
      tx->put_new_range_all(lower(), upper(), 2, 64, [&](ByteView& k, ByteView& v) {
        if (i == 2) return false;
        k = keys[i++];
        v = "v";
        return true;
      });
    });
    EXPECT_EQ(run_files(folder), 0u);
    tx->commit();
  }
  EXPECT_EQ(seen(*engine->transact(false)), std::make_pair(std::size_t{0}, true));
  EXPECT_EQ(run_files(folder), 0u);
  {
    auto tx = engine->transact(true);
    tx->set_savepoint();
    write_run(*tx, 300);
    tx->pop_savepoint();
    tx->set_savepoint();
    tx->put("other", "x");
    tx->rollback_to_savepoint();
    tx->commit();
  }
  EXPECT_EQ(seen(*engine->transact(false)).first, 300u);
}

// Readers beside a run's commit that see the entry see every row with it. (Between the file's
// ingestion and the batch's commit a reader may see the rows without the entry: under an id no
// entry names, they are read by nobody.)
TEST_F(RocksSortedRun, ReadersSeeAllOrNothing) {
  auto engine = new_rocksdb_storage(folder);
  std::atomic<bool> done{false};
  std::atomic<int> halves{0}, afters{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto tx = engine->transact(false);
        const auto [n, named] = seen(*tx);
        if (named ? n != 20000 : n != 0 && n != 20000) ++halves;
        if (named) ++afters;
      }
    });
  }
  auto tx = engine->transact(true);
  write_run(*tx, 20000);
  tx->commit();
  while (afters.load() < 3) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(halves.load(), 0);
}

// A disk that fills while the run is written, or before its commit, fails with RocksDB's error;
// once there is space again the store holds nothing of the run, nor its entry.
TEST_F(RocksSortedRun, FullDiskLeavesTheStoreAsBefore) {
  nusk::testing::FullDisk disk(dir.path() / "disk", 8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no rights to mount a file system";
  const fs::path at = dir.path() / "disk" / "db";
  for (const bool before_commit : {false, true}) {
    SCOPED_TRACE(before_commit);
    auto engine = new_rocksdb_storage(at);
    const ErrorReport e = error_of([&] {
      auto tx = engine->transact(true);
      if (!before_commit) disk.fill();
      write_run(*tx, 40000);
      if (before_commit) disk.fill();
      tx->commit();
    });
    ASSERT_TRUE(e.code());
    EXPECT_TRUE(e.code()->starts_with("rocksdb::kIOError")) << *e.code() << ": " << e.message();
    disk.free_space();
    engine.reset();
    engine = new_rocksdb_storage(at);
    const auto [n, named] = seen(*engine->transact(false));
    EXPECT_FALSE(named);
    // A failed commit deletes the ingested rows again where it can; the engine's open removes
    // any left under an id no catalogue entry names (storage_version.hpp).
    if (!before_commit) {
      EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(run_files(at), 0u);
  }
}

}  // namespace
}  // namespace drelm
