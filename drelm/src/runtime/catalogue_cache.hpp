// Decoded catalogue records shared by the transactions of one database, so that a script does
// not decode the record of every relation it names on every run.
//
// Invariants:
// - The cache has a generation, which `begin_change` and `end_change` (around the commit of a
//   transaction that wrote the catalogue) each move on, and it counts the commits between the
//   two. The generation is settled while that count is zero.
// - A transaction notes the generation before its storage transaction opens. It may take a
//   record by name (`find`) only when it has written no catalogue entry itself, the noted
//   generation was settled and is still current, and the record was kept at that same
//   generation: then no catalogue change has been committed since before the transaction
//   opened, so the record is what its own read would find. A record read from the store is kept
//   under the same rule, checked after the read.
// - Whatever the generations, a record whose stored bytes equal the bytes read is reused without
//   decoding (`find_bytes`): the decoder is a function of the bytes.
// Temporary relations never come here. Safe from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "catalog/relation_handle.hpp"

namespace drelm {

class CatalogueCache {
 public:
  // The generation to note; one that never matches while a change commits.
  std::uint64_t generation() const { return state_.load(std::memory_order_acquire); }
  // Whether no change was committing when `generation` was noted.
  static bool is_settled(std::uint64_t generation) { return settled(generation); }

  // The record of `name` kept at `generation`, while that generation is settled and current;
  // null otherwise.
  std::shared_ptr<const RelationHandle> find(std::string_view name, std::uint64_t generation) const;
  // The record of `name` kept from exactly these stored bytes, of any generation; null otherwise.
  std::shared_ptr<const RelationHandle> find_bytes(std::string_view name,
                                                   std::string_view bytes) const;
  // Keeps `record`, decoded from `bytes`, as read by a transaction that noted `generation` and
  // wrote no catalogue entry. Ignored unless `generation` is settled and still current.
  void keep(std::string_view name, std::uint64_t generation, std::string bytes,
            std::shared_ptr<const RelationHandle> record);

  // Around the commit of a transaction that wrote the catalogue (whether it succeeds or not),
  // with the catalogue keys it wrote; `end_change` takes what `begin_change` answered.
  std::uint64_t begin_change(std::set<std::string> keys = {});
  void end_change(std::uint64_t change);

  // Whether a change that may land after `generation` was noted (one that ended since, or is
  // still committing) wrote any of `keys`. True as well when such changes are no longer known
  // (more than kMaxChangedKeys keys changed since).
  bool touched_since(std::uint64_t generation, const std::set<std::string>& keys) const;

 private:
  struct Entry {
    std::string bytes;
    std::shared_ptr<const RelationHandle> record;
    std::uint64_t generation = 0;
  };
  // More names than this and the cache starts afresh: it is sized for a schema, not for names
  // made by the thousand.
  static constexpr std::size_t kMaxEntries = 4096;
  // Catalogue keys remembered for touched_since; past this many the memory starts afresh, and
  // every generation noted before then counts as touched.
  static constexpr std::size_t kMaxChangedKeys = 65536;

  // The generation above kChangeBits, the commits in flight below: every begin and end moves
  // the whole value, and a settled one has no low bits set.
  static constexpr int kChangeBits = 16;
  static constexpr std::uint64_t kChangeMask = (std::uint64_t{1} << kChangeBits) - 1;
  static bool settled(std::uint64_t state) { return (state & kChangeMask) == 0; }

  mutable std::shared_mutex mutex_;
  std::atomic<std::uint64_t> state_{0};                // written under mutex_
  std::map<std::string, Entry, std::less<>> entries_;  // GUARDED_BY(mutex_)
  // GUARDED_BY(mutex_): the keys of each change still committing, by the number begin_change
  // answered; for each key the state that the last change of it left at its end; and the state
  // when that memory last started afresh.
  std::map<std::uint64_t, std::set<std::string>> committing_;
  std::map<std::string, std::uint64_t, std::less<>> changed_at_;
  std::uint64_t next_change_ = 0;
  std::uint64_t forgotten_until_ = 0;
};

}  // namespace drelm
