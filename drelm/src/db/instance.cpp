// run_script: run a query program from its kept plan when there is one (db/script_cache.hpp);
// otherwise parse, take the relation locks (in name order, before the transaction, until after
// its commit), run one of the three executors in one transaction, delete the clean-up ranges,
// commit, and keep the plan of a query program that may be kept. A kept plan whose catalogue
// generation has moved by the time its transaction is open gives way to a fresh preparation in
// that transaction. A RocksDB writer (which reads each commit as it lands) whose catalogue moved
// while it ran commits nothing and runs again from the start, a bounded number of times; so does
// a run that wrote a relation without its lock (a trigger's target), holding it the next time,
// and one whose write lost a key race to another writer. Every run of a script is one running
// query (one id, one cancel flag), and a time limit of its one query program keeps counting from
// that program's first start; a kill or a time-out ends the script at once.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "data/errors.hpp"
#include "data/value_text.hpp"
#include "db/database.hpp"
#include "db/imperative.hpp"
#include "db/script_cache.hpp"
#include "db/sys_ops.hpp"
#include "drelm/db.hpp"
#include "expr/param_trace.hpp"
#include "parse/parse_script.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/catalogue_cache.hpp"
#include "runtime/index_cache.hpp"
#include "storage/rocks.hpp"

namespace drelm {

namespace {

ValidityTs current_validity() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether a writer takes `lock` exclusively where it would take it shared: its relation was last
// seen with an HNSW index (RelationLock::serial_writers).
bool writes_serially(const RelationLock& lock) {
  return lock.serial_writers.load(std::memory_order_relaxed);
}

// What the runs of one script share: its registration, flag and first start (ScriptRun), and
// the relations whose locks the last run took for its own targets (those that learn what their
// triggers write).
struct Attempt {
  ScriptRun script;
  std::vector<std::shared_ptr<RelationLock>> targets;
  // The one target of a run from a kept plan that took its lock alone, held here rather than in
  // `targets` so that such a run allocates no list (`targets` is then empty).
  std::shared_ptr<RelationLock> kept_target;
  bool writer = false;  // whether the last run's transaction could write
  // The relations the committed run removed (ScriptTx::vacated_names).
  std::vector<std::string> vacated;
  // The relations whose keys a run lost to another writer (KeyRaceLost): later runs hold their
  // locks exclusively, so that no writer of them runs beside.
  std::set<std::string> raced;
};

// The relation locks of one run, held until it ends. Each target brings the relations its
// triggers were found to write (RelationLock::trigger_writes). Names are merged (exclusive wins)
// and taken in name order, so two runs never wait on each other in a cycle.
class HeldLocks {
 public:
  HeldLocks(Database& db, const std::vector<LockNeed>& needs, Attempt& attempt) {
    std::map<std::string, bool> merged;
    for (const auto& need : needs) merged[need.name] |= need.exclusive;
    std::vector<std::string> names;
    for (const auto& [name, exclusive] : merged) names.push_back(name);
    attempt.targets = db.relation_locks(names);
    attempt.kept_target.reset();
    std::vector<std::string> learned;
    for (const auto& lock : attempt.targets) {
      if (!lock->has_trigger_writes()) continue;
      for (auto& name : lock->trigger_writes()) {
        if (merged.emplace(name, false).second) learned.push_back(std::move(name));
      }
    }
    // A relation whose keys an earlier run lost to another writer is written alone.
    for (const auto& name : attempt.raced) {
      if (auto found = merged.find(name); found != merged.end()) found->second = true;
    }
    names.clear();
    for (const auto& [name, exclusive] : merged) names.push_back(name);
    auto locks = learned.empty() ? attempt.targets : db.relation_locks(names);
    std::size_t i = 0;
    for (const auto& [name, exclusive] : merged) {
      if (exclusive || writes_serially(*locks[i])) {
        exclusive_.push_back(std::make_unique<ShardedLock::WriteGuard>(*locks[i]));
      } else {
        shared_.push_back(std::make_unique<ShardedLock::ReadGuard>(*locks[i]));
        shared_names_.push_back(name);  // in name order
      }
      ++i;
    }
    names_ = std::move(names);
    locks_ = std::move(locks);
  }

  // Notes in `tx` which locks its writes may count on (ScriptTx::serial_upkeep).
  void note_in(ScriptTx& tx, Attempt& attempt) {
    tx.serial_upkeep = tx.writer;
    attempt.writer = tx.writer;
    tx.shared_relations = std::move(shared_names_);
    tx.held_relations = std::move(names_);
  }

 private:
  std::vector<std::shared_ptr<RelationLock>> locks_;  // outlive the guards below
  std::vector<std::string> names_;                    // every name held, sorted
  std::vector<std::string> shared_names_;
  std::vector<std::unique_ptr<ShardedLock::ReadGuard>> shared_;
  std::vector<std::unique_ptr<ShardedLock::WriteGuard>> exclusive_;
};

// Thrown in place of a RocksDB writer's commit when a catalogue change committed while it ran:
// such a writer reads each commit as it lands, so its plan, its rows and its put target may come
// from two catalogues. The script then runs again from the start.
struct CatalogueMoved {};

// Whether, for a RocksDB writer, a catalogue change may have committed since `tx` noted its
// generation: one began since, or one was committing then (its storage commit may land before
// the generation moves on). A reader reads one snapshot, and the in-memory engine's writer
// excludes every other writer from before its first read.
// Only a change of a relation the run looked up, wrote or locked counts (its record holds its
// columns, indices and triggers); one of other relations leaves every read of the run as it was.
bool catalogue_moved(const Database& db, const ScriptTx& tx) {
  if (!tx.writer || !db.is_rocks() ||
      (CatalogueCache::is_settled(tx.catalogue_generation) &&
       db.catalogue_generation() == tx.catalogue_generation)) {
    return false;
  }
  if (tx.catalogue_read_all || !tx.catalogue_cache) return true;
  std::set<std::string> keys = tx.catalogue_reads;
  if (tx.kept_catalogue_reads != nullptr) {
    keys.insert(tx.kept_catalogue_reads->begin(), tx.kept_catalogue_reads->end());
  }
  keys.insert(tx.catalogue_writes.begin(), tx.catalogue_writes.end());
  for (const auto& name : tx.held_relations) keys.insert(catalogue_key(name));
  return tx.catalogue_cache->touched_since(tx.catalogue_generation, keys);
}

void finish(RunState& run, Attempt& attempt) {
  if (catalogue_moved(run.db, run.tx)) throw CatalogueMoved{};
  for (const auto& [lower, upper] : run.cleanup) {
    run.tx.storage().del_range_from_persisted(lower, upper);
    // Each range is a removed relation's rows, under its 8-byte big-endian id.
    std::uint64_t id = 0;
    for (std::size_t i = 0; i < 8 && i < lower.size(); ++i) {
      id = id << 8 | static_cast<unsigned char>(lower[i]);
    }
    run.tx.note_written(id);
  }
  IndexCacheCommit bracket(run.tx);
  commit_script_tx(run.tx);
  bracket.landed();
  attempt.vacated = std::move(run.tx.vacated_names);
}

// Whether a query program's store option locks its target; refused for a read-only run.
bool store_needs_lock(const std::optional<RelationSpec>& store, bool read_only) {
  if (!store || is_temp_relation_name(store->spec.name.view())) return false;
  if (read_only) throw adhoc_error("write lock required for read-only query");
  return true;
}

// The relation locks a query program's store option needs.
std::vector<LockNeed> program_locks(const std::optional<RelationSpec>& store, bool read_only) {
  std::vector<LockNeed> needs;
  if (store_needs_lock(store, read_only))
    needs.push_back({std::string(store->spec.name.view()), false});
  return needs;
}

// Whether `tx` read a catalogue that a plan may be kept for (script_cache.hpp).
bool catalogue_keepable(const Database& db, const ScriptTx& tx) {
  return !tx.catalogue_written && CatalogueCache::is_settled(tx.catalogue_generation) &&
         db.catalogue_generation() == tx.catalogue_generation;
}

// Prepares and runs a query program in `tx`, whose locks the caller holds; the plan is kept for
// `text` when it may be (`trace` non-null: it was parsed under that trace).
NamedRows run_program_in(Database& db, ScriptTx& tx, RuleProgram program, ValidityTs now,
                         std::string_view text, ParamTrace* trace, Attempt& attempt) {
  RunState run{db, tx, now, {}, {}};
  run.script = &attempt.script;
  auto script = std::make_unique<CachedScript>();
  {
    const ParamTraceScope scope(trace);
    script->program = prepare_program(tx, std::move(program));
  }
  const bool keep = trace != nullptr && !trace->depends_on_values &&
                    can_keep_prepared(script->program) && catalogue_keepable(db, tx);
  const std::uint64_t generation = tx.catalogue_generation;
  NamedRows rows = execute_prepared_program(run, script->program, false);
  finish(run, attempt);
  if (keep) {
    script->catalogue_reads = tx.catalogue_reads;
    script->param_names = std::move(trace->names);
    script->refolds = std::move(trace->refolds);
    script->generation = generation;
    db.script_cache().give_back(text, std::move(script));
  }
  return rows;
}

// Runs a query program parsed under `trace` in a transaction of its own.
NamedRows run_program(Database& db, RuleProgram program, ValidityTs now, bool read_only,
                      std::string_view text, ParamTrace* trace, Attempt& attempt) {
  std::vector<LockNeed> needs = program_locks(program.options.store, read_only);
  const bool writes = !needs.empty();
  HeldLocks locks(db, needs, attempt);
  auto tx = db.begin_tx(writes);
  locks.note_in(*tx, attempt);
  return run_program_in(db, *tx, std::move(program), now, text, trace, attempt);
}

// Runs `text` from a kept plan; nothing when no plan serves (nothing has been done then).
std::optional<NamedRows> run_kept_program(Database& db, std::string_view text,
                                          const ParamMap& params, ValidityTs now, bool read_only,
                                          Attempt& attempt) {
  ScriptCache& cache = db.script_cache();
  const std::uint64_t generation = db.catalogue_generation();
  if (!CatalogueCache::is_settled(generation)) return std::nullopt;
  std::unique_ptr<CachedScript> script = cache.take(text, generation);
  if (!script) return std::nullopt;
  if (!bind_cached_script(*script, params)) {
    cache.give_back(text, std::move(script));
    return std::nullopt;
  }
  // The one lock such a program takes, as HeldLocks would take it. The text names the same store
  // target whatever the catalogue holds.
  const bool writes = store_needs_lock(script->program.store, read_only);
  // The target's lock, kept alive by `attempt.kept_target` until the script ends.
  RelationLock* store_lock = nullptr;
  std::optional<ShardedLock::ReadGuard> lock;
  std::optional<ShardedLock::WriteGuard> serial_lock;
  // Where the target's triggers write other relations; made only then, so that the common run
  // makes no zeroed place for it.
  std::unique_ptr<HeldLocks> held;
  // The name lists a kept run hands its transaction are the plan's own, lent for the run and
  // taken back after it (swapped, both ways), so that a run allocates none.
  bool lend_names = false;
  bool lend_shared = false;
  if (writes) {
    if (!script->store_lock) {
      std::string name(script->program.store->spec.name.view());
      script->store_lock = std::move(db.relation_locks({name})[0]);
      script->store_names = {name};
      script->store_shared_names = {std::move(name)};
    }
    attempt.targets.clear();
    attempt.kept_target = script->store_lock;
    store_lock = attempt.kept_target.get();
    if (store_lock->has_trigger_writes() || !attempt.raced.empty()) {
      held = std::make_unique<HeldLocks>(
          db, std::vector<LockNeed>{{script->store_names.front(), false}}, attempt);
    } else if (writes_serially(*store_lock)) {
      serial_lock.emplace(*store_lock);
      lend_names = true;
    } else {
      lock.emplace(*store_lock);
      lend_names = lend_shared = true;
    }
  }
  // A put of the one literal row of its text reads nothing before it writes: its writes need no
  // check against what others committed meanwhile, unless it comes to read the rows it
  // replaces (for its target's indices, triggers or ":returning"), when it checks them from then
  // on (put_rows). A run prepared afresh below checks them from the start.
  const bool blind =
      writes && !held && script->direct_row && script->program.store->op == RelationOp::Put;
  // On the stack: a kept run allocates no transaction record.
  ScriptTx tx(db.relation_counter());
  db.open_tx_in(tx, writes, blind);
  if (held) {
    held->note_in(tx, attempt);
  } else {
    tx.serial_upkeep = tx.writer;
    attempt.writer = tx.writer;
    if (lend_shared) tx.shared_relations.swap(script->store_shared_names);
    if (lend_names) tx.held_relations.swap(script->store_names);
  }
  // Read once the storage transaction is open: a catalogue change that committed since the plan's
  // generation was noted (opening may have waited for it) moved the generation on, and this
  // transaction reads that change. The script is then prepared afresh in this transaction.
  if (db.catalogue_generation() != generation) {
    script.reset();
    tx.storage().check_writes();
    RuleProgram program = require_single_program(parse_script(text, params, db.fixed_rules(), now));
    return run_program_in(db, tx, std::move(program), now, text, nullptr, attempt);
  }
  tx.kept_catalogue_reads = &script->catalogue_reads;
  RunState run{db, tx, now, {}, {}};
  run.script = &attempt.script;
  run.kept.put_columns = &script->put_columns;
  run.kept.put_target = &script->put_target;
  if (Tuple* row = direct_row_values(*script)) {
    run.kept.row = row;
  } else if (!script->shortcut_noted) {
    script->shortcut = find_query_shortcut(script->program.query);
    script->shortcut_noted = true;
    note_direct_row(*script);
  }
  if (script->shortcut) run.kept.shortcut = &*script->shortcut;
  // The store option was checked when the plan was prepared, against this same catalogue.
  NamedRows rows = execute_prepared_program(run, script->program, false);
  finish(run, attempt);
  if (lend_shared) tx.shared_relations.swap(script->store_shared_names);
  if (lend_names) tx.held_relations.swap(script->store_names);
  cache.give_back(text, std::move(script));
  return rows;
}

NamedRows run_imperative(Database& db, const ImperativeProgram& program, ValidityTs now,
                         bool read_only, Attempt& attempt) {
  std::vector<LockNeed> needs;
  imperative_locks(program, needs);
  if (!needs.empty() && read_only) {
    throw adhoc_error("Read-only imperative program attempted to acquire write locks");
  }
  const bool writes = !needs.empty() || (!read_only && imperative_changes_catalogue(program));
  HeldLocks locks(db, needs, attempt);
  auto tx = db.begin_tx(writes);
  locks.note_in(*tx, attempt);
  RunState run{db, *tx, now, {}, {}};
  const QueryCancelFlag& cancel = attempt.script.registered(db, now);
  tx->cancel = cancel;  // the system operations among its statements watch it too
  BlockOutcome outcome = execute_imperative(run, program, cancel, read_only);
  if (outcome.kind == BlockOutcome::Kind::Break || outcome.kind == BlockOutcome::Kind::Continue) {
    throw report_dangling_control_flow(outcome.span);
  }
  finish(run, attempt);
  return std::move(outcome.rows);
}

// After an index or a relation was removed, its writers run side by side again until one finds
// an HNSW index on it (RelationLock::serial_writers).
void forget_serial_writers(Database& db, const SysOp& op) {
  std::vector<std::string> names;
  if (const auto* drop = std::get_if<SysOp::DropIndex>(&op.node)) {
    names.emplace_back(drop->relation.view());
  } else if (const auto* removed = std::get_if<SysOp::RemoveRelations>(&op.node)) {
    for (const auto& r : removed->relations) names.emplace_back(r.view());
  } else {
    return;
  }
  for (const auto& lock : db.relation_locks(names)) lock->serial_writers.store(false);
}

NamedRows run_system(Database& db, const SysOp& op, ValidityTs now, bool read_only,
                     Attempt& attempt) {
  if (auto rows = run_registry_op(db, op)) return std::move(*rows);
  std::vector<LockNeed> needs;
  if (!read_only) sys_op_locks(op, needs);
  HeldLocks locks(db, needs, attempt);
  auto tx = db.begin_tx(!read_only);
  locks.note_in(*tx, attempt);
  // Listed by "::running" and ended by "::kill" as a query is.
  tx->cancel = attempt.script.registered(db, now);
  RunState run{db, *tx, now, {}, {}, true};
  NamedRows rows = run_sys_op(run, op, read_only);
  check_tx_cancel(*tx);
  finish(run, attempt);
  forget_serial_writers(db, op);
  if (const auto* set = std::get_if<SysOp::SetTriggers>(&op.node)) {
    db.relation_locks({std::string(set->relation.view())})[0]->forget_trigger_writes();
  }
  return rows;
}

}  // namespace

DatabaseInstance::DatabaseInstance(Kind kind, std::shared_ptr<Database> db)
    : kind_(kind), db_(std::move(db)) {}

namespace {

// One run of `script`, from its kept plan when there is one.
NamedRows run_once(Database& db, std::string_view script, const Params& params, bool read_only,
                   Attempt& attempt) {
  const ValidityTs now = current_validity();
  if (auto rows = run_kept_program(db, script, params, now, read_only, attempt)) {
    return std::move(*rows);
  }
  ParamTrace trace;
  ParsedScript parsed = [&] {
    const ParamTraceScope scope(&trace);
    return parse_script(script, params, db.fixed_rules(), now);
  }();
  return std::visit(
      [&](auto& node) -> NamedRows {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, RuleProgram>) {
          const bool keepable =
              !trace.depends_on_values && script.size() <= ScriptCache::kMaxTextBytes;
          return run_program(db, std::move(node), now, read_only, script,
                             keepable ? &trace : nullptr, attempt);
        } else if constexpr (std::is_same_v<T, ImperativeProgram>) {
          return run_imperative(db, node, now, read_only, attempt);
        } else {
          return run_system(db, node, now, read_only, attempt);
        }
      },
      parsed.node);
}

// Runs of one script that a catalogue change committing meanwhile may send back to the start.
constexpr int kRunAttempts = 10;
// Runs of one script sent back to take a relation's lock, or to take it exclusively
// (LockMissing).
constexpr int kLockReruns = 64;
// Runs of one script sent back by a lost key race (KeyRaceLost). The next run holds the lock of
// that relation exclusively, so it meets no other writer of it (writers of a relation hold its
// lock), and reads its rows after the winner's commit.
constexpr int kRaceReruns = 16;

// Whether the script must end now: killed, or past its time limit. The flag is set by both,
// but the watchdog watches only while a run is under way.
bool script_ends(const ScriptRun& script) {
  return script.cancel->load(std::memory_order_relaxed) ||
         (script.deadline && std::chrono::steady_clock::now() >= *script.deadline);
}

// Waits until `done` holds, `patience` has passed, or the script must end.
template <class F>
void wait_between_runs(const ScriptRun& script, std::chrono::microseconds patience, F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done() && !script_ends(script) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Waits (a while at most) until no catalogue change is committing, so that the next run does not
// note a generation that is bound to move.
void wait_for_settled_catalogue(const Database& db, const ScriptRun& script) {
  wait_between_runs(script, std::chrono::seconds(2),
                    [&] { return CatalogueCache::is_settled(db.catalogue_generation()); });
}

// A pause before the rerun that follows the `n`th lost key race, growing with n and varied from
// script to script, so that writers of the same keys stop meeting at the same moment.
void pause_after_race(const ScriptRun& script, int n) {
  if (n <= 1) return;  // the first rerun follows at once
  thread_local std::uint64_t seed = std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1;
  seed ^= seed << 13;
  seed ^= seed >> 7;
  seed ^= seed << 17;
  const std::uint64_t most = std::min<std::uint64_t>(std::uint64_t{25} << std::min(n, 7), 3000);
  const auto pause = std::chrono::microseconds(static_cast<std::int64_t>(seed % most));
  wait_between_runs(script, pause, [] { return false; });
}

}  // namespace

std::expected<NamedRows, ErrorReport> DatabaseInstance::run_script(std::string_view script,
                                                                   Params params,
                                                                   bool read_only) const {
  int lock_reruns = 0;
  int race_reruns = 0;
  Attempt attempt;
  // A kill or a time-out that came between two runs ends the script as it would have ended the
  // run.
  for (int attempt_no = 1, runs = 0;; ++attempt_no, ++runs) {
    if (runs > 0 && script_ends(attempt.script)) return std::unexpected(report_process_killed());
    const std::uint64_t noted = db_->catalogue_generation();
    attempt.writer = false;
    // A failure may come of reads from two catalogues too (catalogue_moved), when a RocksDB
    // writer's catalogue moved meanwhile: that run is tried again as well (a reader reads one
    // snapshot). A kill or a time-out ends the script whatever the catalogue did.
    auto again = [&](const ErrorReport* report) {
      if (report != nullptr && report->code() == std::string_view("eval::killed")) return false;
      return attempt_no < kRunAttempts && db_->is_rocks() && !read_only && attempt.writer &&
             db_->catalogue_generation() != noted;
    };
    // A write that lost a key race to another script: nothing was committed, and the next run
    // reads the keys after the other's commit.
    // At the bound, RocksDB's error is the cause of one that says what happened.
    auto race_lost = [&](const std::string& relation,
                         const ErrorReport& error) -> std::optional<ErrorReport> {
      if (++race_reruns < kRaceReruns) {
        --attempt_no;
        if (!relation.empty() && attempt.raced.insert(relation).second) return std::nullopt;
        pause_after_race(attempt.script, race_reruns);
        return std::nullopt;
      }
      const std::string what =
          relation.empty() ? "the same keys" : "the same keys of relation '" + relation + "'";
      return error.wrap("another script wrote " + what + " while this one ran, " +
                        std::to_string(kRaceReruns) +
                        " times over; try again when the other writers are done");
    };
    try {
      NamedRows rows = run_once(*db_, script, params, read_only, attempt);
      // The locks of relations it removed may go, now that it holds none of them.
      attempt.targets.clear();
      attempt.kept_target.reset();
      db_->forget_relation_locks(attempt.vacated);
      return rows;
    } catch (const CatalogueMoved&) {
      if (attempt_no == kRunAttempts) {
        return std::unexpected(
            report_from_std_error("the catalogue changed while the script ran, " +
                                  std::to_string(kRunAttempts) + " times over; try again"));
      }
      wait_for_settled_catalogue(*db_, attempt.script);
    } catch (const KeyRaceLost& e) {
      if (auto failed = race_lost(e.relation, e.error)) return std::unexpected(std::move(*failed));
    } catch (const LockMissing& e) {
      // Nothing was committed; the next run takes that relation's lock (exclusively when asked).
      // Each rerun follows a new finding (the flags are cleared only by an index or relation
      // removal or by new triggers).
      if (++lock_reruns == kLockReruns) {
        return std::unexpected(report_from_std_error("the indices of relation '" + e.relation +
                                                     "' kept changing while the script ran"));
      }
      auto lock = db_->relation_locks({e.relation})[0];
      if (e.exclusive) lock->serial_writers.store(true);
      for (const auto& target : attempt.targets) {
        if (target != lock) target->learn_trigger_write(e.relation);
      }
      if (attempt.kept_target && attempt.kept_target != lock) {
        attempt.kept_target->learn_trigger_write(e.relation);
      }
      --attempt_no;
    } catch (const ErrorReport& e) {
      if (is_key_race(e) && attempt.writer) {
        if (auto failed = race_lost("", e)) return std::unexpected(std::move(*failed));
        continue;
      }
      if (!again(&e)) return std::unexpected(e);
      wait_for_settled_catalogue(*db_, attempt.script);
    } catch (const std::exception& e) {
      if (!again(nullptr)) return std::unexpected(report_from_std_error(e));
      wait_for_settled_catalogue(*db_, attempt.script);
    }
  }
}

std::expected<DatabaseInstance, ErrorReport> open_database(std::string_view engine,
                                                           std::string_view path,
                                                           std::string_view options) {
  try {
    auto storage = open_storage_engine(engine, std::filesystem::path(path), options);
    const bool rocks = engine == "rocksdb";
    auto db = std::make_shared<Database>(std::move(storage), rocks);
    db->initialize();
    return DatabaseInstance(rocks ? DatabaseInstance::Kind::RocksDb : DatabaseInstance::Kind::Mem,
                            std::move(db));
  } catch (const ErrorReport& e) {
    return std::unexpected(e);
  } catch (const std::exception& e) {
    return std::unexpected(report_from_std_error(e));
  }
}

std::expected<SalvageReport, ErrorReport> salvage_database(std::string_view damaged,
                                                           std::string_view into) {
  try {
    return salvage_rocksdb_folder(std::filesystem::path(damaged), std::filesystem::path(into));
  } catch (const ErrorReport& e) {
    return std::unexpected(e);
  } catch (const std::exception& e) {
    return std::unexpected(report_from_std_error(e));
  }
}

std::string named_rows_debug_text(const NamedRows& rows) {
  std::string out = "NamedRows { headers: [";
  for (std::size_t i = 0; i < rows.headers.size(); ++i) {
    if (i) out += ", ";
    quoted_str_text(rows.headers[i], out);
  }
  out += "], rows: [";
  for (std::size_t r = 0; r < rows.rows.size(); ++r) {
    if (r) out += ", ";
    out += '[';
    for (std::size_t c = 0; c < rows.rows[r].size(); ++c) {
      if (c) out += ", ";
      data_value_text(rows.rows[r][c], out);
    }
    out += ']';
  }
  out += "], next: ";
  out += rows.next ? "Some(" + named_rows_debug_text(*rows.next) + ")" : std::string("None");
  out += " }";
  return out;
}

}  // namespace drelm
