#pragma once
// Helpers of this folder's tests: short tuples, draining scans, and a database over either
// engine that can be reopened between steps.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/test_dir.hpp"
#include "drelm/error.hpp"
#include "runtime/script_tx.hpp"
#include "runtime/storage_version.hpp"
#include "storage/mem.hpp"
#include "storage/rocks.hpp"

namespace drelm::test {

// A storage engine of either kind: RocksDB in `dir`, or memory.
inline std::shared_ptr<StorageEngine> test_storage(bool rocks, const std::filesystem::path& dir) {
  if (rocks) return new_rocksdb_storage(dir);
  return std::make_shared<MemStorageEngine>();
}

inline DataValue I(std::int64_t i) { return DataValue::from_int(i); }
inline DataValue S(std::string_view s) { return DataValue::str(s); }

inline std::vector<Tuple> drain(TupleSequence& seq) {
  std::vector<Tuple> out;
  while (auto row = seq.next()) out.push_back(std::move(*row));
  return out;
}

// The message of the ErrorReport that `f` throws, or "no error"; `code` receives its code.
inline std::string failure(const std::function<void()>& f, std::string* code = nullptr) {
  try {
    f();
  } catch (const ErrorReport& e) {
    if (code != nullptr) *code = e.code().value_or("");
    return e.message();
  }
  return "no error";
}

inline std::string error_of(const std::function<void()>& f, std::string* code = nullptr) {
  return failure(f, code);
}

// A database: an engine, its shared stored-relation counter seeded by the version check.
class TestDb {
 public:
  explicit TestDb(bool rocks) : rocks_(rocks), folder_(dir_.path() / "db") { open(); }
  // RocksDB in `folder`.
  explicit TestDb(std::filesystem::path folder) : rocks_(true), folder_(std::move(folder)) {
    open();
  }

  // Drops the engine and opens the folder again (the in-memory engine keeps its store).
  void reopen() {
    if (rocks_) engine_.reset();
    open();
  }

  std::unique_ptr<ScriptTx> begin(bool write = true) {
    auto tx = std::make_unique<ScriptTx>();
    tx->tx = engine_->transact(write);
    tx->relation_counter = counter_;
    return tx;
  }
  // Runs `f` in a write transaction and commits it.
  void run(const std::function<void(ScriptTx&)>& f) {
    auto tx = begin(true);
    f(*tx);
    tx->tx->commit();
  }
  StorageEngine& engine() { return *engine_; }
  std::uint64_t counter() const { return counter_->load(); }

 private:
  void open() {
    if (!engine_) {
      engine_ = test_storage(rocks_, folder_);
    }
    auto tx = engine_->transact(true);
    counter_ = std::make_shared<std::atomic<std::uint64_t>>(check_storage_version(*tx).id);
    tx->commit();
  }

  bool rocks_;
  TestDir dir_;
  std::filesystem::path folder_;
  std::shared_ptr<StorageEngine> engine_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// Runs a suite over both engines: INSTANTIATE with ::testing::Values(false, true).
inline std::string engine_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "rocksdb" : "mem";
}

}  // namespace drelm::test
