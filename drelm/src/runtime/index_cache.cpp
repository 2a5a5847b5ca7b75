// Index caches shared across scripts (contract in index_cache.hpp).
#include "runtime/index_cache.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/relation_id_set.hpp"
#include "runtime/script_tx.hpp"

namespace drelm {

std::optional<std::uint64_t> IndexCaches::reader_view(std::uint64_t before, std::uint64_t after,
                                                      bool locked) {
  if (after >= kInFlight) return std::nullopt;
  if (locked) return after;
  if (before != after) return std::nullopt;
  return after;
}

IndexCaches::Ticket IndexCaches::begin_commit() {
  std::lock_guard hold(lock_);
  const std::uint64_t before = state_.fetch_add(kInFlight, std::memory_order_acq_rel);
  return Ticket{before < kInFlight, ++begun_};
}

void IndexCaches::end_commit(const ScriptTx& tx, const Ticket& ticket, bool landed) {
  const RelationIdSet& written = tx.written;
  std::vector<std::pair<std::shared_ptr<Slot>, const IndexCachePatch*>> to_patch;
  bool follows = false;
  {
    std::lock_guard hold(lock_);
    // None began after this one, and none was in flight when it began.
    follows = landed && ticket.alone && begun_ == ticket.begun;
    // The stamp this commit ends with: readers that see it read this commit's writes.
    const std::uint64_t done = (state_.load(std::memory_order_acquire) % kInFlight) + 1;
    for (const std::uint64_t id : written) {
      auto& last = last_write_[id];
      last = std::max(last, done);
    }
    for (auto it = slots_.begin(); it != slots_.end();) {
      const auto& deps = it->second.deps;
      const bool stale = std::any_of(deps.begin(), deps.end(),
                                     [&](std::uint64_t d) { return written.contains(d); });
      if (!stale) {
        ++it;
        continue;
      }
      const auto patch = tx.cache_patches.find(it->first);
      const bool patchable = patch != tx.cache_patches.end() &&
                             std::none_of(deps.begin(), deps.end(), [&](std::uint64_t d) {
                               return tx.written_whole.contains(d);
                             });
      if (patchable) {
        to_patch.emplace_back(it->second.slot, patch->second.get());
        ++it;
      } else {
        it = slots_.erase(it);
      }
    }
  }
  // Leases are given under `lock_` only to readers at or after the last writes just recorded,
  // none of which exists while this commit is in flight: whoever holds a slot now read an
  // earlier state, and the patch follows its fills.
  for (auto& [slot, patch] : to_patch) {
    std::lock_guard held(slot->lock);
    if (slot->content && !patch->apply(*slot->content, follows)) slot->content.reset();
  }
  // Leaves the in-flight count and counts the commit in one step, after the last writes are
  // recorded, so that no reader sees the new stamp without them.
  state_.fetch_add(1 - kInFlight, std::memory_order_acq_rel);
}

IndexCaches::Lease IndexCaches::lease(const ScriptTx& tx, IndexCacheKind kind, std::uint64_t id,
                                      std::span<const std::uint64_t> deps) {
  for (const std::uint64_t d : deps) {
    if (tx.written.contains(d)) return {};
  }
  std::lock_guard hold(lock_);
  std::optional<std::uint64_t> view = tx.cache_view;
  if (!view && tx.writer) view = reader_view(0, stamp(), true);
  if (!view) return {};
  std::uint64_t last = 0;
  for (const std::uint64_t d : deps) {
    if (auto it = last_write_.find(d); it != last_write_.end()) last = std::max(last, it->second);
  }
  // A reader of an older state than the last write: the slot's content is not its state.
  if (last > *view) return {};
  return take(kind, id, deps);
}

IndexCaches::Lease IndexCaches::lease_for_rows(const ScriptTx& tx, IndexCacheKind kind,
                                               std::uint64_t id,
                                               std::span<const std::uint64_t> deps,
                                               std::uint64_t* at) {
  if (!tx.writer) return {};
  for (const std::uint64_t d : deps) {
    if (tx.written_whole.contains(d)) return {};
  }
  std::lock_guard hold(lock_);
  // Commits record their last writes before they count, so with none in flight the content
  // (patched by every commit counted) is the latest committed state.
  const std::uint64_t now = stamp();
  if (now >= kInFlight) return {};
  *at = now;
  return take(kind, id, deps);
}

IndexCaches::Lease IndexCaches::take(IndexCacheKind kind, std::uint64_t id,
                                     std::span<const std::uint64_t> deps) {
  auto& entry = slots_[{kind, id}];
  if (!entry.slot) {
    entry.slot = std::make_shared<Slot>();
    entry.deps.assign(deps.begin(), deps.end());
  }
  std::shared_ptr<Slot> slot = entry.slot;
  // Taken under `lock_`, so that no commit records its writes between the check above and
  // the lease (its patch then waits for this lease to end).
  std::unique_lock held(slot->lock, std::try_to_lock);
  if (!held.owns_lock()) return {};
  return Lease(std::move(slot), std::move(held));
}

IndexCacheCommit::IndexCacheCommit(const ScriptTx& tx) : tx_(tx) {
  if (tx.index_caches && !tx.written.empty()) {
    ticket_ = tx.index_caches->begin_commit();
    active_ = true;
  }
}

IndexCacheCommit::~IndexCacheCommit() {
  if (!active_) return;
  tx_.index_caches->end_commit(tx_, ticket_, landed_);
}

}  // namespace drelm
