// Copies of whole relations' stored entries, kept between the read transactions of a store so
// that a relation read again unchanged is read from one sorted block of memory: on RocksDB
// instead of through the library's iterators, in the in-memory engine instead of through its
// tree's scattered nodes.
//
// A copy is exact for a reader only when the reader's snapshot holds the same committed writes
// to that relation as the copy. Commits with writes are numbered (`gen`), and each relation
// remembers the number of the last commit that wrote it. A reader's snapshot is taken under the
// cache's lock; when no commit is under way at that moment, the snapshot holds exactly the
// commits numbered up to the `gen` it saw ("clean"). A copy made by a clean reader carries the
// relation's last commit number L, taken once the copy is complete and only when L is not past
// the maker's snapshot; a clean reader whose snapshot is at or past L uses it while the relation
// has not been written since. A reader whose snapshot overlapped a commit never uses nor makes
// copies. Writes rolled back or failed still count as writes: the cost is a copy made again.
// (In the in-memory engine a reader's lock excludes writers, so every reader is clean.)
// Copies take at most the budget's bytes together (64 MiB unless told otherwise), the least
// recently used making room; a relation larger than that is not copied.
//
// A commit that lists its writes (a few rows: see `WrittenRelations::changes`) does not drop the
// copies of the relations it wrote: its changes to each are kept beside the copy, and the next
// clean reader whose snapshot holds that commit gets the copy with the changes merged in, which
// then takes the old one's place. So a relation read again after a one-row write costs one pass
// over the copy in memory instead of a read of the whole relation from the store.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "storage/mod.hpp"
#include "storage/rows.hpp"

namespace drelm {

// The sorted entries of one relation as of one commit number.
class RangeCopy {
 public:
  std::size_t size() const { return items_.size(); }
  ByteView key(std::size_t i) const { return {arena_.data() + items_[i].at, items_[i].key_len}; }
  ByteView value(std::size_t i) const {
    return {arena_.data() + items_[i].at + items_[i].key_len, items_[i].value_len};
  }
  // The first entry whose key is not below `key`.
  std::size_t lower_bound(ByteView key) const;
  // The memory the copy holds, as the cache's budget counts it.
  std::size_t bytes() const { return arena_.capacity() + items_.capacity() * sizeof(Item); }

  // Entries are appended in ascending key order.
  void append(ByteView key, ByteView value);
  // Appends entries [begin, end) of `other`, whose keys follow this copy's.
  void append_run(const RangeCopy& other, std::size_t begin, std::size_t end);
  void reserve(std::size_t entries, std::size_t bytes);
  // The keys' and values' bytes.
  std::size_t data_bytes() const { return arena_.size(); }
  std::uint64_t version = 0;

 private:
  struct Item {
    std::size_t at;
    std::uint32_t key_len;
    std::uint32_t value_len;
  };
  Bytes arena_;
  std::vector<Item> items_;
};

// The relation whose every key lies in [lower, upper), or none: lower begins with a relation's
// 8-byte id and upper lies at or below the next id. The catalogue's id 0 is left out.
std::optional<std::uint64_t> relation_of_range(ByteView lower, ByteView upper);
// Whether [lower, upper) holds every key of the relation `id`: from its id to the next id, or
// to its id followed by 0xFF (the upper-bound tag, above the first byte of every stored key).
bool is_whole_relation(std::uint64_t id, ByteView lower, ByteView upper);

// One key a commit wrote: its new value, or none where it was deleted.
struct Change {
  Bytes key;
  std::optional<Bytes> value;
};

// The relations a writing transaction wrote, by the 8-byte id its keys begin with, and while they
// are few, the writes themselves.
class WrittenRelations {
 public:
  // At most this many writes, of at most kListedBytes bytes together, are listed.
  static constexpr std::size_t kListedChanges = 256;
  static constexpr std::size_t kListedBytes = std::size_t{1} << 20;

  // Notes a write of `key` that is not listed: the list no longer says what was written.
  void note(ByteView key) {
    note_id(key);
    drop_changes();
  }
  // Notes `key` and lists its write (listed in order, a later write of a key overrides).
  void note_change(ByteView key, std::optional<ByteView> value);
  bool empty() const { return ids_.empty() && !all_; }
  const std::vector<std::uint64_t>& ids() const { return ids_; }
  // A key shorter than an id, or more relations than are worth listing: counts as every one.
  bool all() const { return all_; }

  void drop_changes();
  // Where a savepoint is set, and its rollback: the writes listed since are taken off the list.
  void mark();
  void rollback_to_mark();
  void pop_mark();
  // Every write of the transaction in the order written, when they were all listed.
  const std::vector<Change>* changes() const { return listed_ ? &changes_ : nullptr; }

 private:
  void note_id(ByteView key);

  std::vector<std::uint64_t> ids_;
  bool all_ = false;
  bool listed_ = true;
  std::vector<Change> changes_;
  std::size_t change_bytes_ = 0;
  std::vector<std::size_t> marks_;
};

class ScanCache {
 public:
  static constexpr std::size_t kDefaultBudget = std::size_t{64} << 20;
  explicit ScanCache(std::size_t budget_bytes = kDefaultBudget) : budget_(budget_bytes) {}

  // What a reader's snapshot holds, taken by `take_snapshot` under the lock.
  struct Snapshot {
    bool clean = false;
    std::uint64_t gen = 0;
  };
  template <class F>
  Snapshot snapshot(F&& take_snapshot) {
    std::lock_guard lock(mutex_);
    take_snapshot();
    return {committing_ == 0, gen_};
  }

  // Around a writer's commit; `committed` tells whether it succeeded. A failed commit's writes
  // count as writes, none of them listed.
  void begin_commit();
  void end_commit(const WrittenRelations& written, bool committed = true);

  // The copy of relation `id` that a reader at `at` may read, or none.
  std::shared_ptr<const RangeCopy> find(std::uint64_t id, const Snapshot& at);
  // Keeps a complete copy of relation `id` read at `at`, if it is exact for later readers.
  void offer(std::uint64_t id, const Snapshot& at, std::shared_ptr<RangeCopy> copy);
  std::size_t budget() const { return budget_; }

  // For tests: copies handed to readers, copies kept, and copies made again from an older one
  // and a commit's listed writes.
  std::uint64_t hits() const;
  std::uint64_t kept() const;
  std::uint64_t patched() const;

 private:
  std::uint64_t last_write(std::uint64_t id) const;  // under the lock

  // A copy as of its version, and the listed writes to its relation of the commits since, in
  // commit order: the copy with them merged in is the relation as of the last of them.
  struct Slot {
    std::shared_ptr<const RangeCopy> copy;
    std::uint64_t used = 0;
    std::vector<Change> pending;
    std::size_t pending_bytes = 0;
    std::uint64_t through = 0;  // the last commit to the relation that the slot holds
  };
  void erase(std::unordered_map<std::uint64_t, Slot>::iterator slot);  // under the lock
  mutable std::mutex mutex_;
  const std::size_t budget_;
  std::size_t held_ = 0;
  std::uint64_t gen_ = 0;
  int committing_ = 0;
  std::uint64_t last_write_all_ = 0;
  std::unordered_map<std::uint64_t, std::uint64_t> last_write_;
  std::unordered_map<std::uint64_t, Slot> copies_;
  std::uint64_t clock_ = 0;
  std::uint64_t hits_ = 0;
  std::uint64_t kept_ = 0;
  std::uint64_t patched_ = 0;
};

// A copy of a whole relation made while a clean reader reads it from first entry to last, handed
// to the cache at the end; dropped when the reading stops early or grows past the budget.
class Tee {
 public:
  Tee(ScanCache& cache, std::uint64_t id, const ScanCache::Snapshot& at)
      : cache_(cache), id_(id), at_(at), copy_(std::make_shared<RangeCopy>()) {}

  void add(ByteView key, ByteView value) {
    if (!copy_) return;
    copy_->append(key, value);
    if (copy_->bytes() > cache_.budget()) copy_.reset();
  }
  void finish() {
    if (copy_) cache_.offer(id_, at_, std::move(copy_));
    copy_.reset();
  }
  // A range reader's seek: only a first range that is the whole relation is copied.
  void seek(ByteView lower, ByteView upper) {
    if (seeks_++ > 0 || !is_whole_relation(id_, lower, upper)) copy_.reset();
  }

 private:
  ScanCache& cache_;
  std::uint64_t id_;
  ScanCache::Snapshot at_;
  std::shared_ptr<RangeCopy> copy_;
  int seeks_ = 0;
};

// How a reader at `at` reads [lower, upper): from the kept copy of its relation when there is
// one; otherwise through the store, with a tee when the range is a whole relation; through the
// store alone (neither set) when the range is not inside one relation or the reader not clean.
struct CopyChoice {
  std::shared_ptr<const RangeCopy> copy;
  std::optional<Tee> tee;
};
CopyChoice choose_copy(ScanCache& cache, const ScanCache::Snapshot& at, ByteView lower,
                       ByteView upper);

// The entries of a kept copy from `lower` up to `upper`.
class CopyRange {
 public:
  CopyRange(std::shared_ptr<const RangeCopy> copy, ByteView lower, ByteView upper)
      : copy_(std::move(copy)) {
    seek(lower, upper);
  }
  void seek(ByteView lower, ByteView upper) {
    at_ = copy_->lower_bound(lower);
    end_ = std::max(at_, copy_->lower_bound(upper));
  }
  bool next(ByteView& key, ByteView& value) {
    if (at_ >= end_) return false;
    key = copy_->key(at_);
    value = copy_->value(at_);
    ++at_;
    return true;
  }

 private:
  std::shared_ptr<const RangeCopy> copy_;
  std::size_t at_ = 0, end_ = 0;
};

class CopyTupleSequence final : public EntryTupleSequence {
 public:
  CopyTupleSequence(std::shared_ptr<const RangeCopy> copy, ByteView lower, ByteView upper)
      : range_(std::move(copy), lower, upper) {}

 private:
  std::optional<Entry> next_entry() override {
    Entry e;
    if (!range_.next(e.key, e.value)) return std::nullopt;
    return e;
  }
  CopyRange range_;
};

// A range reader over a kept copy: any range of the copy's relation.
class CopyRangeReader final : public RangeReader {
 public:
  explicit CopyRangeReader(std::shared_ptr<const RangeCopy> copy)
      : range_(std::move(copy), ByteView{}, ByteView{}) {}
  void seek(ByteView lower, ByteView upper) override { range_.seek(lower, upper); }
  bool next(ByteView& key, ByteView& value) override { return range_.next(key, value); }

 private:
  CopyRange range_;
};

}  // namespace drelm
