/*
 * Shares decoded relation handles between transactions under one mutex, with an atomic state word
 * that tells readers whether what they noted still holds. A lookup or keep checks that word
 * without the lock and again under it. A commit brackets itself with begin_change and end_change,
 * which move the word under the exclusive lock and record the written keys that touched_since
 * consults.
 */
#include "runtime/catalogue_cache.hpp"

#include <mutex>

namespace drelm {

std::shared_ptr<const RelationHandle> CatalogueCache::find(std::string_view name,
                                                           std::uint64_t generation) const {
  if (!settled(generation)) return nullptr;
  std::shared_lock lock(mutex_);
  // The state moves only under the exclusive lock, so a match here stays true until this shared
  // lock is released.
  if (state_.load(std::memory_order_relaxed) != generation) return nullptr;
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.generation != generation) return nullptr;
  return it->second.record;
}

std::shared_ptr<const RelationHandle> CatalogueCache::find_bytes(std::string_view name,
                                                                 std::string_view bytes) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.bytes != bytes) return nullptr;
  return it->second.record;
}

void CatalogueCache::keep(std::string_view name, std::uint64_t generation, std::string bytes,
                          std::shared_ptr<const RelationHandle> record) {
  if (!settled(generation)) return;
  std::unique_lock lock(mutex_);
  if (state_.load(std::memory_order_relaxed) != generation) return;
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    // Only a new name can trigger this; replacing a kept record never empties the map.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    it = entries_.emplace(std::string(name), Entry{}).first;
  }
  it->second = Entry{std::move(bytes), std::move(record), generation};
}

std::uint64_t CatalogueCache::begin_change(std::set<std::string> keys) {
  std::unique_lock lock(mutex_);
  // Raises the generation and the count of running commits in one step: 0 becomes 65537, whose low
  // bits mark it unsettled.
  state_.fetch_add((std::uint64_t{1} << kChangeBits) + 1, std::memory_order_acq_rel);
  const std::uint64_t id = next_change_++;
  committing_.emplace(id, std::move(keys));
  return id;
}

void CatalogueCache::end_change(std::uint64_t change) {
  std::unique_lock lock(mutex_);
  // Adds 65535, one generation up and one commit fewer, so 65537 becomes 131072. fetch_add answers
  // the old value, hence the second addition.
  const std::uint64_t now =
      state_.fetch_add((std::uint64_t{1} << kChangeBits) - 1, std::memory_order_acq_rel) +
      (std::uint64_t{1} << kChangeBits) - 1;
  auto it = committing_.find(change);
  if (it == committing_.end()) return;
  // Keys already remembered are counted twice here, so the memory may start afresh a little before
  // the map is full.
  if (changed_at_.size() + it->second.size() > kMaxChangedKeys) {
    changed_at_.clear();
    forgotten_until_ = now;
  } else {
    for (const std::string& key : it->second) changed_at_.insert_or_assign(key, now);
  }
  committing_.erase(it);
}

bool CatalogueCache::touched_since(std::uint64_t generation,
                                   const std::set<std::string>& keys) const {
  std::shared_lock lock(mutex_);
  if (forgotten_until_ > generation) return true;
  for (const auto& [id, committing] : committing_) {
    for (const std::string& key : committing) {
      if (keys.contains(key)) return true;
    }
  }
  for (const std::string& key : keys) {
    auto it = changed_at_.find(key);
    if (it != changed_at_.end() && it->second > generation) return true;
  }
  return false;
}

}  // namespace drelm
