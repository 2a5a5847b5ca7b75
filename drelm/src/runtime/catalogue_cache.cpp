#include "runtime/catalogue_cache.hpp"

#include <mutex>

namespace drelm {

std::shared_ptr<const RelationHandle> CatalogueCache::find(std::string_view name,
                                                           std::uint64_t generation) const {
  if (!settled(generation)) return nullptr;
  std::shared_lock lock(mutex_);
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
    if (entries_.size() >= kMaxEntries) entries_.clear();
    it = entries_.emplace(std::string(name), Entry{}).first;
  }
  it->second = Entry{std::move(bytes), std::move(record), generation};
}

void CatalogueCache::begin_change() {
  std::unique_lock lock(mutex_);
  state_.fetch_add((std::uint64_t{1} << kChangeBits) + 1, std::memory_order_acq_rel);
}

void CatalogueCache::end_change() {
  std::unique_lock lock(mutex_);
  state_.fetch_add((std::uint64_t{1} << kChangeBits) - 1, std::memory_order_acq_rel);
}

}  // namespace drelm
