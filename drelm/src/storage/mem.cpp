// The in-memory engine's transactions. Invariants:
// - `map` changes only under the writer's lock, in `commit`. A writer's changes, range deletions
//   included, stay in its delta until then, so a transaction dropped uncommitted leaves the map
//   as it was. `commit`, `del_range_from_persisted` and a rollback bump the transaction's epoch,
//   so open scans seek again from their last key instead of following a cursor into an erased
//   entry.
// - The map and a writer's delta are sets of one row type, so that `commit` moves each delta
//   node into the map whole, copying and allocating nothing. A row keeps its key and value side
//   by side in one buffer: a node and at most one allocation per row. Every row in the map is
//   present; in a delta an absent row is a tombstone.
// - A writer's scans merge the delta over the map: a delta entry overrides the map's entry of
//   the same key, a tombstone hides it.
#include "storage/mem.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drelm/error.hpp"
#include "storage/bytes.hpp"
#include "storage/rows.hpp"
#include "storage/savepoints.hpp"
#include "storage/scan_cache.hpp"
#include "storage/sharded_lock.hpp"

namespace drelm {

// One row: its key, then its value, in one buffer of its own. Only the key orders rows, so the
// value and the presence flag change in place (through `mutable`) without moving the row. The
// row holds a pointer and three 32-bit sizes, which keeps a tree node of a row in 64 bytes.
class MemRow {
 public:
  MemRow(ByteView key, std::optional<ByteView> value) : key_size_(checked(key.size())) {
    const std::size_t v = value ? value->size() : 0;
    capacity_ = checked(key.size() + v);
    buf_ = std::make_unique_for_overwrite<char[]>(capacity_);
    if (!key.empty()) std::memcpy(buf_.get(), key.data(), key.size());
    set(value);
  }
  ByteView key() const { return ByteView(buf_.get(), key_size_); }
  ByteView value() const { return ByteView(buf_.get() + key_size_, value_size_); }
  bool present() const { return present_; }
  // Sets the value, or makes the row a tombstone. Copies correctly from a view into this row's
  // own buffer.
  void set(std::optional<ByteView> value) const {
    const std::size_t v = value ? value->size() : 0;
    const std::uint32_t total = checked(key_size_ + v);
    if (total > capacity_) {
      auto larger = std::make_unique_for_overwrite<char[]>(total);
      std::memcpy(larger.get(), buf_.get(), key_size_);
      if (v > 0) std::memcpy(larger.get() + key_size_, value->data(), v);
      buf_ = std::move(larger);
      capacity_ = total;
    } else if (v > 0) {
      std::memmove(buf_.get() + key_size_, value->data(), v);
    }
    value_size_ = static_cast<std::uint32_t>(v);
    present_ = value.has_value();
  }
  // Takes the value of `other`, a row of the same key, by swapping buffers.
  void take_value(MemRow& other) const {
    std::swap(buf_, other.buf_);
    std::swap(capacity_, other.capacity_);
    std::swap(value_size_, other.value_size_);
    present_ = other.present_;
  }

 private:
  static std::uint32_t checked(std::size_t size) {
    if (size > UINT32_MAX) throw adhoc_error("key and value exceed 4 GiB together");
    return static_cast<std::uint32_t>(size);
  }

  mutable std::unique_ptr<char[]> buf_;
  std::uint32_t key_size_;
  mutable std::uint32_t value_size_ = 0;
  mutable std::uint32_t capacity_ = 0;
  mutable bool present_ = false;
};

struct MemRowLess {
  using is_transparent = void;
  bool operator()(const MemRow& a, const MemRow& b) const { return a.key() < b.key(); }
  bool operator()(const MemRow& a, ByteView b) const { return a.key() < b; }
  bool operator()(ByteView a, const MemRow& b) const { return a < b.key(); }
};

using MemMap = std::set<MemRow, MemRowLess>;
using MemDelta = MemMap;

// Absent from the delta; or there, as a tombstone (an empty inner value) or a value.
using DeltaBefore = std::optional<std::optional<Bytes>>;

// Savepoints over a delta, kept as undo records: each savepoint remembers what a key held in
// the delta (nothing, a tombstone or a value) before its first change after the savepoint.
class DeltaSavepoints : public UndoStack<DeltaBefore> {
 public:
  // To be called before `key` of `delta` is changed.
  void note(const MemDelta& delta, ByteView key) {
    Undo* top = this->top();
    if (!top || top->find(key) != top->end()) return;
    DeltaBefore before;
    if (auto it = delta.find(key); it != delta.end()) {
      before.emplace();
      if (it->present()) before->emplace(it->value());
    }
    top->emplace(Bytes(key), std::move(before));
  }

  // Restores every key changed since the newest savepoint and forgets that savepoint.
  void rollback(MemDelta& delta) {
    for (auto& [key, before] : pop()) {
      auto it = delta.find(key);
      if (!before) {
        if (it != delta.end()) delta.erase(it);
      } else if (it != delta.end()) {
        it->set(*before ? std::optional<ByteView>(**before) : std::nullopt);
      } else {
        delta.emplace(key, *before ? std::optional<ByteView>(**before) : std::nullopt);
      }
    }
  }
};

// Heterogeneous hashing of byte strings, for look-ups by view.
struct BytesHash {
  using is_transparent = void;
  std::size_t operator()(ByteView b) const { return std::hash<ByteView>{}(b); }
};

struct MemStorageEngine::Store {
  ShardedLock lock;
  MemMap map;  // GUARDED_BY(lock)
  // Copies of whole relations for readers; commits happen under the writer's lock, which
  // excludes every reader.
  ScanCache copies;
};

namespace {

class MemStorageTx;

// One step of a writer's merge or a reader's walk: borrowed key and value, or a tombstone.
struct MemEntry {
  ByteView key;
  ByteView value;
  bool present;  // false for a tombstone
};

// The cursors of one range scan over the map and, for a writer, the delta.
class MemCursor {
 public:
  MemCursor(MemStorageTx& tx, ByteView lower, std::optional<Bytes> upper);
  // Starts over on [lower, upper), keeping the buffers.
  void restart(ByteView lower, ByteView upper);
  // The next visible entry (tombstones skipped), or none at the end.
  std::optional<MemEntry> next();

 private:
  void reseek();
  bool below_upper(ByteView key) const { return !bounded_ || bytes_less(key, upper_); }

  MemStorageTx& tx_;
  Bytes lower_;
  Bytes upper_;
  bool bounded_ = false;
  Bytes last_;  // the last key handed out, when has_last_
  bool has_last_ = false;
  std::uint64_t epoch_ = 0;
  MemMap::const_iterator m_;
  MemDelta::const_iterator d_;
};

class MemStorageTx final : public StorageTx {
 public:
  MemStorageTx(std::shared_ptr<MemStorageEngine::Store> store, bool write)
      : store_(std::move(store)) {
    if (write) {
      write_.emplace(store_->lock);
    } else {
      read_.emplace(store_->lock);
      at_ = store_->copies.snapshot([] {});
    }
  }

  bool writer() const { return write_.has_value(); }
  const MemMap& map() const { return store_->map; }
  const MemDelta& delta() const { return delta_; }
  std::uint64_t epoch() const { return epoch_; }

  std::optional<Bytes> get(ByteView key, bool) override {
    if (writer()) {
      if (auto d = delta_.find(key); d != delta_.end()) {
        if (!d->present()) return std::nullopt;
        return Bytes(d->value());
      }
    }
    if (auto m = map().find(key); m != map().end()) return Bytes(m->value());
    return std::nullopt;
  }

  void put(ByteView key, ByteView value) override {
    require_writer();
    delta_marks_.note(delta_, key);
    // Keys written in ascending order (a relation filled in key order) go to the end at once.
    if (delta_.empty() || bytes_less(delta_.rbegin()->key(), key)) {
      delta_.emplace_hint(delta_.end(), key, value);
      return;
    }
    // One search: an existing row's value is overwritten in its buffer.
    auto at = delta_.lower_bound(key);
    if (at != delta_.end() && at->key() == key) {
      at->set(value);
      return;
    }
    delta_.emplace_hint(at, key, value);
  }

  bool supports_par_put() const override { return false; }
  void par_put(ByteView, ByteView) override { internal_error("par_put is not supported"); }
  void par_del(ByteView) override { internal_error("par_del is not supported"); }

  void del(ByteView key) override {
    require_writer();
    delta_marks_.note(delta_, key);
    auto at = delta_.lower_bound(key);
    if (at != delta_.end() && at->key() == key) {
      at->set(std::nullopt);
      return;
    }
    delta_.emplace_hint(at, key, std::nullopt);
  }

  // Tombstones every stored key of the range in the delta and drops the delta's own writes
  // there, so that the deletion reaches the map only at `commit` (a dropped transaction keeps
  // every row). Keys come in ascending order: each tombstone goes in at a hint, in constant
  // amortised time.
  void del_range_from_persisted(ByteView lower, ByteView upper) override {
    require_writer();
    if (!bytes_less(lower, upper)) return;
    for (auto d = delta_.lower_bound(lower); d != delta_.end() && bytes_less(d->key(), upper);) {
      delta_marks_.note(delta_, d->key());
      if (map().contains(d->key())) {
        d->set(std::nullopt);
        ++d;
      } else {
        d = delta_.erase(d);
      }
    }
    auto hint = delta_.lower_bound(lower);
    for (auto m = map().lower_bound(lower); m != map().end() && bytes_less(m->key(), upper); ++m) {
      delta_marks_.note(delta_, m->key());
      if (hint != delta_.end() && hint->key() == m->key()) {
        hint->set(std::nullopt);
        ++hint;
      } else {
        hint = std::next(delta_.emplace_hint(hint, m->key(), std::nullopt));
      }
    }
    ++epoch_;
  }

  bool exists(ByteView key, bool) override {
    if (writer()) {
      if (auto d = delta_.find(key); d != delta_.end()) return d->present();
    }
    return map().contains(key);
  }

  void commit() override {
    if (!writer()) return;
    MemDelta delta = std::move(delta_);
    delta_.clear();
    MemMap& m = store_->map;
    WrittenRelations written;
    // A few writes are listed, for the copies of their relations to take them in.
    const bool list = delta.size() <= WrittenRelations::kListedChanges;
    if (!delta.empty()) store_->copies.begin_commit();
    // The delta's keys come in ascending order, so each usually belongs just before `at`, the
    // entry after the last one placed or erased: rows written in one run (a new relation's, or
    // a range deleted) go in or out there without a search.
    auto at = m.end();
    while (!delta.empty()) {
      auto node = delta.extract(delta.begin());
      const ByteView key = node.value().key();
      if (!list) {
        written.note(key);
      } else if (node.value().present()) {
        written.note_change(key, node.value().value());
      } else {
        written.note_change(key, std::nullopt);
      }
      if (!node.value().present()) {
        if (at == m.end() || at->key() != key) at = m.lower_bound(key);
        if (at != m.end() && at->key() == key) at = m.erase(at);
        continue;
      }
      auto placed = m.insert(at, std::move(node));
      // A stored row of the key stays, and takes the written one's buffer, copying nothing.
      if (!node.empty()) placed->take_value(node.value());
      at = std::next(placed);
    }
    if (!written.empty()) store_->copies.end_commit(written);
    delta_marks_ = {};
    ++epoch_;
  }

  // A savepoint marks the delta, which holds every write; a rollback restores it and makes open
  // scans seek again.
  void set_savepoint() override { delta_marks_.set(); }
  void rollback_to_savepoint() override {
    delta_marks_.rollback(delta_);
    ++epoch_;
  }
  void pop_savepoint() override { delta_marks_.release(); }

  std::unique_ptr<TupleSequence> range_scan_tuple(ByteView lower, ByteView upper) override;
  std::unique_ptr<TupleSequence> range_skip_scan_tuple(ByteView lower, ByteView upper,
                                                       ValidityTs valid_at) override;
  std::unique_ptr<KvSequence> range_scan(ByteView lower, ByteView upper) override;
  std::unique_ptr<RangeReader> range_reader(ByteView lower, ByteView upper) override;
  std::uint64_t range_count(ByteView lower, ByteView upper) override;
  std::unique_ptr<KvSequence> total_scan() override;

 private:
  void require_writer() const {
    if (!writer()) throw adhoc_error("write in read transaction");
  }

  std::shared_ptr<MemStorageEngine::Store> store_;  // declared first: outlives the guards
  std::optional<ShardedLock::ReadGuard> read_;
  std::optional<ShardedLock::WriteGuard> write_;
  ScanCache::Snapshot at_;  // a reader's (clean); a writer's is not
  MemDelta delta_;
  DeltaSavepoints delta_marks_;
  std::uint64_t epoch_ = 0;
};

MemCursor::MemCursor(MemStorageTx& tx, ByteView lower, std::optional<Bytes> upper)
    : tx_(tx), lower_(to_bytes(lower)), bounded_(upper.has_value()) {
  if (upper) upper_ = std::move(*upper);
  reseek();
}

void MemCursor::restart(ByteView lower, ByteView upper) {
  lower_.assign(lower);
  upper_.assign(upper);
  bounded_ = true;
  has_last_ = false;
  reseek();
}

void MemCursor::reseek() {
  epoch_ = tx_.epoch();
  if (has_last_) {
    m_ = tx_.map().upper_bound(last_);
    d_ = tx_.delta().upper_bound(last_);
  } else {
    m_ = tx_.map().lower_bound(lower_);
    d_ = tx_.delta().lower_bound(lower_);
  }
}

std::optional<MemEntry> MemCursor::next() {
  if (epoch_ != tx_.epoch()) reseek();
  const bool merge = tx_.writer();
  for (;;) {
    const bool m_ok = m_ != tx_.map().end() && below_upper(m_->key());
    const bool d_ok = merge && d_ != tx_.delta().end() && below_upper(d_->key());
    MemEntry entry{};
    if (m_ok && d_ok && m_->key() == d_->key()) {
      ++m_;  // the delta overrides the map's entry of the same key
      continue;
    }
    if (d_ok && (!m_ok || bytes_less(d_->key(), m_->key()))) {
      entry = {d_->key(), d_->value(), d_->present()};
      ++d_;
    } else if (m_ok) {
      entry = {m_->key(), m_->value(), true};
      ++m_;
    } else {
      return std::nullopt;
    }
    last_.assign(entry.key);
    has_last_ = true;
    if (entry.present) return entry;
  }
}

class MemKvSequence final : public KvSequence {
 public:
  MemKvSequence(MemStorageTx& tx, ByteView lower, std::optional<Bytes> upper)
      : cursor_(tx, lower, std::move(upper)) {}
  std::optional<KvPair> next() override {
    auto e = cursor_.next();
    if (!e) return std::nullopt;
    return KvPair(Bytes(e->key), Bytes(e->value));
  }

 private:
  MemCursor cursor_;
};

class MemTupleSequence final : public EntryTupleSequence {
 public:
  MemTupleSequence(MemStorageTx& tx, ByteView lower, ByteView upper,
                   std::optional<Tee> tee = std::nullopt)
      : cursor_(tx, lower, to_bytes(upper)), tee_(std::move(tee)) {}

 private:
  std::optional<Entry> next_entry() override {
    auto e = cursor_.next();
    if (!e) {
      if (tee_) tee_->finish();
      return std::nullopt;
    }
    if (tee_) tee_->add(e->key, e->value);
    return Entry{e->key, e->value};
  }
  MemCursor cursor_;
  std::optional<Tee> tee_;
};

// A writer's reader merges its delta through a cursor. A reader's map cannot change while it
// lives (its read lock excludes writers), so it walks the map directly and remembers where
// each range began: probes of a join often repeat their keys.
// With a tee (a reader over a whole relation), the first range, when it is all of the relation
// and read to its end, is copied.
class MemRangeReader final : public RangeReader {
 public:
  MemRangeReader(MemStorageTx& tx, ByteView lower, ByteView upper,
                 std::optional<Tee> tee = std::nullopt)
      : tx_(tx), tee_(std::move(tee)) {
    if (tx.writer()) cursor_.emplace(tx, lower, to_bytes(upper));
  }
  void seek(ByteView lower, ByteView upper) override {
    if (cursor_) {
      cursor_->restart(lower, upper);
      return;
    }
    if (tee_) tee_->seek(lower, upper);
    upper_.assign(upper);
    auto known = starts_.find(lower);
    if (known != starts_.end()) {
      at_ = known->second;
      return;
    }
    at_ = tx_.map().lower_bound(lower);
    if (starts_.size() >= kMaxStarts) starts_.clear();
    starts_.emplace(Bytes(lower), at_);
  }
  bool next(ByteView& key, ByteView& value) override {
    if (cursor_) {
      auto e = cursor_->next();
      if (!e) return false;
      key = e->key;
      value = e->value;
      return true;
    }
    if (at_ == tx_.map().end() || !bytes_less(at_->key(), upper_)) {
      if (tee_) tee_->finish();
      return false;
    }
    key = at_->key();
    value = at_->value();
    if (tee_) tee_->add(key, value);
    ++at_;
    return true;
  }

 private:
  static constexpr std::size_t kMaxStarts = 1 << 16;

  MemStorageTx& tx_;
  std::optional<Tee> tee_;
  std::optional<MemCursor> cursor_;  // writers
  // Readers: the next entry, the range's end, and where ranges began.
  MemMap::const_iterator at_ = tx_.map().end();
  Bytes upper_;
  std::unordered_map<Bytes, MemMap::const_iterator, BytesHash, std::equal_to<>> starts_;
};

class MemSkipScan final : public SkipScanSequence {
 public:
  MemSkipScan(MemStorageTx& tx, ByteView lower, ByteView upper, ValidityTs valid_at)
      : SkipScanSequence(lower, valid_at), tx_(tx), upper_(to_bytes(upper)) {}

 private:
  std::optional<Hit> seek(ByteView c) override {
    auto m = tx_.map().lower_bound(c);
    const bool m_ok = m != tx_.map().end() && bytes_less(m->key(), upper_);
    if (tx_.writer()) {
      auto d = tx_.delta().lower_bound(c);
      const bool d_ok = d != tx_.delta().end() && bytes_less(d->key(), upper_);
      // The smaller key wins; the delta's entry on equal keys.
      if (d_ok && (!m_ok || !bytes_less(m->key(), d->key()))) {
        if (!d->present()) return Hit{d->key(), {}, true};
        return Hit{d->key(), d->value(), false};
      }
    }
    if (!m_ok) return std::nullopt;
    return Hit{m->key(), m->value(), false};
  }

  MemStorageTx& tx_;
  Bytes upper_;
};

std::unique_ptr<TupleSequence> MemStorageTx::range_scan_tuple(ByteView lower, ByteView upper) {
  CopyChoice choice = choose_copy(store_->copies, at_, lower, upper);
  if (choice.copy) return std::make_unique<CopyTupleSequence>(std::move(choice.copy), lower, upper);
  return std::make_unique<MemTupleSequence>(*this, lower, upper, std::move(choice.tee));
}

std::unique_ptr<TupleSequence> MemStorageTx::range_skip_scan_tuple(ByteView lower, ByteView upper,
                                                                   ValidityTs valid_at) {
  return std::make_unique<MemSkipScan>(*this, lower, upper, valid_at);
}

std::unique_ptr<KvSequence> MemStorageTx::range_scan(ByteView lower, ByteView upper) {
  return std::make_unique<MemKvSequence>(*this, lower, to_bytes(upper));
}

std::unique_ptr<RangeReader> MemStorageTx::range_reader(ByteView lower, ByteView upper) {
  CopyChoice choice = choose_copy(store_->copies, at_, lower, upper);
  if (choice.copy) return std::make_unique<CopyRangeReader>(std::move(choice.copy));
  return std::make_unique<MemRangeReader>(*this, lower, upper, std::move(choice.tee));
}

std::unique_ptr<KvSequence> MemStorageTx::total_scan() {
  // A named empty bound: g++ 12 under the sanitizers wrongly warns that the temporary's string
  // may be used uninitialised.
  std::optional<Bytes> unbounded;
  return std::make_unique<MemKvSequence>(*this, ByteView{}, std::move(unbounded));
}

std::uint64_t MemStorageTx::range_count(ByteView lower, ByteView upper) {
  std::uint64_t n = 0;
  if (!writer()) {  // walk the map without copying
    for (auto it = map().lower_bound(lower); it != map().end() && bytes_less(it->key(), upper);
         ++it) {
      ++n;
    }
    return n;
  }
  MemCursor cursor(*this, lower, to_bytes(upper));
  while (cursor.next()) ++n;
  return n;
}

}  // namespace

MemStorageEngine::MemStorageEngine() : store_(std::make_shared<Store>()) {}

std::unique_ptr<StorageTx> MemStorageEngine::transact(bool write) {
  return std::make_unique<MemStorageTx>(store_, write);
}

void MemStorageEngine::range_compact(ByteView, ByteView) {}

const ScanCache& MemStorageEngine::scan_cache() const { return store_->copies; }

}  // namespace drelm
