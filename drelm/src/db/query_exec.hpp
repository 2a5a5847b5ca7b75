// Running one query program inside a script's transaction: the store option's check, the
// running-query registration (with the program's time-out), compilation and evaluation, and the
// store option applied through the mutation paths, with ":returning" and ":sleep".
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "drelm/error.hpp"
#include "drelm/named_rows.hpp"
#include "query/eval.hpp"
#include "query/mutation/mutation.hpp"
#include "query/shortcut.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/returning.hpp"

namespace drelm {

// What the runs of one script keep from its first to its last (a rerun after a catalogue change,
// a lost key race or a missing lock runs the same script again): one registration, so that
// "::running" shows one id throughout and "::kill" of that id reaches whichever run is under
// way, and, for a script that is one query program with a time limit, when that query first
// started (its limit keeps counting from there).
// A flag that nothing else holds once its script has ended (no registration, no watchdog, no
// transaction) serves the thread's next script, cleared, so that a script allocates none.
struct ScriptRun {
  ScriptRun();
  ~ScriptRun();
  ScriptRun(const ScriptRun&) = delete;
  ScriptRun& operator=(const ScriptRun&) = delete;

  QueryCancelFlag cancel;  // never null, false until a kill or a time-out
  std::optional<std::chrono::steady_clock::time_point> query_started;
  // The script's deadline, once its query has started with a time limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // Registers the script on the first call, started at `now` (the run's clock, microseconds
  // since the Unix epoch); the flag every run of it watches.
  const QueryCancelFlag& registered(Database& db, ValidityTs now) {
    if (!registration_) {
      registration_.emplace(db.register_query(cancel, static_cast<double>(now) / 1e6));
    }
    return cancel;
  }

 private:
  std::optional<Database::Registration> registration_;
};

// Thrown in place of a RocksDB writer's "Resource busy" error: a write of stored relation
// `relation` lost a key race (another script wrote the same keys after this one's snapshot was
// taken, and committed first). Nothing is committed; the script runs again from the start, when
// its rows are read afresh after the other's commit.
struct KeyRaceLost {
  std::string relation;
  ErrorReport error;  // RocksDB's
};

// Whether `e` is RocksDB's answer to a write that lost a key race.
bool is_key_race(const ErrorReport& e);

// What every statement of one script run shares.
struct RunState {
  Database& db;
  ScriptTx& tx;
  ValidityTs now = 0;
  ChangeCollector changes;
  std::vector<KeyRange> cleanup;  // deleted just before the commit
  // The script is one system operation: nothing reads what it writes before the commit.
  bool sole_operation = false;
  // Set where the script is one query program: that program runs under the script's
  // registration and start rather than its own.
  ScriptRun* script = nullptr;
  // What a kept plan keeps for its top-level program; all null for a fresh one.
  struct Kept {
    // The put target's column mapping and record (MutationContext::kept_put_columns and
    // kept_put_target).
    std::vector<ColumnExtractor>* put_columns = nullptr;
    std::optional<RelationHandle>* put_target = nullptr;
    const QueryShortcut* shortcut = nullptr;  // the evaluation's shortcut (query/shortcut.hpp)
    // The query's one row itself, lent by the plan in place of evaluating it: a put reads it
    // where it lies (MutationContext::kept_row), any other use takes it over.
    Tuple* row = nullptr;
  } kept{};
};

// A query program checked against the catalogue (its store option's target) and compiled.
struct PreparedProgram {
  std::optional<RelationSpec> store;
  std::optional<double> sleep;
  PreparedQuery query;
};
// Throws the first error of the store option's check or of the compile stages; nothing runs.
PreparedProgram prepare_program(const ScriptTx& tx, RuleProgram program);

// Runs a prepared top-level program in `run`, leaving `program` as it was. `check_store` checks
// the store option's target first, as preparing it does, for a program prepared in another
// transaction.
NamedRows execute_prepared_program(RunState& run, const PreparedProgram& program, bool check_store);

// The program's rows, or the store option's answer; its clean-up ranges join `run.cleanup`.
// `top_level` is false for trigger programs (their writes fire no triggers and may not replace
// a relation). Throws ErrorReport.
NamedRows execute_single_program(RunState& run, RuleProgram program, bool top_level = true);

// The mutation paths' way back into the database: parsing and running trigger programs.
class DbMutationHost final : public MutationHost {
 public:
  explicit DbMutationHost(Database& db) : db_(db) {}
  RuleProgram parse_trigger(std::string_view text, ValidityTs now) override;
  std::vector<KeyRange> run_trigger(ScriptTx& tx, RuleProgram program, ValidityTs now,
                                    const WatchedRelations& watched,
                                    ChangeCollector& collector) override;

 private:
  Database& db_;
};

}  // namespace drelm
