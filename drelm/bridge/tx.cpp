// One pessimistic transaction; every call that reaches it holds the state's mutex.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <rocksdb/perf_level.h>
#include <rocksdb/utilities/write_batch_with_index.h>
#include <rocksdb/write_batch.h>

#include "bridge/internal.hpp"

namespace drelm::bridge {

PinnableSlice::PinnableSlice() : impl_(std::make_unique<Impl>()) {}
PinnableSlice::~PinnableSlice() = default;

ByteSlice PinnableSlice::as_bytes() const { return to_bytes(impl_->slice); }

TxBridge::TxBridge(std::shared_ptr<RocksDbBridge> db) : state_(std::make_shared<TxState>()) {
  state_->db = db->impl().db.get();
  state_->owner = std::move(db);
  state_->read_options.ignore_range_deletions = true;
}

TxBridge::TxBridge(std::shared_ptr<RocksDbBridge> db, ReaderTag) : TxBridge(std::move(db)) {
  state_->own_snapshot = state_->db->GetSnapshot();
  if (state_->own_snapshot == nullptr) bridge_fault("RocksDB returned no snapshot");
  state_->read_options.snapshot = state_->own_snapshot;
  state_->reader = true;
}

const std::string& TxBridge::db_path() const { return state_->owner->db_path(); }

TxBridge::~TxBridge() = default;

TxState::~TxState() {
  if (own_snapshot != nullptr) db->ReleaseSnapshot(own_snapshot);
  drop_sorted_runs_after(*this, 0);
}

namespace {

rocksdb::Transaction& started(TxState& state) {
  if (!state.txn) bridge_fault("transaction used before start");
  return *state.txn;
}

// Whether this is a reader without a RocksDB transaction.
bool own_reader(const TxState& state) { return state.own_snapshot != nullptr; }

// A reader's rollback or pop: it forgets its newest savepoint, or fails as RocksDB does
// without one.
rocksdb::Status drop_reader_savepoint(TxState& state) {
  if (state.reader_savepoints == 0) return rocksdb::Status::NotFound("no savepoint");
  --state.reader_savepoints;
  return rocksdb::Status::OK();
}

}  // namespace

void TxBridge::set_snapshot(bool on) {
  std::lock_guard lock(state_->mu);
  if (own_reader(*state_)) bridge_fault("snapshot change on a reader");
  if (!state_->txn) {
    state_->txn_options.set_snapshot = on;
  } else if (on) {
    state_->txn->SetSnapshot();
  }
}

void TxBridge::start() {
  std::lock_guard lock(state_->mu);
  if (own_reader(*state_)) bridge_fault("start on a reader");
  std::unique_ptr<rocksdb::Transaction> txn(
      state_->db->BeginTransaction(state_->write_options, state_->txn_options));
  if (!txn) bridge_fault("RocksDB returned no transaction");
  drop_sorted_runs_after(*state_, 0);
  state_->txn = std::move(txn);
  state_->writer_savepoints = 0;
}

void TxBridge::read_at_snapshot() {
  std::lock_guard lock(state_->mu);
  if (own_reader(*state_)) return;
  state_->read_options.snapshot = started(*state_).GetSnapshot();
}

void TxBridge::read_only() {
  std::lock_guard lock(state_->mu);
  if (state_->read_options.snapshot == nullptr)
    bridge_fault("read-only transaction without snapshot");
  state_->reader = true;
}

std::unique_ptr<PinnableSlice> TxBridge::get(ByteSlice key, bool for_update,
                                             RocksDbStatus& status) {
  auto out = std::make_unique<PinnableSlice>();
  std::lock_guard lock(state_->mu);
  if (own_reader(*state_)) {
    // No writes of its own and no locks to take: the database at the snapshot.
    fill_status(state_->db->Get(state_->read_options, state_->db->DefaultColumnFamily(),
                                to_slice(key), &out->impl().slice),
                status);
    return out;
  }
  rocksdb::Transaction& txn = started(*state_);
  rocksdb::Status s =
      for_update ? txn.GetForUpdate(state_->read_options, state_->db->DefaultColumnFamily(),
                                    to_slice(key), &out->impl().slice, true, true)
                 : txn.Get(state_->read_options, state_->db->DefaultColumnFamily(), to_slice(key),
                           &out->impl().slice);
  fill_status(s, status);
  return out;
}

void TxBridge::exists(ByteSlice key, bool for_update, RocksDbStatus& status) {
  get(key, for_update, status);
}

void TxBridge::put(ByteSlice key, ByteSlice value, RocksDbStatus& status) {
  std::lock_guard lock(state_->mu);
  if (state_->reader) bridge_fault("write in a read-only transaction");
  fill_status(started(*state_).Put(to_slice(key), to_slice(value)), status);
}

void TxBridge::put_untracked(ByteSlice key, ByteSlice value, RocksDbStatus& status) {
  std::lock_guard lock(state_->mu);
  if (state_->reader) bridge_fault("write in a read-only transaction");
  // Straight into the transaction's indexed batch: its reads and savepoints see the write as any
  // other, and the commit writes it, but no key lock is taken or tracked (RocksDB's own untracked
  // put still locks every key).
  fill_status(started(*state_).GetWriteBatch()->Put(to_slice(key), to_slice(value)), status);
}

void TxBridge::put_unindexed(ByteSlice key, ByteSlice value, RocksDbStatus& status) {
  std::lock_guard lock(state_->mu);
  if (state_->reader) bridge_fault("write in a read-only transaction");
  fill_status(
      started(*state_).GetWriteBatch()->GetWriteBatch()->Put(to_slice(key), to_slice(value)),
      status);
}

namespace {

// A write batch begins with a sequence number (8 bytes) and a count of records (4); a put adds
// its key and value, a tag and two lengths of at most five bytes each.
constexpr std::size_t kBatchHeader = 12;
constexpr std::size_t kPutOverhead = 11;

// Whether `batch` may be replaced by a copy: a savepoint of the batch lives in the batch object
// and would be lost with it, as would protection information.
bool replaceable(const TxState& state, const rocksdb::WriteBatch& batch) {
  return state.writer_savepoints == 0 && batch.GetProtectionBytesPerKey() == 0 &&
         batch.Data().size() >= kBatchHeader;
}

// Asks the kernel to back the whole 2 MiB pages within a large buffer not yet written with huge
// pages, so that filling it takes a few page faults in place of one per 4 KiB.
void ask_huge_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (size < 2 * kHuge) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (start + size) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// A copy of the batch's bytes with room for `count` more puts of `bytes`, or none when the
// sizes do not fit.
std::optional<std::string> larger_copy(const std::string& rep, std::size_t count,
                                       std::size_t bytes) {
  if (count > (SIZE_MAX - bytes) / kPutOverhead) return std::nullopt;
  const std::size_t more = bytes + count * kPutOverhead;
  if (more > SIZE_MAX - rep.size()) return std::nullopt;
  std::string larger;
  larger.reserve(rep.size() + more);
  ask_huge_pages(larger.data(), larger.capacity());
  larger.append(rep);
  return larger;
}

// Below this many records, or past this many records or bytes, a batch is committed as written:
// its order saves too little time, or its copy costs more memory than its order saves.
constexpr std::uint32_t kSortedRecordsMin = 16;
constexpr std::uint32_t kSortedRecordsMax = 4096;
constexpr std::size_t kSortedBytesMax = std::size_t{1} << 20;

// The records of a batch of puts and deletions of the default column family, in the order
// written; `plain` false once any other record is met.
struct BatchRecords final : rocksdb::WriteBatch::Handler {
  struct Record {
    rocksdb::Slice key, value;
    bool put;
  };
  std::vector<Record> records;
  bool plain = true;

  rocksdb::Status PutCF(std::uint32_t cf, const rocksdb::Slice& key,
                        const rocksdb::Slice& value) override {
    return add(cf, key, value, true);
  }
  rocksdb::Status DeleteCF(std::uint32_t cf, const rocksdb::Slice& key) override {
    return add(cf, key, {}, false);
  }
  // The marker a pessimistic transaction's batch begins with writes nothing.
  rocksdb::Status MarkNoop(bool) override { return rocksdb::Status::OK(); }
  void LogData(const rocksdb::Slice&) override { plain = false; }
  bool Continue() override { return plain; }

 private:
  rocksdb::Status add(std::uint32_t cf, const rocksdb::Slice& key, const rocksdb::Slice& value,
                      bool put) {
    if (cf != 0) {
      plain = false;
    } else {
      records.push_back({key, value, put});
    }
    return rocksdb::Status::OK();
  }
};

// A batch of the same effect as `batch` whose records are in key order, one a key (its last
// write), or none where `batch` holds other records than puts and deletions or is large. The
// memtable inserts the records of one commit one after the other, each from where the one
// before it went in: keys in order find their places in fewer comparisons.
std::optional<rocksdb::WriteBatch> in_key_order(const rocksdb::WriteBatch& batch) {
  const std::uint32_t count = batch.Count();
  if (count < kSortedRecordsMin || count > kSortedRecordsMax ||
      batch.GetDataSize() > kSortedBytesMax)
    return std::nullopt;
  BatchRecords r;
  r.records.reserve(count);
  // The handler's defaults refuse what it does not take (range deletions, merges, ...).
  if (!batch.Iterate(&r).ok() || !r.plain || r.records.size() != count) return std::nullopt;
  std::vector<const BatchRecords::Record*> order;
  order.reserve(count);
  for (const auto& rec : r.records) order.push_back(&rec);
  // Equal keys stay in the order written, so the last of each run is the write that holds.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->key.compare(b->key) < 0; });
  rocksdb::WriteBatch out(batch.GetDataSize());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
    const rocksdb::Status s =
        order[i]->put ? out.Put(order[i]->key, order[i]->value) : out.Delete(order[i]->key);
    if (!s.ok()) return std::nullopt;
  }
  return out;
}

// Commits the transaction, its batch written in key order where that can be done
// (in_key_order). The index of the transaction's writes does not match a batch so replaced: a
// commit that fails before it empties the transaction gets the batch as written back.
rocksdb::Status commit_in_key_order(TxState& state, rocksdb::Transaction& txn) {
  rocksdb::WriteBatch& batch = *txn.GetWriteBatch()->GetWriteBatch();
  std::optional<rocksdb::WriteBatch> sorted;
  if (replaceable(state, batch)) sorted = in_key_order(batch);
  if (!sorted) return txn.Commit();
  std::swap(batch, *sorted);
  const rocksdb::Status s = txn.Commit();
  if (!s.ok() && batch.Count() != 0) std::swap(batch, *sorted);
  return s;
}

}  // namespace

void TxBridge::reserve_puts(std::size_t count, std::size_t bytes) {
  std::lock_guard lock(state_->mu);
  if (state_->reader) return;
  rocksdb::WriteBatch& batch = *started(*state_).GetWriteBatch()->GetWriteBatch();
  if (!replaceable(*state_, batch)) return;
  const std::string& rep = batch.Data();
  if (rep.capacity() - rep.size() >= bytes + count * kPutOverhead) return;
  std::optional<std::string> larger = larger_copy(rep, count, bytes);
  // The same bytes at the same offsets, which the index of the transaction's writes refers to.
  if (larger) batch = rocksdb::WriteBatch(std::move(*larger));
}

void TxBridge::put_unindexed_all(const KvSource& next, RocksDbStatus& status) {
  std::lock_guard lock(state_->mu);
  if (state_->reader) bridge_fault("write in a read-only transaction");
  // Each put through the batch's own call: encoding the runs straight into a copy of the batch
  // that then replaced it left a batch that the commit found malformed, now and then, when
  // other transactions committed beside it.
  rocksdb::WriteBatch& batch = *started(*state_).GetWriteBatch()->GetWriteBatch();
  ByteSlice key, value;
  rocksdb::Status s;
  while (s.ok() && next(key, value)) s = batch.Put(to_slice(key), to_slice(value));
  fill_status(s, status);
}

void TxBridge::del(ByteSlice key, RocksDbStatus& status) {
  std::lock_guard lock(state_->mu);
  if (state_->reader) bridge_fault("write in a read-only transaction");
  fill_status(started(*state_).Delete(to_slice(key)), status);
}

void TxBridge::commit(RocksDbStatus& status) {
  std::lock_guard lock(state_->mu);
  if (own_reader(*state_)) {
    fill_status(rocksdb::Status::OK(), status);
    return;
  }
  // Nothing reads RocksDB's per-thread operation counters, which otherwise count each key
  // comparison of the commit's memtable inserts.
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
  rocksdb::Transaction& txn = started(*state_);
  if (state_->sorted_runs.empty()) {
    fill_status(commit_in_key_order(*state_, txn), status);
    return;
  }
  rocksdb::Status s = ingest_sorted_runs(*state_);
  if (s.ok()) {
    s = commit_in_key_order(*state_, txn);
    if (s.ok()) {
      state_->sorted_runs.clear();
    } else {
      unwrite_sorted_runs(*state_);
    }
  }
  fill_status(s, status);
}

void TxBridge::set_savepoint() {
  std::lock_guard lock(state_->mu);
  if (own_reader(*state_)) {
    ++state_->reader_savepoints;
    return;
  }
  started(*state_).SetSavePoint();
  ++state_->writer_savepoints;
}

void TxBridge::rollback_to_savepoint(RocksDbStatus& status) {
  std::lock_guard lock(state_->mu);
  if (own_reader(*state_)) {
    fill_status(drop_reader_savepoint(*state_), status);
    return;
  }
  const rocksdb::Status s = started(*state_).RollbackToSavePoint();
  if (s.ok()) {
    drop_sorted_runs_after(*state_, state_->writer_savepoints);
    --state_->writer_savepoints;
  }
  fill_status(s, status);
}

void TxBridge::pop_savepoint(RocksDbStatus& status) {
  std::lock_guard lock(state_->mu);
  if (own_reader(*state_)) {
    fill_status(drop_reader_savepoint(*state_), status);
    return;
  }
  const rocksdb::Status s = started(*state_).PopSavePoint();
  if (s.ok()) {
    --state_->writer_savepoints;
    keep_sorted_runs_below(*state_, state_->writer_savepoints);
  }
  fill_status(s, status);
}

std::unique_ptr<IterBridge> TxBridge::iterator() { return std::make_unique<IterBridge>(state_); }

}  // namespace drelm::bridge
