/*
 * Keeps sorted copies of relations in memory and decides under one mutex which reader may use
 * them. `choose_copy` asks `find` for a copy and, failing that, may start a tee whose finished
 * copy comes back through `offer`. A writer gathers its keys in `WrittenRelations` and hands them
 * to `end_commit`, which either queues the listed changes beside a copy or drops it. Queued
 * changes are merged only when `find` next serves that relation. `held_` must follow each change
 * to a slot, because eviction relies on it.
 */
#include "storage/scan_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>

namespace drelm {
namespace {

constexpr std::size_t kIdBytes = 8;
// A transaction writing more relations than this counts as writing every one.
constexpr std::size_t kListedRelations = 64;

// Ids are big-endian in keys, so the bytes 00 00 00 00 00 00 00 07 give 7. Callers check first
// that the key has 8 bytes, since the copy reads them regardless.
std::uint64_t id_of(ByteView key) {
  std::uint64_t be = 0;
  std::memcpy(&be, key.data(), kIdBytes);
  return std::byteswap(be);
}

}  // namespace

// Keys before `lo` are below `key` and those from `hi` on are not; the result is `size()` when
// every key is below.
std::size_t RangeCopy::lower_bound(ByteView key) const {
  std::size_t lo = 0, hi = items_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (this->key(mid) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void RangeCopy::reserve(std::size_t entries, std::size_t bytes) {
  items_.reserve(entries);
  arena_.reserve(bytes);
}

void RangeCopy::append_run(const RangeCopy& other, std::size_t begin, std::size_t end) {
  // Also keeps `end - 1` from wrapping when `end` is 0.
  if (begin >= end) return;
  // The run's keys and values lie one after another in the other copy's arena.
  const Item& last = other.items_[end - 1];
  const std::size_t from = other.items_[begin].at;
  const std::size_t to = last.at + last.key_len + last.value_len;
  const std::size_t shift = arena_.size();
  arena_.append(other.arena_, from, to - from);
  for (std::size_t i = begin; i < end; ++i) {
    Item item = other.items_[i];
    // Moves the offset to the new arena: for a run starting at 100 appended to 40 bytes, an item
    // at 120 lands at 60.
    item.at = item.at - from + shift;
    items_.push_back(item);
  }
}

void RangeCopy::append(ByteView key, ByteView value) {
  // The offset is the arena's size before the key goes in, so the item is pushed first.
  items_.push_back({arena_.size(), static_cast<std::uint32_t>(key.size()),
                    static_cast<std::uint32_t>(value.size())});
  arena_.append(key);
  arena_.append(value);
}

std::optional<std::uint64_t> relation_of_range(ByteView lower, ByteView upper) {
  if (lower.size() < kIdBytes || upper.size() < kIdBytes) return std::nullopt;
  const std::uint64_t id = id_of(lower);
  // For the largest id, `id + 1` below would wrap to 0.
  if (id == 0 || id == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  const std::uint64_t up = id_of(upper);
  // For id 5, an upper bound of the bare id 6 still excludes relation 6, but id 6 plus a zero byte
  // would let in the bare key 6.
  if (up == id || (up == id + 1 && upper.size() == kIdBytes)) return id;
  return std::nullopt;
}

bool is_whole_relation(std::uint64_t id, ByteView lower, ByteView upper) {
  if (lower.size() != kIdBytes || id_of(lower) != id || upper.size() < kIdBytes) return false;
  if (upper.size() == kIdBytes) return id_of(upper) == id + 1;
  // The id and the tag byte that only a query's upper bound uses: above every stored key.
  return upper.size() == kIdBytes + 1 && id_of(upper) == id &&
         static_cast<unsigned char>(upper.back()) == 0xFF;
}

void WrittenRelations::note_id(ByteView key) {
  if (all_) return;
  if (key.size() < kIdBytes) {
    all_ = true;
    return;
  }
  const std::uint64_t id = id_of(key);
  if (!ids_.empty() && ids_.back() == id) return;
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return;
  // Tested after the lookups, so it is the 65th distinct relation that tips over, not a further
  // write to a listed one.
  if (ids_.size() == kListedRelations) {
    all_ = true;
    ids_.clear();
    return;
  }
  ids_.push_back(id);
}

void WrittenRelations::note_change(ByteView key, std::optional<ByteView> value) {
  // Runs even when the list is gone: the ids alone still tell `end_commit` which copies are
  // outdated.
  note_id(key);
  if (!listed_) return;
  change_bytes_ += key.size() + (value ? value->size() : 0);
  if (all_ || changes_.size() == kListedChanges || change_bytes_ > kListedBytes) {
    drop_changes();
    return;
  }
  changes_.push_back({Bytes(key), value ? std::optional<Bytes>(Bytes(*value)) : std::nullopt});
}

void WrittenRelations::drop_changes() {
  if (!listed_) return;
  listed_ = false;
  changes_ = {};
  change_bytes_ = 0;
}

void WrittenRelations::mark() { marks_.push_back(changes_.size()); }

void WrittenRelations::rollback_to_mark() {
  if (marks_.empty()) {
    drop_changes();
    return;
  }
  // After a drop the list is empty while marks keep their old sizes, so resizing then would add
  // blank changes.
  if (listed_) changes_.resize(marks_.back());
  marks_.pop_back();
}

void WrittenRelations::pop_mark() {
  if (!marks_.empty()) marks_.pop_back();
}

// Each call needs its `end_commit`, for a failed commit too; otherwise `committing_` stays above
// zero and no later snapshot is clean.
void ScanCache::begin_commit() {
  std::lock_guard lock(mutex_);
  ++committing_;
}

void ScanCache::end_commit(const WrittenRelations& written, bool committed) {
  std::lock_guard lock(mutex_);
  --committing_;
  ++gen_;
  if (written.all()) {
    last_write_all_ = gen_;
    held_ = 0;
    copies_.clear();
    return;
  }
  const std::vector<Change>* changes = committed ? written.changes() : nullptr;
  for (const std::uint64_t id : written.ids()) {
    // Read before the next line overwrites it, to compare with what the slot holds.
    const std::uint64_t before = last_write(id);
    last_write_[id] = gen_;
    auto slot = copies_.find(id);
    if (slot == copies_.end()) continue;
    Slot& s = slot->second;
    // The slot holds the relation as of the commit before this one: this commit's writes to it
    // bring it up to date.
    bool keep = changes != nullptr && s.through == before;
    for (std::size_t i = 0; keep && i < changes->size(); ++i) {
      const Change& c = (*changes)[i];
      if (c.key.size() < kIdBytes || id_of(c.key) != id) continue;
      const std::size_t bytes = c.key.size() + (c.value ? c.value->size() : 0);
      s.pending.push_back(c);
      s.pending_bytes += bytes;
      held_ += bytes;
      // The limits span commits: pending writes may reach 4 * 256 = 1024, and the next one drops
      // the copy.
      keep = s.pending.size() <= 4 * WrittenRelations::kListedChanges &&
             s.pending_bytes <= WrittenRelations::kListedBytes;
    }
    if (keep) {
      s.through = gen_;
    } else {
      erase(slot);  // no later reader can use it
    }
  }
}

void ScanCache::erase(std::unordered_map<std::uint64_t, Slot>::iterator slot) {
  // Subtracted first, since erasing destroys the slot that holds these sizes.
  held_ -= slot->second.copy->bytes() + slot->second.pending_bytes;
  copies_.erase(slot);
}

namespace {

// `copy` with `changes` (in order, a later one of a key overriding) merged in.
std::shared_ptr<RangeCopy> merged(const RangeCopy& copy, const std::vector<Change>& changes,
                                  std::size_t change_bytes) {
  // Keys and values are borrowed from `changes`, and the map's order matches the copy's byte
  // order.
  std::map<std::string_view, const std::optional<Bytes>*> last;
  for (const Change& c : changes) last[c.key] = &c.value;
  auto out = std::make_shared<RangeCopy>();
  out->reserve(copy.size() + last.size(), copy.data_bytes() + change_bytes);
  std::size_t i = 0;
  for (const auto& [key, value] : last) {
    // With copy keys a, c, e and changes "c deleted, d put": a is copied and c skipped, then d is
    // added, and the final run brings e.
    const std::size_t at = copy.lower_bound(key);
    out->append_run(copy, i, at);
    i = at < copy.size() && copy.key(at) == key ? at + 1 : at;
    if (*value) out->append(key, **value);
  }
  out->append_run(copy, i, copy.size());
  return out;
}

}  // namespace

std::uint64_t ScanCache::last_write(std::uint64_t id) const {
  auto it = last_write_.find(id);
  // A commit that counts as writing everything sets a floor for all relations: last listed at 5,
  // with such a commit at 8, gives 8.
  return std::max(it == last_write_.end() ? 0 : it->second, last_write_all_);
}

std::shared_ptr<const RangeCopy> ScanCache::find(std::uint64_t id, const Snapshot& at) {
  if (!at.clean) return nullptr;
  std::lock_guard lock(mutex_);
  auto slot = copies_.find(id);
  if (slot == copies_.end()) return nullptr;
  Slot& s = slot->second;
  // With `through` at 5, a reader at 4 would see a commit too many; one at 7 is served while the
  // last write is still 5.
  if (s.through > at.gen || last_write(id) != s.through) return nullptr;
  if (!s.pending.empty()) {
    // Built as a new object because earlier readers may still hold the old copy.
    std::shared_ptr<RangeCopy> copy = merged(*s.copy, s.pending, s.pending_bytes);
    copy->version = s.through;
    if (copy->bytes() > budget_) {
      erase(slot);
      return nullptr;
    }
    held_ -= s.copy->bytes() + s.pending_bytes;
    s.pending = {};
    s.pending_bytes = 0;
    s.copy = std::move(copy);
    held_ += s.copy->bytes();
    ++patched_;
  }
  s.used = ++clock_;
  ++hits_;
  return s.copy;
}

void ScanCache::offer(std::uint64_t id, const Snapshot& at, std::shared_ptr<RangeCopy> copy) {
  if (!at.clean || copy->bytes() > budget_) return;
  std::lock_guard lock(mutex_);
  const std::uint64_t version = last_write(id);
  // A commit to the relation after the snapshot: the copy is of an older state.
  if (version > at.gen) return;
  copy->version = version;
  auto slot = copies_.find(id);
  // The replaced copy goes first, so its bytes do not push out other relations.
  if (slot != copies_.end()) erase(slot);
  // The least recently used copies make room.
  while (held_ + copy->bytes() > budget_ && !copies_.empty()) {
    erase(std::min_element(copies_.begin(), copies_.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    }));
  }
  held_ += copy->bytes();
  copies_.emplace(id, Slot{std::move(copy), ++clock_, {}, 0, version});
  ++kept_;
}

CopyChoice choose_copy(ScanCache& cache, const ScanCache::Snapshot& at, ByteView lower,
                       ByteView upper) {
  CopyChoice choice;
  const auto id = relation_of_range(lower, upper);
  if (!id || !at.clean) return choice;
  choice.copy = cache.find(*id, at);
  // Only a whole relation is worth a tee, though a kept copy serves any range within it.
  if (!choice.copy && is_whole_relation(*id, lower, upper)) choice.tee.emplace(cache, *id, at);
  return choice;
}

std::uint64_t ScanCache::hits() const {
  // The counters are plain integers changed under this lock, so reading one takes it too.
  std::lock_guard lock(mutex_);
  return hits_;
}

std::uint64_t ScanCache::kept() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

std::uint64_t ScanCache::patched() const {
  std::lock_guard lock(mutex_);
  return patched_;
}

}  // namespace drelm
