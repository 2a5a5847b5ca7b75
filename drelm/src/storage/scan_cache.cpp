#include "storage/scan_cache.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace drelm {
namespace {

constexpr std::size_t kIdBytes = 8;
// A transaction writing more relations than this counts as writing every one.
constexpr std::size_t kListedRelations = 64;

std::uint64_t id_of(ByteView key) {
  std::uint64_t be = 0;
  std::memcpy(&be, key.data(), kIdBytes);
  return std::byteswap(be);
}

}  // namespace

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

void RangeCopy::append(ByteView key, ByteView value) {
  items_.push_back({arena_.size(), static_cast<std::uint32_t>(key.size()),
                    static_cast<std::uint32_t>(value.size())});
  arena_.append(key);
  arena_.append(value);
}

std::optional<std::uint64_t> relation_of_range(ByteView lower, ByteView upper) {
  if (lower.size() < kIdBytes || upper.size() < kIdBytes) return std::nullopt;
  const std::uint64_t id = id_of(lower);
  if (id == 0 || id == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  const std::uint64_t up = id_of(upper);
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

void WrittenRelations::note(ByteView key) {
  if (all_) return;
  if (key.size() < kIdBytes) {
    all_ = true;
    return;
  }
  const std::uint64_t id = id_of(key);
  if (!ids_.empty() && ids_.back() == id) return;
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return;
  if (ids_.size() == kListedRelations) {
    all_ = true;
    ids_.clear();
    return;
  }
  ids_.push_back(id);
}

void ScanCache::begin_commit() {
  std::lock_guard lock(mutex_);
  ++committing_;
}

void ScanCache::end_commit(const WrittenRelations& written) {
  std::lock_guard lock(mutex_);
  --committing_;
  ++gen_;
  if (written.all()) {
    last_write_all_ = gen_;
    held_ = 0;
    copies_.clear();
    return;
  }
  for (const std::uint64_t id : written.ids()) {
    last_write_[id] = gen_;
    // The copy no later reader can use.
    auto slot = copies_.find(id);
    if (slot != copies_.end()) {
      held_ -= slot->second.copy->bytes();
      copies_.erase(slot);
    }
  }
}

std::uint64_t ScanCache::last_write(std::uint64_t id) const {
  auto it = last_write_.find(id);
  return std::max(it == last_write_.end() ? 0 : it->second, last_write_all_);
}

std::shared_ptr<const RangeCopy> ScanCache::find(std::uint64_t id, const Snapshot& at) {
  if (!at.clean) return nullptr;
  std::lock_guard lock(mutex_);
  auto slot = copies_.find(id);
  if (slot == copies_.end()) return nullptr;
  const RangeCopy& copy = *slot->second.copy;
  if (copy.version > at.gen || last_write(id) != copy.version) return nullptr;
  slot->second.used = ++clock_;
  ++hits_;
  return slot->second.copy;
}

void ScanCache::offer(std::uint64_t id, const Snapshot& at, std::shared_ptr<RangeCopy> copy) {
  if (!at.clean || copy->bytes() > budget_) return;
  std::lock_guard lock(mutex_);
  const std::uint64_t version = last_write(id);
  // A commit to the relation after the snapshot: the copy is of an older state.
  if (version > at.gen) return;
  copy->version = version;
  auto slot = copies_.find(id);
  if (slot != copies_.end()) {
    held_ -= slot->second.copy->bytes();
    copies_.erase(slot);
  }
  // The least recently used copies make room.
  while (held_ + copy->bytes() > budget_ && !copies_.empty()) {
    auto oldest = std::min_element(
        copies_.begin(), copies_.end(),
        [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    held_ -= oldest->second.copy->bytes();
    copies_.erase(oldest);
  }
  held_ += copy->bytes();
  copies_.emplace(id, Slot{std::move(copy), ++clock_});
  ++kept_;
}

CopyChoice choose_copy(ScanCache& cache, const ScanCache::Snapshot& at, ByteView lower,
                       ByteView upper) {
  CopyChoice choice;
  const auto id = relation_of_range(lower, upper);
  if (!id || !at.clean) return choice;
  choice.copy = cache.find(*id, at);
  if (!choice.copy && is_whole_relation(*id, lower, upper)) choice.tee.emplace(cache, *id, at);
  return choice;
}

std::uint64_t ScanCache::hits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

std::uint64_t ScanCache::kept() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

}  // namespace drelm
