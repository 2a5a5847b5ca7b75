/*
 * Keeps a script run's temporary entries in an ordered in-memory map and serves them through lazy
 * sequences, which hold a reference to the map and look up one entry per request. Writes report a
 * key to the savepoint marks before the map changes, so that a rollback can restore the earlier
 * state. Two free checks guard the run itself: one ends it once its kill flag is set, the other
 * stops a write to a stored relation whose lock the runner lacks.
 */
#include "runtime/script_tx.hpp"

#include <algorithm>

#include "data/errors.hpp"
#include "storage/bytes.hpp"
#include "storage/rows.hpp"

namespace drelm {
namespace {

using Map = std::map<Bytes, Bytes, std::less<>>;

// Finds entries of [lower, upper) one at a time by searching afresh after the last key read, so
// that writes to the map between two steps never leave the walk on a removed entry.
class MapCursor {
 public:
  MapCursor(const Map& map, ByteView lower, ByteView upper)
      : map_(map), next_(to_bytes(lower)), upper_(to_bytes(upper)) {}

  const Map::value_type* step() {
    if (done_) return nullptr;
    auto it = map_.lower_bound(ByteView(next_));
    // An empty or inverted range ends here on the first step; `done_` then keeps the cursor ended
    // even if a matching key is added later.
    if (it == map_.end() || !bytes_less(it->first, upper_)) {
      done_ = true;
      return nullptr;
    }
    next_ = it->first;
    // The key plus a zero byte is the smallest string greater than the key: after "ab" the search
    // resumes at "ab\0", which skips "ab" itself but no key that could follow it.
    next_.push_back('\0');
    return &*it;
  }
  const Map& map() const { return map_; }
  ByteView upper() const { return upper_; }

 private:
  const Map& map_;
  Bytes next_;
  Bytes upper_;
  bool done_ = false;
};

class TempKvSequence final : public KvSequence {
 public:
  TempKvSequence(const Map& map, ByteView lower, ByteView upper) : cursor_(map, lower, upper) {}
  std::optional<KvPair> next() override {
    const auto* e = cursor_.step();
    if (e == nullptr) return std::nullopt;
    return KvPair(e->first, e->second);
  }

 private:
  MapCursor cursor_;
};

class TempTupleSequence final : public EntryTupleSequence {
 public:
  TempTupleSequence(const Map& map, ByteView lower, ByteView upper) : cursor_(map, lower, upper) {}

 protected:
  std::optional<Entry> next_entry() override {
    const auto* e = cursor_.step();
    if (e == nullptr) return std::nullopt;
    return Entry{e->first, e->second};
  }

 private:
  MapCursor cursor_;
};

class TempSkipScan final : public SkipScanSequence {
 public:
  TempSkipScan(const Map& map, ByteView lower, ByteView upper, ValidityTs valid_at)
      : SkipScanSequence(lower, valid_at), map_(map), upper_(to_bytes(upper)) {}

 protected:
  // Keeps no position between calls: the search starts at `c`, and only the upper bound is checked
  // here.
  std::optional<Hit> seek(ByteView c) override {
    auto it = map_.lower_bound(c);
    if (it == map_.end() || !bytes_less(it->first, upper_)) return std::nullopt;
    return Hit{it->first, it->second, false};
  }

 private:
  const Map& map_;
  Bytes upper_;
};

}  // namespace

std::optional<Bytes> TempStore::get(ByteView key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool TempStore::exists(ByteView key) const { return map_.find(key) != map_.end(); }

void TempStore::put(ByteView key, ByteView value) {
  // Must come before the lookup and change below, while the map still holds the old value or lacks
  // the key.
  marks_.note(map_, key);
  auto it = map_.find(key);
  if (it != map_.end()) {
    it->second.assign(value);
  } else {
    map_.emplace(Bytes(key), Bytes(value));
  }
}

void TempStore::del(ByteView key) {
  auto it = map_.find(key);
  // An absent key changes nothing, so nothing is noted for a rollback.
  if (it == map_.end()) return;
  marks_.note(map_, key);
  map_.erase(it);
}

void TempStore::del_range(ByteView lower, ByteView upper) {
  // With bounds "c" and "a", `first` could lie past `last`, and erasing such a range is undefined.
  if (!bytes_less(lower, upper)) return;
  const auto first = map_.lower_bound(lower), last = map_.lower_bound(upper);
  // The marks need the entries themselves, which are gone once the erase has run.
  marks_.note_erase(map_, first, last);
  map_.erase(first, last);
}

std::unique_ptr<TupleSequence> TempStore::range_scan_tuple(ByteView lower, ByteView upper) const {
  return std::make_unique<TempTupleSequence>(map_, lower, upper);
}

std::unique_ptr<TupleSequence> TempStore::range_skip_scan_tuple(ByteView lower, ByteView upper,
                                                                ValidityTs valid_at) const {
  return std::make_unique<TempSkipScan>(map_, lower, upper, valid_at);
}

std::unique_ptr<KvSequence> TempStore::range_scan(ByteView lower, ByteView upper) const {
  return std::make_unique<TempKvSequence>(map_, lower, upper);
}

void check_tx_cancel(const ScriptTx& tx) {
  // Relaxed order is enough because the flag alone is read and no other data is published through
  // it.
  if (tx.cancel && tx.cancel->load(std::memory_order_relaxed)) throw report_process_killed();
}

void require_relation_lock(const ScriptTx& tx, std::string_view name) {
  if (!tx.serial_upkeep || is_temp_relation_name(name)) return;
  // The binary search relies on `held_relations` being sorted by name; in an unsorted list a held
  // lock could be missed and reported as missing.
  if (!std::binary_search(tx.held_relations.begin(), tx.held_relations.end(), name,
                          std::less<>())) {
    throw LockMissing{std::string(name), false};
  }
}

}  // namespace drelm
