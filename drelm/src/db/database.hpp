// The engine object over one storage engine: the counters, the running-query registry, the
// fixed rules, the tokenizer, catalogue and index caches, the kept plans of scripts and the
// relation-lock table that every script run shares.
//
// Lock order within a run (taken in this order, given back in reverse): relation locks of the
// written relations (Database::relation_locks), the storage transaction, the registry's mutex
// (only while an entry is added or removed). The lock table's own lock, the registry's mutex, the
// catalogue cache's lock and the script cache's lock are never held across a script.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/script_tx.hpp"
#include "storage/mod.hpp"
#include "storage/sharded_lock.hpp"
#include "syntax/program.hpp"

namespace drelm {

class TokenizerCache;
class CatalogueCache;
class IndexCaches;
class ScriptCache;

using QueryCancelFlag = std::shared_ptr<std::atomic<bool>>;

struct RunningQuery {
  double started_at = 0;  // seconds since the Unix epoch
  QueryCancelFlag cancel;
};

// A relation's lock: shared by scripts that write the relation, exclusive for an index
// creation on it and for a script that writes a relation with an HNSW index. Guards no data of
// its own.
struct RelationLock : ShardedLock {
  // Whether a writer found an HNSW index on the relation: writers then take the exclusive side.
  // Upkeep of the graph reads and rewrites neighbour lists, levels and the entry point across
  // many rows and through the views kept across scripts, which a commit edits after its storage
  // commit: two writers side by side (a RocksDB writer reads each commit as it lands; an
  // in-memory writer may start before the last commit has edited the views) would lose each
  // other's changes. Set by the run that found the index, cleared when an index or the relation
  // is removed; a stale value only costs a rerun or a wait.
  std::atomic<bool> serial_writers{false};

  // The stored relations that the triggers of a write of this relation were found to write
  // (transitively): a writer of this relation takes their locks too, before its transaction.
  // Learned by a run that wrote one without its lock (LockMissing), forgotten when the triggers
  // are set again; a stale name only costs a wait.
  void learn_trigger_write(const std::string& name);
  std::vector<std::string> trigger_writes() const;
  bool has_trigger_writes() const { return has_trigger_writes_.load(std::memory_order_acquire); }
  void forget_trigger_writes();

 private:
  mutable std::mutex trigger_mutex_;
  std::set<std::string> trigger_writes_;  // GUARDED_BY(trigger_mutex_)
  std::atomic<bool> has_trigger_writes_{false};
};

class Database {
 public:
  explicit Database(std::shared_ptr<StorageEngine> storage, bool rocks);

  // Checks the storage version (writing it into a fresh store) and seeds the relation-id
  // counter; commits. Throws on failure, having written nothing. Then, once per database, HNSW
  // graphs that keep nodes no search reaches are rebuilt (runtime/hnsw_mend.hpp); a failure of
  // that is logged, and the check runs again at the next open.
  void initialize();
  void mend_hnsw_graphs();

  // A script's transaction over a read or a write storage transaction; the second form opens
  // `into`, which the caller made over `relation_counter()` and keeps, and which holds none yet,
  // over a blind writer (StorageEngine::transact_blind_write) with `blind`.
  std::unique_ptr<ScriptTx> begin_tx(bool write) const;
  void open_tx_in(ScriptTx& into, bool write, bool blind = false) const {
    open_tx(into, write, blind);
  }
  // The stored-relation counter that every transaction of the database shares.
  const std::shared_ptr<std::atomic<std::uint64_t>>& relation_counter() const {
    return relation_counter_;
  }

  // The lock of every name, in the order of the names (created on first use). While any run
  // holds a name's lock (or a handle to it), every run of that name gets that same lock.
  std::vector<std::shared_ptr<RelationLock>> relation_locks(const std::vector<std::string>& names);
  // Drops the entries of `names` (relations that are gone) that nothing outside the table holds:
  // the table keeps no entry for every name ever used. A later run of such a name makes a new
  // lock, which no one can be holding beside it.
  void forget_relation_locks(const std::vector<std::string>& names);
  // The names the lock table holds an entry for.
  std::size_t relation_lock_count();

  // Registers a running query with `cancel`; the returned guard's end removes the entry and sets
  // the flag. A guard moved from owns no entry. Once the registry has held as many entries at a
  // time, registering allocates nothing. `started_at` (seconds since the Unix epoch) is the
  // entry's start where the caller has read the clock already; otherwise it is read here.
  class Registration {
   public:
    Registration(Database& db, std::uint64_t id) : db_(&db), id_(id) {}
    Registration(Registration&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), id_(other.id_) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration& operator=(Registration&&) = delete;
    ~Registration();
    std::uint64_t id() const { return id_; }

   private:
    Database* db_;
    std::uint64_t id_;
  };
  Registration register_query(const QueryCancelFlag& cancel,
                              std::optional<double> started_at = std::nullopt);
  // The entries by id.
  std::map<std::uint64_t, RunningQuery> running() const;
  // Sets the flag of query `id`; false when no such query runs.
  bool kill(std::uint64_t id);

  const FixedRuleRegistry& fixed_rules() const { return *fixed_rules_; }
  // Compiled query programs kept between runs (db/script_cache.hpp).
  ScriptCache& script_cache() const { return *script_cache_; }
  // The catalogue generation a transaction opened now would note.
  std::uint64_t catalogue_generation() const;
  StorageEngine& storage() const { return *storage_; }
  // For tests: called on the opening thread by every `begin_tx` between noting the catalogue
  // generation and opening the storage transaction, to widen that window. Set only while no
  // script runs.
  void set_before_open(std::function<void()> hook) { before_open_ = std::move(hook); }
  bool is_rocks() const { return rocks_; }
  std::uint64_t last_relation_id() const { return relation_counter_->load(); }

 private:
  void open_tx(ScriptTx& tx, bool write, bool blind = false) const;

  std::shared_ptr<StorageEngine> storage_;
  bool rocks_;
  std::shared_ptr<std::atomic<std::uint64_t>> relation_counter_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> query_counter_{0};
  mutable std::mutex registry_mutex_;
  // By ascending id; it keeps its capacity, so that a run's entry costs no allocation.
  std::vector<std::pair<std::uint64_t, RunningQuery>> registry_;  // GUARDED_BY(registry_mutex_)
  const FixedRuleRegistry* fixed_rules_;
  std::shared_ptr<TokenizerCache> tokenizers_;
  std::shared_ptr<CatalogueCache> catalogue_cache_;
  std::shared_ptr<IndexCaches> index_caches_;
  std::shared_ptr<ScriptCache> script_cache_;
  std::function<void()> before_open_;
  ShardedLock lock_table_lock_;
  std::map<std::string, std::shared_ptr<RelationLock>, std::less<>> lock_table_;
};

}  // namespace drelm
