// The bridge's own state behind the pimpls; the only header that includes RocksDB.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/slice.h>
#include <rocksdb/status.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include "bridge/bridge.hpp"

namespace drelm::bridge {

struct RocksDbBridge::Impl {
  std::unique_ptr<rocksdb::TransactionDB> db;  // absent when the open failed
  bool destroy_on_exit = false;
  std::string db_path;
};

struct PinnableSlice::Impl {
  rocksdb::PinnableSlice slice;
};

// One transaction and what it needs, shared by its `TxBridge` and its iterators so that neither
// can outlive the other's RocksDB objects. `mu` guards `txn` and every iterator made on it.
struct TxState {
  TxState() = default;
  TxState(const TxState&) = delete;
  TxState& operator=(const TxState&) = delete;
  // Releases the reader's snapshot.
  ~TxState();

  std::shared_ptr<RocksDbBridge> owner;  // keeps the database open
  rocksdb::TransactionDB* db = nullptr;  // owned by `owner`
  rocksdb::WriteOptions write_options;
  rocksdb::ReadOptions read_options;
  rocksdb::TransactionOptions txn_options;
  std::mutex mu;
  std::unique_ptr<rocksdb::Transaction> txn;  // GUARDED_BY(mu); absent until start
  // Set by `read_only`: the transaction only reads, so its write batch stays empty.
  bool reader = false;  // GUARDED_BY(mu)
  // A reader begun by `RocksDbBridge::reader` has no RocksDB transaction: it reads the database
  // at this snapshot of its own, and counts its savepoints (it has no writes to undo).
  const rocksdb::Snapshot* own_snapshot = nullptr;
  std::size_t reader_savepoints = 0;  // GUARDED_BY(mu)
  // A writer's open savepoints.
  std::size_t writer_savepoints = 0;  // GUARDED_BY(mu)
  // Sorted table files written by `put_sorted_run`, not yet ingested: each file, the range its
  // keys lie in, and the number of savepoints open when it was written (a rollback to one of
  // those keeps it). Removed by the destructor when still there.
  struct SortedRun {
    std::string path;
    std::string lower, upper;
    std::size_t savepoints = 0;
  };
  std::vector<SortedRun> sorted_runs;  // GUARDED_BY(mu)
};

// The file name prefix of the sorted runs written beside a database's files; any left by a
// process that stopped before its commit are removed when the database opens.
inline constexpr std::string_view kSortedRunPrefix = "drelm-sorted-run-";

// Sorted runs (sorted_run.cpp), under the state's mutex. `ingest_sorted_runs` ingests every
// file at once, and on a failure forgets them (nothing was ingested). `unwrite_sorted_runs`
// deletes the keys of ingested runs again, as far as it can, and forgets them.
// `drop_sorted_runs_after` removes the runs written while at least `savepoints` savepoints were
// open; `keep_sorted_runs_below` counts at most `savepoints` for each run (a savepoint popped).
rocksdb::Status ingest_sorted_runs(TxState& state);
void unwrite_sorted_runs(TxState& state);
void drop_sorted_runs_after(TxState& state, std::size_t savepoints);
void keep_sorted_runs_below(TxState& state, std::size_t savepoints);
// Removes the files of sorted runs left in a database folder.
void remove_sorted_run_files(const std::string& db_path);

// RocksDB's slices must never point at null, even when empty.
inline rocksdb::Slice to_slice(ByteSlice bytes) {
  return bytes.data() != nullptr ? rocksdb::Slice(bytes.data(), bytes.size())
                                 : rocksdb::Slice("", 0);
}

inline ByteSlice to_bytes(const rocksdb::Slice& slice) { return {slice.data(), slice.size()}; }

// Copies code, subcode and severity as numbers; the text only for codes other than kOk and
// kNotFound.
void fill_status(const rocksdb::Status& from, RocksDbStatus& to);

// For our own broken contracts (an operation before `start`, no transaction from RocksDB).
[[noreturn]] void bridge_fault(const char* what);

}  // namespace drelm::bridge
