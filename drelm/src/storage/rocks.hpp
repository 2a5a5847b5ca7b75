// The RocksDB engine: a pessimistic transaction database reached only through the bridge, and
// the database folder it lives in:
//   manifest  the storage version, MessagePack (written once when the folder is new)
//   options   optional RocksDB options file, only read
//   data      the RocksDB database
//
// A transaction opened with `write` false refuses writes ("write in read transaction"), as the
// in-memory engine's reader does. Every transaction takes a snapshot when it starts (a blind
// writer, `transact_blind_write`, only at its `check_writes`). A reader reads at that snapshot,
// with no RocksDB transaction under it (its `for_update` reads take no lock). A writer's
// snapshot serves RocksDB's conflict checks only, and its reads see what is committed at the
// moment of each read, with its own writes over it. A failed bridge call is thrown as the
// RocksDB status's error; `get` and `exists` alone take kNotFound as an answer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "storage/mod.hpp"

namespace drelm {
class ErrorReport;
class ScanCache;
namespace bridge {
class RocksDbBridge;
struct RocksDbStatus;
}  // namespace bridge

class RocksStorageEngine : public StorageEngine {
 public:
  explicit RocksStorageEngine(std::shared_ptr<bridge::RocksDbBridge> db);

  std::unique_ptr<StorageTx> transact(bool write) override;
  // A writer without a snapshot until its `check_writes`: RocksDB then compares no written key
  // with the commits since it began.
  std::unique_ptr<StorageTx> transact_blind_write() override;
  // A failure is thrown with the status's message text only, without code or help.
  void range_compact(ByteView lower, ByteView upper) override;

  // The copies of whole relations kept for readers (scan_cache.hpp).
  const ScanCache& scan_cache() const { return *cache_; }

 private:
  std::shared_ptr<bridge::RocksDbBridge> db_;
  std::shared_ptr<ScanCache> cache_;
};

// The storage version that this engine reads and writes.
inline constexpr std::uint64_t CURRENT_STORAGE_VERSION = 3;

// The least bytes of keys and values that a run of `put_new_range_all` takes to go to a sorted
// table file in place of the write batch (1 MiB unless set). Tests set 0 to send every run
// there. For every engine of the process.
std::size_t sorted_run_bytes();
void set_sorted_run_bytes(std::size_t bytes);

// Opens or creates the database folder at `path`.
std::shared_ptr<RocksStorageEngine> new_rocksdb_storage(const std::filesystem::path& path);

// See `salvage_database` (drelm/db.hpp); throws its errors.
struct SalvageReport;
SalvageReport salvage_rocksdb_folder(const std::filesystem::path& damaged,
                                     const std::filesystem::path& into);

// The engine error of a failed bridge call: message "RocksDB error: " and the status's text (or
// its debug form when the text is empty), code "rocksdb::<code>::<subcode>", help "This error is
// usually outside Drelm's control".
[[nodiscard]] ErrorReport rocksdb_error(const bridge::RocksDbStatus& status);

}  // namespace drelm
