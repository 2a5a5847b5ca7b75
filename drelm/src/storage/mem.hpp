// The in-memory engine: one ordered map of byte strings behind a sharded read-write lock.
//
// A reader holds a read lock on its thread's shard for its whole life and reads the map; a
// writer holds every shard's lock and keeps its writes in a delta (a value or a tombstone per
// key) that reaches the map only at `commit`. So any number of readers run at once, a writer
// excludes everyone else, and a reader sees the map unchanged from start to end. A writer that
// waits goes before readers that arrive after it (sharded_lock.hpp), so a stream of readers
// never holds commits off for longer than the reads already running. A reader reads
// a whole relation that an earlier reader read, unchanged since, from a copy (scan_cache.hpp).
#pragma once

#include <memory>

#include "storage/mod.hpp"

namespace drelm {

class ScanCache;

class MemStorageEngine : public StorageEngine {
 public:
  struct Store;

  // A new, empty store. Copies of the engine share it; it lives as long as the last copy or
  // transaction.
  MemStorageEngine();

  // Never fails. Opening a second transaction on a thread that holds a writer deadlocks.
  std::unique_ptr<StorageTx> transact(bool write) override;
  // Does nothing.
  void range_compact(ByteView lower, ByteView upper) override;

  // The copies of whole relations kept for readers (scan_cache.hpp).
  const ScanCache& scan_cache() const;

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace drelm
