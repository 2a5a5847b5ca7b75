/*
 * Opens script transactions over one storage engine and keeps the tables that concurrent runs
 * share. initialize has to run before scripts do, since the relation counter starts at 0 and takes
 * the last stored id there. begin_tx makes a ScriptTx and open_tx fills it with the storage
 * transaction and the shared caches. Relation locks and the query registry each sit behind a lock
 * of their own; a registered cancel flag is shared with its run, which is how kill reaches it.
 */
#include "db/database.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "data/log.hpp"
#include "db/allocator_settings.hpp"
#include "db/script_cache.hpp"
#include "fixed_rule/fixed_rules.hpp"
#include "fts/pipeline.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/catalogue_cache.hpp"
#include "runtime/hnsw_mend.hpp"
#include "runtime/index_cache.hpp"
#include "runtime/storage_version.hpp"

namespace drelm {

// `rocks` must match the engine behind `storage`: open_tx passes its negation to reader_view as
// the promise that a reader keeps commits out.
Database::Database(std::shared_ptr<StorageEngine> storage, bool rocks)
    : storage_(std::move(storage)),
      rocks_(rocks),
      fixed_rules_(&default_fixed_rules()),
      tokenizers_(std::make_shared<TokenizerCache>()),
      catalogue_cache_(std::make_shared<CatalogueCache>()),
      index_caches_(std::make_shared<IndexCaches>()),
      script_cache_(std::make_shared<ScriptCache>()) {
  settle_allocator_once();
}

std::uint64_t Database::catalogue_generation() const { return catalogue_cache_->generation(); }

void Database::initialize() {
  {
    // The block ends this write transaction before mend_hnsw_graphs opens its own, because an
    // in-memory writer excludes every other transaction.
    auto tx = storage_->transact(true);
    const auto last = check_storage_version(*tx);
    tx->commit();
    relation_counter_->store(last.id);
  }
  mend_hnsw_graphs();
}

void Database::mend_hnsw_graphs() {
  // A graph that cannot be read is reported by its searches; the check runs again next time.
  try {
    auto tx = begin_tx(true);
    // When nothing was mended the transaction is dropped without a commit.
    if (mend_unreachable_hnsw_graphs(*tx)) commit_script_tx(*tx);
  } catch (const std::exception& e) {
    named_logger("drelm::runtime::hnsw")
        ->error("The check of HNSW graphs for unreachable vectors failed: {}", e.what());
  }
}

std::unique_ptr<ScriptTx> Database::begin_tx(bool write) const {
  auto tx = std::make_unique<ScriptTx>(relation_counter_);
  open_tx(*tx, write);
  return tx;
}

void Database::open_tx(ScriptTx& tx, bool write, bool blind) const {
  // Noted before the storage transaction opens (catalogue_cache.hpp).
  tx.catalogue_generation = catalogue_cache_->generation();
  tx.catalogue_cache = catalogue_cache_;
  const std::uint64_t before = index_caches_->stamp();
  if (before_open_) before_open_();
  // `blind` counts only together with `write`; a blind read opens as a plain read.
  tx.tx = write && blind ? storage_->transact_blind_write() : storage_->transact(write);
  tx.tokenizers = tokenizers_;
  tx.index_caches = index_caches_;
  tx.writer = write;
  // A reader of the in-memory store holds the store's lock, which keeps every commit out.
  if (!write) tx.cache_view = IndexCaches::reader_view(before, index_caches_->stamp(), !rocks_);
}

std::vector<std::shared_ptr<RelationLock>> Database::relation_locks(
    const std::vector<std::string>& names) {
  // Slots are filled by position. For names {a, b, a} with only b in the table, pending becomes
  // {0, 2}; the write pass creates a's lock at 0 and finds it again at 2.
  std::vector<std::shared_ptr<RelationLock>> locks(names.size());
  std::vector<std::size_t> pending;
  {
    ShardedLock::ReadGuard read(lock_table_lock_);
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto found = lock_table_.find(names[i]);
      if (found != lock_table_.end()) {
        locks[i] = found->second;
      } else {
        pending.push_back(i);
      }
    }
  }
  if (!pending.empty()) {
    ShardedLock::WriteGuard write(lock_table_lock_);
    for (std::size_t i : pending) {
      auto& slot = lock_table_[names[i]];
      // Another thread may have made the entry between the two guards; replacing it would give one
      // name two locks.
      if (!slot) slot = std::make_shared<RelationLock>();
      locks[i] = slot;
    }
  }
  return locks;
}

// A caller still holding a handle to a name's lock keeps that entry in the table, as the count is
// then at least 2.
void Database::forget_relation_locks(const std::vector<std::string>& names) {
  if (names.empty()) return;
  ShardedLock::WriteGuard write(lock_table_lock_);
  for (const auto& name : names) {
    auto found = lock_table_.find(name);
    // Every handle is taken from the table under its lock or copied from another handle: with
    // the table's the only one, none can appear while the table is held.
    if (found != lock_table_.end() && found->second.use_count() == 1) lock_table_.erase(found);
  }
}

std::size_t Database::relation_lock_count() {
  ShardedLock::ReadGuard read(lock_table_lock_);
  return lock_table_.size();
}

void RelationLock::learn_trigger_write(const std::string& name) {
  std::lock_guard lock(trigger_mutex_);
  trigger_writes_.insert(name);
  // Set after the insert and under the mutex, so whoever reads true without the mutex finds the
  // name through trigger_writes, unless it was forgotten since.
  has_trigger_writes_.store(true, std::memory_order_release);
}

std::vector<std::string> RelationLock::trigger_writes() const {
  std::lock_guard lock(trigger_mutex_);
  return {trigger_writes_.begin(), trigger_writes_.end()};
}

void RelationLock::forget_trigger_writes() {
  std::lock_guard lock(trigger_mutex_);
  trigger_writes_.clear();
  has_trigger_writes_.store(false, std::memory_order_release);
}

namespace {

using RegistryEntry = std::pair<std::uint64_t, RunningQuery>;

bool id_before(const RegistryEntry& entry, std::uint64_t id) { return entry.first < id; }

}  // namespace

Database::Registration::~Registration() {
  if (db_ == nullptr) return;
  std::lock_guard lock(db_->registry_mutex_);
  auto& registry = db_->registry_;
  auto found = std::lower_bound(registry.begin(), registry.end(), id_, id_before);
  if (found != registry.end() && found->first == id_) {
    // The flag stays true after a normal end too, so a flag reused for another query would start
    // out cancelled.
    found->second.cancel->store(true);
    registry.erase(found);
  }
}

Database::Registration Database::register_query(const QueryCancelFlag& cancel,
                                                std::optional<double> started_at) {
  const std::uint64_t id = query_counter_.fetch_add(1);
  const double now =
      started_at
          ? *started_at
          : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  {
    std::lock_guard lock(registry_mutex_);
    // Ids are drawn before the lock, so a later id may have been entered first.
    auto at = std::lower_bound(registry_.begin(), registry_.end(), id, id_before);
    // If id 5 was entered before id 4, the search for 4 stops at 5's entry and 4 goes in front of
    // it, keeping the order that the binary searches rely on.
    registry_.emplace(at, id, RunningQuery{now, cancel});
  }
  return Registration(*this, id);
}

std::map<std::uint64_t, RunningQuery> Database::running() const {
  std::lock_guard lock(registry_mutex_);
  return {registry_.begin(), registry_.end()};
}

bool Database::kill(std::uint64_t id) {
  std::lock_guard lock(registry_mutex_);
  auto found = std::lower_bound(registry_.begin(), registry_.end(), id, id_before);
  if (found == registry_.end() || found->first != id) return false;
  // The entry stays until its Registration ends, so a second kill before then also returns true.
  found->second.cancel->store(true);
  return true;
}

}  // namespace drelm
