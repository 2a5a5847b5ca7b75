// Running one query program inside a script's transaction: the store option's check, the
// running-query registration (with the program's time-out), compilation and evaluation, and the
// store option applied through the mutation paths, with ":returning" and ":sleep".
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "drelm/named_rows.hpp"
#include "query/eval.hpp"
#include "query/mutation/mutation.hpp"
#include "query/shortcut.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/returning.hpp"

namespace drelm {

// What every statement of one script run shares.
struct RunState {
  Database& db;
  ScriptTx& tx;
  ValidityTs now = 0;
  ChangeCollector changes;
  std::vector<KeyRange> cleanup;  // deleted just before the commit
  // The script is one system operation: nothing reads what it writes before the commit.
  bool sole_operation = false;
  // What a kept plan keeps for its top-level program; all null for a fresh one.
  struct Kept {
    // The put target's column mapping and record (MutationContext::kept_put_columns and
    // kept_put_target).
    std::vector<ColumnExtractor>* put_columns = nullptr;
    std::optional<RelationHandle>* put_target = nullptr;
    const QueryShortcut* shortcut = nullptr;  // the evaluation's shortcut (query/shortcut.hpp)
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
