// The transaction of one script run, as the relation layer sees it, and the store of the run's
// temporary relations.
//
// A relation whose name is not empty and begins with "_" is temporary: its catalogue entry and
// its rows live in `ScriptTx::temp`, in the same key and value layout as stored ones, and vanish
// with the run. Every other relation goes through `ScriptTx::tx`.
//
// Threads: a `ScriptTx` belongs to its script's thread. The stored-relation counter is shared by
// every transaction of one database and only ever advanced atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/index_cache.hpp"
#include "runtime/relation_id_set.hpp"
#include "storage/mod.hpp"
#include "storage/savepoints.hpp"

namespace drelm {

class TokenizerCache;  // the text indices' shared tokenizer pipelines
struct TokenPipeline;  // one index's text analyser (fts/pipeline.hpp)
class CatalogueCache;  // decoded catalogue records (catalogue_cache.hpp)
class IndexCaches;     // decoded index data shared by the database's scripts

// Whether `name` names a temporary relation: not empty and beginning with "_".
inline bool is_temp_relation_name(std::string_view name) {
  return !name.empty() && name.front() == '_';
}

// An ordered map of byte strings with the reads of a storage transaction. Never fails.
// Sequences read the map lazily and must not outlive it or see it changed while they run.
class TempStore {
 public:
  std::optional<Bytes> get(ByteView key) const;
  bool exists(ByteView key) const;
  void put(ByteView key, ByteView value);
  void del(ByteView key);
  // Removes every key of [lower, upper).
  void del_range(ByteView lower, ByteView upper);
  // Rows decoded from the entries of [lower, upper), in key order.
  std::unique_ptr<TupleSequence> range_scan_tuple(ByteView lower, ByteView upper) const;
  // The time-travel scan of StorageTx::range_skip_scan_tuple over the map.
  std::unique_ptr<TupleSequence> range_skip_scan_tuple(ByteView lower, ByteView upper,
                                                       ValidityTs valid_at) const;
  std::unique_ptr<KvSequence> range_scan(ByteView lower, ByteView upper) const;
  std::size_t size() const { return map_.size(); }
  // Savepoints as in StorageTx.
  void set_savepoint() { marks_.set(); }
  void rollback_to_savepoint() { marks_.rollback(map_); }
  void pop_savepoint() { marks_.release(); }

 private:
  using Map = std::map<Bytes, Bytes, std::less<>>;
  Map map_;
  MapSavepoints<Map> marks_;
};

// Thrown, before anything is written, by a write of stored relation `relation` in a transaction
// whose runner does not hold that relation's lock as the write needs it: not at all (a relation
// that a trigger writes), or on its shared side only where writers must run one at a time
// (`exclusive`; see `ScriptTx::serial_upkeep`). Nothing is committed; the runner runs the script
// again with that lock taken (exclusively when `exclusive`).
struct LockMissing {
  std::string relation;
  bool exclusive = false;
};

struct ScriptTx;
// Throws LockMissing when `tx`'s runner took relation locks but not that of stored relation
// `name`, which the run is about to write.
void require_relation_lock(const ScriptTx& tx, std::string_view name);

// Throws eval::killed when `tx.cancel` is set.
void check_tx_cancel(const ScriptTx& tx);

struct ScriptTx {
  ScriptTx() = default;
  // Sharing `counter` as its stored-relation counter.
  explicit ScriptTx(std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : relation_counter(std::move(counter)) {}
  ScriptTx(const ScriptTx&) = delete;
  ScriptTx& operator=(const ScriptTx&) = delete;

  // The storage transaction: stored relations and the catalogue of stored relations.
  std::unique_ptr<StorageTx> tx;
  // The last id handed out to a stored relation; shared by the database's transactions.
  std::shared_ptr<std::atomic<std::uint64_t>> relation_counter =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Shared with the database; may be null where no text index is used.
  std::shared_ptr<TokenizerCache> tokenizers;
  // The pipelines of the text indices this transaction created, by index relation name, and
  // whether it emptied the shared cache's names: the shared cache learns both at commit only
  // (runtime/index_tokenizers.hpp).
  std::map<std::string, std::shared_ptr<const TokenPipeline>, std::less<>> own_tokenizers;
  bool tokenizers_reset = false;
  // Shared with the database, and its generation as noted before `tx` opened; null where every
  // catalogue read decodes.
  std::shared_ptr<CatalogueCache> catalogue_cache;
  std::uint64_t catalogue_generation = 0;
  // Set by the first write of a stored relation's catalogue entry (catalogue.hpp).
  bool catalogue_written = false;
  // The catalogue keys of the stored relations this transaction looked up and of those it wrote
  // (catalogue.hpp), and whether it read the whole catalogue: a catalogue change committed
  // beside it matters to it only where it touched these (CatalogueCache::touched_since).
  mutable std::set<std::string> catalogue_reads;
  std::set<std::string> catalogue_writes;
  bool catalogue_read_all = false;
  // Those that the plan a run is kept from looked up, for a run from that plan (which looks
  // none of them up again); owned by the plan.
  const std::set<std::string>* kept_catalogue_reads = nullptr;
  // Temporary relations: their catalogue entries and rows.
  TempStore temp;
  // The last id handed out to a temporary relation of this run.
  std::atomic<std::uint32_t> temp_counter{0};
  // Shared with the database; null where nothing is kept across scripts.
  std::shared_ptr<IndexCaches> index_caches;
  // The committed state a read transaction reads, as `IndexCaches` names it; none for a writer
  // or where the caches cannot name it.
  std::optional<std::uint64_t> cache_view;
  // Whether the storage transaction may write (its reads then see the latest commit).
  bool writer = false;
  // Set for a writer whose runner took relation locks: the upkeep of an HNSW index reads and
  // rewrites neighbour lists, levels and the entry point across many rows, so it needs its
  // relation's lock held exclusively (RelationLock::serial_writers). `shared_relations` (sorted)
  // are the relations whose lock the runner holds on the shared side only; upkeep of an index of
  // one of them throws LockMissing with `exclusive` set.
  // `held_relations` (sorted) are all the relations whose lock the runner holds: a write of any
  // other stored relation throws LockMissing.
  bool serial_upkeep = false;
  std::vector<std::string> shared_relations;
  std::vector<std::string> held_relations;
  // The stored relations (base and index relations) whose catalogue entries this transaction
  // removed, by name, in the order removed: once it has committed, their relation locks may go.
  std::vector<std::string> vacated_names;
  // Set by a kill of the system operation running in this transaction (none: not killable);
  // its long loops end with eval::killed once it is set (check_tx_cancel).
  std::shared_ptr<std::atomic<bool>> cancel;
  // The ids of the stored relations (base and index relations) this transaction has written, and
  // those among them written otherwise than row by row with the upkeep of their indices.
  RelationIdSet written, written_whole;
  // What the writes changed of cached index data, by slot (index_cache.hpp).
  std::map<std::pair<IndexCacheKind, std::uint64_t>, std::unique_ptr<IndexCachePatch>>
      cache_patches;

  StorageTx& storage() const { return *tx; }
  void note_written(std::uint64_t relation_id) {
    written.insert(relation_id);
    written_whole.insert(relation_id);
  }
  // A write of single rows, each passed to the upkeep of every index of its relation.
  void note_rows_written(std::uint64_t relation_id) { written.insert(relation_id); }
};

}  // namespace drelm
