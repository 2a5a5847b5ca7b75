// Sorted runs: a transaction's rows of a new relation written as a sorted table file beside the
// database and ingested at its commit, ahead of its write batch (contract in bridge.hpp).
//
// Why this is sound: the run's range belongs to a relation id that no committed catalogue entry
// names, so until the batch (which holds that entry) commits, nothing reads the ingested keys;
// a reader's snapshot taken before the ingestion does not see them at all. A failed commit
// deletes them again; a process that stops between the two leaves keys under an id above the
// last one committed, which the engine removes when it opens the database.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include "bridge/internal.hpp"

namespace drelm::bridge {

namespace {

std::string new_run_path(const std::string& db_path) {
  static std::atomic<unsigned long long> serial{0};
  return db_path + "/" + std::string(kSortedRunPrefix) + std::to_string(::getpid()) + "-" +
         std::to_string(serial.fetch_add(1)) + ".sst";
}

void remove_file(const std::string& path) { std::remove(path.c_str()); }

bool within(ByteSlice key, ByteSlice lower, ByteSlice upper) {
  return to_slice(key).compare(to_slice(lower)) >= 0 && to_slice(key).compare(to_slice(upper)) < 0;
}

}  // namespace

void TxBridge::put_sorted_run(ByteSlice lower, ByteSlice upper, const KvSource& next,
                              RocksDbStatus& status) {
  std::lock_guard lock(state_->mu);
  if (state_->reader) bridge_fault("write in a read-only transaction");
  if (!state_->txn) bridge_fault("transaction used before start");
  // The store's own table format, compressed as its upper levels are: the file keeps the form
  // it is written in wherever it is placed.
  rocksdb::Options options = state_->db->GetOptions();
  options.bottommost_compression = options.compression;
  // Readers take the block size, index form and filter form from the file itself, so the run
  // may choose its own:
  // - blocks of at least 64 KiB: each block is compressed from a fresh compression state, whose
  //   set-up costs about as much as compressing a small block, and each adds an index entry;
  // - no filter: a run's rows are those of a new index, read by range or by keys it holds, where
  //   a filter saves nothing, and hashing every key into one took a tenth of a full-text build.
  //   A compaction that rewrites the rows gives them the store's filter again;
  // - blocks checked by XXH3, which the file's footer names: the library's CRC32C here is its
  //   portable form, byte by byte.
  if (const auto* table = options.table_factory->GetOptions<rocksdb::BlockBasedTableOptions>()) {
    rocksdb::BlockBasedTableOptions run = *table;
    run.block_size = std::max<std::uint64_t>(run.block_size, std::uint64_t{64} << 10);
    run.filter_policy = nullptr;
    run.checksum = rocksdb::kXXH3;
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(run));
  }
  // A small write buffer: an index build's peak memory holds it beside the build's own rows,
  // and a run is written once, in order. The file writer takes its bound from its own options,
  // not from the database's.
  rocksdb::EnvOptions file_options;
  file_options.writable_file_max_buffer_size = std::size_t{256} << 10;
  // The file's pages handed to the disk as they are written, so that the sync at its end waits
  // for little more than the last of them.
  file_options.bytes_per_sync = std::size_t{512} << 10;
  // The file's pages stay cached: the rows are read soon after they are written.
  rocksdb::SstFileWriter writer(file_options, options, nullptr, false);
  const std::string path = new_run_path(state_->owner->db_path());
  bool opened = false;
  rocksdb::Status s;
  ByteSlice key, value;
  const rocksdb::Status outside =
      rocksdb::Status::InvalidArgument("sorted run key outside its range");
  try {
    while (s.ok() && next(key, value)) {
      if (!opened) {
        // The writer refuses a key not above the one before, so the run lies within its range
        // when its first key is at least `lower` and its last below `upper`.
        if (!within(key, lower, upper)) {
          s = outside;
          break;
        }
        s = writer.Open(path);
        opened = true;
        if (!s.ok()) break;
      }
      s = writer.Put(to_slice(key), to_slice(value));
    }
  } catch (...) {
    // The source failed: the file is abandoned.
    if (opened) remove_file(path);
    throw;
  }
  if (s.ok() && opened) {
    rocksdb::ExternalSstFileInfo written;
    s = writer.Finish(&written);
    if (s.ok() && to_slice(upper).compare(written.largest_key) <= 0) s = outside;
  }
  if (!s.ok()) {
    if (opened) remove_file(path);
  } else if (opened) {
    state_->sorted_runs.push_back({path, Bytes(lower), Bytes(upper), state_->writer_savepoints});
  }
  fill_status(s, status);
}

rocksdb::Status ingest_sorted_runs(TxState& state) {
  std::vector<std::string> paths;
  for (const TxState::SortedRun& run : state.sorted_runs) paths.push_back(run.path);
  rocksdb::IngestExternalFileOptions options;
  options.move_files = true;
  options.write_global_seqno = false;
  const rocksdb::Status s =
      state.db->IngestExternalFile(state.db->DefaultColumnFamily(), paths, options);
  // Moved into the database, or not taken: either way the files here are no longer needed.
  for (const std::string& path : paths) remove_file(path);
  if (!s.ok()) state.sorted_runs.clear();
  return s;
}

void unwrite_sorted_runs(TxState& state) {
  for (const TxState::SortedRun& run : state.sorted_runs) {
    rocksdb::ReadOptions read;
    const rocksdb::Slice upper = to_slice(run.upper);
    read.iterate_upper_bound = &upper;
    std::unique_ptr<rocksdb::Iterator> it(state.db->NewIterator(read));
    rocksdb::WriteBatch batch;
    for (it->Seek(to_slice(run.lower)); it->Valid(); it->Next()) batch.Delete(it->key());
    if (!it->status().ok()) continue;
    // Best effort: what stays lies under an id no catalogue entry names and none reuses. No
    // other transaction writes these keys, so they need no locks.
    rocksdb::TransactionDBWriteOptimizations unlocked;
    unlocked.skip_concurrency_control = true;
    static_cast<void>(state.db->Write(rocksdb::WriteOptions(), unlocked, &batch));
  }
  state.sorted_runs.clear();
}

void drop_sorted_runs_after(TxState& state, std::size_t savepoints) {
  std::erase_if(state.sorted_runs, [&](const TxState::SortedRun& run) {
    if (run.savepoints < savepoints) return false;
    remove_file(run.path);
    return true;
  });
}

void keep_sorted_runs_below(TxState& state, std::size_t savepoints) {
  for (TxState::SortedRun& run : state.sorted_runs)
    run.savepoints = std::min(run.savepoints, savepoints);
}

void remove_sorted_run_files(const std::string& db_path) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(db_path, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kSortedRunPrefix)) std::filesystem::remove(entry.path(), ec);
  }
}

}  // namespace drelm::bridge
