// RocksDB transactions over the bridge. The bridge serialises the calls that reach one RocksDB
// transaction, so `par_put` and `par_del` may come from several threads at once.
#include "storage/rocks.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "bridge/bridge.hpp"
#include "drelm/error.hpp"
#include "storage/bytes.hpp"
#include "storage/rows.hpp"
#include "storage/scan_cache.hpp"

namespace drelm {

ErrorReport rocksdb_error(const bridge::RocksDbStatus& s) {
  return report_rocksdb_status(RocksDbStatus{static_cast<std::uint8_t>(s.code),
                                             static_cast<std::uint8_t>(s.subcode),
                                             static_cast<std::uint8_t>(s.severity), s.message});
}

namespace {

std::atomic<std::size_t> sorted_run_least{std::size_t{1} << 20};

void check(const bridge::RocksDbStatus& s) {
  if (!s.ok()) throw rocksdb_error(s);
}

// A bridge iterator over [lower, upper): auto prefix mode, the upper bound set, started, and
// (unless `seek_lower` is false) positioned at `lower`. `fill_cache` false: the blocks it reads
// stay out of the block cache.
std::unique_ptr<bridge::IterBridge> range_iterator(bridge::TxBridge& tx, ByteView lower,
                                                   ByteView upper, bool seek_lower = true,
                                                   bool fill_cache = true) {
  auto it = tx.iterator();
  it->set_auto_prefix_mode(true);
  it->set_upper_bound(upper);
  if (!fill_cache) it->set_fill_cache(false);
  it->start();
  if (seek_lower) it->seek(lower);
  return it;
}

// Whether the iterator stands on a key below `upper`; an invalid iterator with a failed status
// throws that status.
bool on_key_below(const bridge::IterBridge& it, ByteView upper, Bytes& key) {
  if (!it.is_valid()) {
    bridge::RocksDbStatus s;
    it.status(s);
    check(s);
    return false;
  }
  it.copy_current(&key, nullptr);
  return bytes_less(key, upper);
}

// The range walk of the scans: advance (after the first step), stop at the end or at `upper`.
class RocksRange {
 public:
  RocksRange(bridge::TxBridge& tx, ByteView lower, ByteView upper, bool fill_cache = true)
      : upper_(to_bytes(upper)), it_(range_iterator(tx, lower, upper, true, fill_cache)) {}

  // Moves to the next key below `upper` and copies it (and the value when asked); false at the
  // end. A failed status is thrown.
  bool advance(bool with_value) {
    if (started_) {
      it_->next();
    } else {
      started_ = true;
    }
    if (!on_key_below(*it_, upper_, key_)) return false;
    if (with_value) it_->copy_current(nullptr, &value_);
    return true;
  }

  Bytes& key() { return key_; }
  Bytes& value() { return value_; }

 private:
  Bytes upper_;
  std::unique_ptr<bridge::IterBridge> it_;
  bool started_ = false;
  Bytes key_, value_;
};

class RocksKvSequence final : public KvSequence {
 public:
  RocksKvSequence(bridge::TxBridge& tx, ByteView lower, ByteView upper)
      : range_(tx, lower, upper) {}
  std::optional<KvPair> next() override {
    if (done_) return std::nullopt;
    try {
      if (!range_.advance(true)) {
        done_ = true;
        return std::nullopt;
      }
      return KvPair(range_.key(), range_.value());
    } catch (...) {
      done_ = true;
      throw;
    }
  }

 private:
  RocksRange range_;
  bool done_ = false;
};

class RocksTupleSequence final : public EntryTupleSequence {
 public:
  RocksTupleSequence(bridge::TxBridge& tx, ByteView lower, ByteView upper,
                     std::optional<Tee> tee = std::nullopt, bool fill_cache = true)
      : range_(tx, lower, upper, fill_cache), tee_(std::move(tee)) {}

 private:
  std::optional<Entry> next_entry() override {
    if (!range_.advance(true)) {
      if (tee_) tee_->finish();
      return std::nullopt;
    }
    if (tee_) tee_->add(range_.key(), range_.value());
    return Entry{range_.key(), range_.value()};
  }
  RocksRange range_;
  std::optional<Tee> tee_;
};

class RocksSkipScan final : public SkipScanSequence {
 public:
  RocksSkipScan(bridge::TxBridge& tx, ByteView lower, ByteView upper, ValidityTs valid_at)
      : SkipScanSequence(lower, valid_at),
        upper_(to_bytes(upper)),
        it_(range_iterator(tx, lower, upper, false)) {}

 private:
  std::optional<Hit> seek(ByteView c) override {
    it_->seek(c);
    if (!on_key_below(*it_, upper_, key_)) return std::nullopt;
    it_->copy_current(nullptr, &value_);
    return Hit{key_, value_, false};
  }

  Bytes upper_;
  std::unique_ptr<bridge::IterBridge> it_;
  Bytes key_, value_;
};

// One iterator for every range, bounded by the reader's upper end; each range's own upper end is
// checked here, except where a read transaction's iterator stops there by itself.
class RocksRangeReader final : public RangeReader {
 public:
  // With a tee, the reader's bounds are a whole relation's: the tee copies it when the first
  // range read is all of it, read to its end. `stops_at_bound`: the transaction only reads, so
  // its iterator is the database's, which ends at its upper bound (a writer's iterator merges in
  // the write batch, whose entries can pass it).
  RocksRangeReader(bridge::TxBridge& tx, ByteView upper, bool stops_at_bound,
                   std::optional<Tee> tee = std::nullopt)
      : it_(range_iterator(tx, ByteView{}, upper, false)),
        tee_(std::move(tee)),
        bound_(to_bytes(upper)),
        stops_at_bound_(stops_at_bound) {}

  void seek(ByteView lower, ByteView upper) override {
    if (tee_) tee_->seek(lower, upper);
    check_upper_ = !stops_at_bound_ || !ends_at_bound(upper);
    if (check_upper_) upper_.assign(upper);
    it_->seek(lower);
    started_ = false;
    done_ = false;
  }

  bool next(ByteView& key, ByteView& value) override {
    if (done_) return false;
    const bool advance = started_;
    started_ = true;
    if (!it_->step(advance, key, value, key_, value_)) {
      done_ = true;
      bridge::RocksDbStatus s;
      it_->status(s);
      check(s);
      if (tee_) tee_->finish();
      return false;
    }
    if (check_upper_ && !bytes_less(key, upper_)) {
      done_ = true;
      if (tee_) tee_->finish();
      return false;
    }
    if (tee_) tee_->add(key, value);
    return true;
  }

 private:
  // Whether the iterator's bound ends a range with this upper end as well: the range reaches it,
  // or ends its relation with the upper-bound tag while the bound is the next id (no stored key
  // lies between the two).
  bool ends_at_bound(ByteView upper) const {
    if (!bytes_less(upper, bound_)) return true;
    if (upper.size() != 9) return false;
    const ByteView id_bytes = upper.substr(0, 8);
    const std::optional<std::uint64_t> id = relation_of_range(id_bytes, bound_);
    return id && is_whole_relation(*id, id_bytes, upper) &&
           is_whole_relation(*id, id_bytes, bound_);
  }

  std::unique_ptr<bridge::IterBridge> it_;
  std::optional<Tee> tee_;
  const Bytes bound_;  // the iterator's upper bound
  const bool stops_at_bound_;
  bool check_upper_ = true;
  Bytes upper_;  // the range's, when below the bound
  Bytes key_, value_;
  bool started_ = false;
  bool done_ = true;
};

class RocksStorageTx final : public StorageTx {
 public:
  // A reader's `at` tells what its snapshot holds; a writer's is not clean.
  // A writer opened without its snapshot is `blind` until its check_writes.
  RocksStorageTx(std::unique_ptr<bridge::TxBridge> tx, bool write, std::shared_ptr<ScanCache> cache,
                 const ScanCache::Snapshot& at, bool blind = false)
      : tx_(std::move(tx)), write_(write), blind_(blind), cache_(std::move(cache)), at_(at) {}

  // The snapshot a writer checks its keys against from now on.
  void check_writes() override {
    if (!blind_) return;
    blind_ = false;
    tx_->set_snapshot(true);
  }

  // Notes a write after it was made, listed when it succeeded (what failed is not written),
  // and raises its failure.
  void written(ByteView key, std::optional<ByteView> value, const bridge::RocksDbStatus& s) {
    if (s.ok()) {
      written_.note_change(key, value);
    } else {
      written_.note(key);
    }
    check(s);
  }

  std::optional<Bytes> get(ByteView key, bool for_update) override {
    bridge::RocksDbStatus s;
    auto slice = tx_->get(key, for_update, s);
    if (s.not_found()) return std::nullopt;
    check(s);
    return to_bytes(slice->as_bytes());
  }

  void put(ByteView key, ByteView value) override {
    require_writer();
    bridge::RocksDbStatus s;
    tx_->put(key, value, s);
    written(key, value, s);
  }
  void put_new(ByteView key, ByteView value) override {
    require_writer();
    bridge::RocksDbStatus s;
    tx_->put_untracked(key, value, s);
    written(key, value, s);
  }
  void put_new_unread(ByteView key, ByteView value) override {
    require_writer();
    bridge::RocksDbStatus s;
    tx_->put_unindexed(key, value, s);
    written(key, value, s);
  }
  void reserve_writes(std::size_t count, std::size_t bytes) override {
    if (write_) tx_->reserve_puts(count, bytes);
  }
  // The puts go through the batch's own call, which grows it as it needs: no room is made.
  void put_new_unread_all(std::size_t, std::size_t, const KvSource& next) override {
    require_writer();
    bridge::RocksDbStatus s;
    tx_->put_unindexed_all(
        [&](ByteView& key, ByteView& value) {
          if (!next(key, value)) return false;
          written_.note(key);
          return true;
        },
        s);
    check(s);
  }
  // A large run goes to a sorted table file: neither the write batch nor the memtable then
  // holds it. A small one costs less in the batch than a file does.
  void put_new_range_all(ByteView lower, ByteView upper, std::size_t count, std::size_t bytes,
                         const KvSource& next) override {
    if (bytes < sorted_run_bytes()) {
      put_new_unread_all(count, bytes, next);
      return;
    }
    require_writer();
    bridge::RocksDbStatus s;
    tx_->put_sorted_run(lower, upper, next, s);
    written_.note(lower);
    check(s);
  }
  bool range_run_leaves_memory(std::size_t bytes) const override {
    return bytes >= sorted_run_bytes();
  }
  // The database's own folder, where its sorted table files are written too.
  std::filesystem::path scratch_folder() const override { return tx_->db_path(); }
  bool supports_par_put() const override { return true; }
  void par_put(ByteView key, ByteView value) override {
    require_writer();
    {
      std::lock_guard lock(par_mutex_);
      written_.note(key);
    }
    bridge::RocksDbStatus s;
    tx_->put(key, value, s);
    check(s);
  }

  void del(ByteView key) override {
    require_writer();
    bridge::RocksDbStatus s;
    tx_->del(key, s);
    written(key, std::nullopt, s);
  }
  void par_del(ByteView key) override {
    require_writer();
    {
      std::lock_guard lock(par_mutex_);
      written_.note(key);
    }
    bridge::RocksDbStatus s;
    tx_->del(key, s);
    check(s);
  }

  void del_range_from_persisted(ByteView lower, ByteView upper) override {
    require_writer();
    auto it = range_iterator(*tx_, lower, upper);
    for (Bytes key; on_key_below(*it, upper, key); it->next()) del(key);
  }

  bool exists(ByteView key, bool for_update) override {
    bridge::RocksDbStatus s;
    tx_->exists(key, for_update, s);
    if (s.not_found()) return false;
    check(s);
    return true;
  }

  void commit() override {
    // A reader holds no writes, and RocksDB's commit would still take its write path.
    if (!write_) return;
    bridge::RocksDbStatus s;
    if (written_.empty()) {
      tx_->commit(s);
    } else {
      // Readers whose snapshots fall within the commit are not clean.
      cache_->begin_commit();
      tx_->commit(s);
      cache_->end_commit(written_, s.ok());
    }
    check(s);
  }

  // The listed writes follow the savepoints: those rolled back are taken off the list.
  void set_savepoint() override {
    tx_->set_savepoint();
    written_.mark();
  }
  void rollback_to_savepoint() override {
    bridge::RocksDbStatus s;
    tx_->rollback_to_savepoint(s);
    if (s.ok()) {
      written_.rollback_to_mark();
    } else {
      written_.drop_changes();
    }
    check(s);
  }
  void pop_savepoint() override {
    bridge::RocksDbStatus s;
    tx_->pop_savepoint(s);
    if (s.ok()) {
      written_.pop_mark();
    } else {
      written_.drop_changes();
    }
    check(s);
  }

  std::unique_ptr<TupleSequence> range_scan_tuple(ByteView lower, ByteView upper) override {
    return scan_tuples(lower, upper, true);
  }
  // The block cache would otherwise hold up to its capacity of blocks read once.
  std::unique_ptr<TupleSequence> range_scan_tuple_once(ByteView lower, ByteView upper) override {
    return scan_tuples(lower, upper, false);
  }
  std::unique_ptr<TupleSequence> range_skip_scan_tuple(ByteView lower, ByteView upper,
                                                       ValidityTs valid_at) override {
    return std::make_unique<RocksSkipScan>(*tx_, lower, upper, valid_at);
  }
  std::unique_ptr<KvSequence> range_scan(ByteView lower, ByteView upper) override {
    return std::make_unique<RocksKvSequence>(*tx_, lower, upper);
  }

  std::unique_ptr<RangeReader> range_reader(ByteView lower, ByteView upper) override {
    CopyChoice choice = choose_copy(*cache_, at_, lower, upper);
    if (choice.copy) return std::make_unique<CopyRangeReader>(std::move(choice.copy));
    return std::make_unique<RocksRangeReader>(*tx_, upper, !write_, std::move(choice.tee));
  }

  std::uint64_t range_count(ByteView lower, ByteView upper) override {
    auto it = range_iterator(*tx_, lower, upper);
    std::uint64_t n = 0;
    for (Bytes key; on_key_below(*it, upper, key); it->next()) ++n;
    return n;
  }

  std::unique_ptr<KvSequence> total_scan() override {
    return range_scan(ByteView{}, ByteView("\xff", 1));
  }

 private:
  // A copy in the scan cache when one serves, else a walk of the store; `fill_cache` false
  // keeps the blocks the walk reads out of the block cache.
  std::unique_ptr<TupleSequence> scan_tuples(ByteView lower, ByteView upper, bool fill_cache) {
    CopyChoice choice = choose_copy(*cache_, at_, lower, upper);
    if (choice.copy)
      return std::make_unique<CopyTupleSequence>(std::move(choice.copy), lower, upper);
    return std::make_unique<RocksTupleSequence>(*tx_, lower, upper, std::move(choice.tee),
                                                fill_cache);
  }
  // A transaction opened for reading refuses writes, like the in-memory engine's reader.
  void require_writer() const {
    if (!write_) throw adhoc_error("write in read transaction");
  }

  std::unique_ptr<bridge::TxBridge> tx_;
  bool write_;
  bool blind_;
  std::shared_ptr<ScanCache> cache_;
  ScanCache::Snapshot at_;
  WrittenRelations written_;
  std::mutex par_mutex_;  // `written_` under par_put and par_del
};

}  // namespace

std::size_t sorted_run_bytes() { return sorted_run_least.load(std::memory_order_relaxed); }
void set_sorted_run_bytes(std::size_t bytes) {
  sorted_run_least.store(bytes, std::memory_order_relaxed);
}

RocksStorageEngine::RocksStorageEngine(std::shared_ptr<bridge::RocksDbBridge> db)
    : db_(std::move(db)), cache_(std::make_shared<ScanCache>()) {}

std::unique_ptr<StorageTx> RocksStorageEngine::transact(bool write) {
  // A reader sees one committed state throughout, so never half of a writer's commit; it needs
  // no RocksDB transaction for that, only a snapshot. A writer keeps reading what is committed at
  // each read: writers of one relation run at once, and each reads the rows it replaces after
  // the other's commit, under its key locks.
  // Whole relations a reader reads may come from copies kept in memory, when its snapshot
  // holds the same commits to them (scan_cache.hpp).
  if (!write) {
    std::unique_ptr<bridge::TxBridge> reader;
    const ScanCache::Snapshot at = cache_->snapshot([&] { reader = db_->reader(); });
    return std::make_unique<RocksStorageTx>(std::move(reader), false, cache_, at);
  }
  auto tx = db_->transact();
  tx->set_snapshot(true);
  tx->start();
  return std::make_unique<RocksStorageTx>(std::move(tx), true, cache_, ScanCache::Snapshot{});
}

std::unique_ptr<StorageTx> RocksStorageEngine::transact_blind_write() {
  auto tx = db_->transact();
  tx->start();
  return std::make_unique<RocksStorageTx>(std::move(tx), true, cache_, ScanCache::Snapshot{}, true);
}

void RocksStorageEngine::range_compact(ByteView lower, ByteView upper) {
  bridge::RocksDbStatus s;
  db_->compact_range(lower, upper, s);
  if (!s.ok()) throw report_from_std_error(rocksdb_error(s).message());
}

}  // namespace drelm
