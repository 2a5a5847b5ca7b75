/*
 * Executes the statements of an imperative script against one RunState, and works out beforehand
 * what the script must lock. Nested blocks are run by recursion in execute_imperative, and break,
 * continue and return travel outwards as BlockOutcome values rather than exceptions, until a loop
 * takes them or the caller receives them. Clauses share the run's transaction, so each sees what
 * earlier ones wrote. The lock and catalogue walks go over the same statement tree but evaluate
 * nothing, since their answers are needed before the transaction opens.
 */
#include "db/imperative.hpp"

#include <cstdio>
#include <map>

#include "data/errors.hpp"
#include "db/named_rows_text.hpp"
#include "db/sys_ops.hpp"
#include "query/eval.hpp"
#include "runtime/relation_read.hpp"
#include "runtime/temp_rename.hpp"

namespace drelm {

namespace {

NamedRows relation_rows(const ScriptTx& tx, std::string_view name) {
  // Read like a rule body reads it: a hidden relation is refused.
  const RelationHandle handle = get_relation(tx, name, false);
  handle.ensure_access(AccessOp::ReadRows);
  return collect_relation_rows(handle, tx);
}

// The rows are handed back even when they were also stored, so a condition or return item with a
// store option still gets its result.
NamedRows run_clause(RunState& run, const ImperativeClause& clause) {
  NamedRows rows = execute_single_program(run, clause.program);
  if (clause.store_as) {
    DbMutationHost host(run.db);
    store_as_relation(run.tx, &host, *clause.store_as, rows, run.now);
  }
  return rows;
}

// Holds when there is at least one row, whatever is in it: a single row containing false still
// counts as true. A clause used as a condition runs in full, its store option included.
bool condition_holds(RunState& run, const ImperativeCondition& condition) {
  const NamedRows rows = std::visit(
      [&](const auto& c) -> NamedRows {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::string>) {
          return relation_rows(run.tx, c);
        } else {
          return run_clause(run, c);
        }
      },
      condition.node);
  return !rows.rows.empty();
}

// A mark of everything a clause can write: the storage transaction, the temporary store, the
// change batches of ":returning" and the clean-up ranges. `undo` takes the run back to the mark.
class ClauseSavepoint {
 public:
  // Only the lengths of the change batches and of the clean-up list are noted, which is enough as
  // long as clauses add at the end and leave earlier entries alone.
  explicit ClauseSavepoint(RunState& run) : run_(run), cleanup_(run.cleanup.size()) {
    for (const auto& [name, records] : run.changes) changes_.emplace(name, records.size());
    run.tx.storage().set_savepoint();
    run.tx.temp.set_savepoint();
  }

  // Drops both savepoints and leaves the writes in place. The noted lengths need no action, as
  // nothing is cut back.
  void keep() {
    run_.tx.storage().pop_savepoint();
    run_.tx.temp.pop_savepoint();
  }

  void undo() {
    run_.tx.storage().rollback_to_savepoint();
    run_.tx.temp.rollback_to_savepoint();
    for (auto it = run_.changes.begin(); it != run_.changes.end();) {
      // A batch that did not exist at the mark goes entirely; one that had 3 records then and has
      // 5 now loses its last 2.
      auto before = changes_.find(it->first);
      if (before == changes_.end()) {
        it = run_.changes.erase(it);
        continue;
      }
      it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(before->second),
                       it->second.end());
      ++it;
    }
    run_.cleanup.resize(cleanup_);
  }

 private:
  RunState& run_;
  std::size_t cleanup_;
  std::map<std::string, std::size_t, std::less<>> changes_;
};

// Whether a statement changes the catalogue without naming a relation to lock (triggers, access
// levels, descriptions): the script must still run in a write transaction.
bool changes_catalogue(const ImperativeStmt& stmt) {
  return std::visit(
      [](const auto& s) -> bool {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, ImperativeStmt::SysOpStmt>) {
          const auto& node = s.op.sys_op.node;
          return std::holds_alternative<SysOp::SetTriggers>(node) ||
                 std::holds_alternative<SysOp::SetAccessLevel>(node) ||
                 std::holds_alternative<SysOp::DescribeRelation>(node);
        } else if constexpr (std::is_same_v<T, ImperativeStmt::If>) {
          // Both branches count, because which one will run is not known when the kind of
          // transaction is chosen.
          for (const auto& b : s.then_branch) {
            if (changes_catalogue(b)) return true;
          }
          for (const auto& b : s.else_branch) {
            if (changes_catalogue(b)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, ImperativeStmt::Loop>) {
          for (const auto& b : s.body) {
            if (changes_catalogue(b)) return true;
          }
          return false;
        } else {
          return false;
        }
      },
      stmt.node);
}

// Gathers the needs of system operations only, from both branches of a condition and from loop
// bodies; the relations that clauses write are added by imperative_locks.
void collect_locks(const ImperativeStmt& stmt, std::vector<LockNeed>& out) {
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, ImperativeStmt::SysOpStmt>) {
          sys_op_locks(s.op.sys_op, out);
        } else if constexpr (std::is_same_v<T, ImperativeStmt::If>) {
          for (const auto& b : s.then_branch) collect_locks(b, out);
          for (const auto& b : s.else_branch) collect_locks(b, out);
        } else if constexpr (std::is_same_v<T, ImperativeStmt::Loop>) {
          for (const auto& b : s.body) collect_locks(b, out);
        }
      },
      stmt.node);
}

}  // namespace

bool imperative_changes_catalogue(const ImperativeProgram& program) {
  for (const auto& stmt : program) {
    if (changes_catalogue(stmt)) return true;
  }
  return false;
}

void imperative_locks(const ImperativeProgram& program, std::vector<LockNeed>& out) {
  // The set lists each written relation once, but a system operation may add the same name again
  // below. That is harmless: HeldLocks merges entries by name, and an exclusive need wins over a
  // shared one.
  std::set<std::string> names;
  for (const auto& stmt : program) collect_write_relation_names(stmt, names);
  for (const auto& name : names) out.push_back({name, false});
  for (const auto& stmt : program) collect_locks(stmt, out);
}

BlockOutcome execute_imperative(RunState& run, const ImperativeProgram& program,
                                const QueryCancelFlag& cancel, bool read_only) {
  BlockOutcome done;
  for (const auto& stmt : program) {
    check_cancel(cancel);
    // An empty result moves on to the next statement; a value ends this list at once and becomes
    // its outcome.
    std::optional<BlockOutcome> early = std::visit(
        [&](const auto& s) -> std::optional<BlockOutcome> {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, ImperativeStmt::Query>) {
            done.rows = run_clause(run, s.clause);
          } else if constexpr (std::is_same_v<T, ImperativeStmt::SysOpStmt>) {
            done.rows = run_sys_op(run, s.op.sys_op, read_only);
            if (s.op.store_as) {
              DbMutationHost host(run.db);
              store_as_relation(run.tx, &host, *s.op.store_as, done.rows, run.now);
            }
          } else if constexpr (std::is_same_v<T, ImperativeStmt::IgnoreErrorQuery>) {
            // What the failed query wrote before failing is undone.
            NamedRows rows;
            bool failed = false;
            ClauseSavepoint mark(run);
            // Only the query itself is covered. The store option is applied after the mark is
            // dropped, so an error in storing is not ignored and leaves the script, as does an
            // exception of another type.
            try {
              rows = execute_single_program(run, s.clause.program);
            } catch (const ErrorReport&) {
              failed = true;
            }
            if (failed) {
              mark.undo();
              done.rows = NamedRows{{"status"}, {{DataValue::str("FAILED")}}, nullptr};
            } else {
              mark.keep();
              if (s.clause.store_as) {
                DbMutationHost host(run.db);
                store_as_relation(run.tx, &host, *s.clause.store_as, rows, run.now);
              }
              done.rows = std::move(rows);
            }
          } else if constexpr (std::is_same_v<T, ImperativeStmt::If>) {
            const bool holds = condition_holds(run, s.condition);
            // The inequality flips the choice for a negated condition: holds true with negated
            // true takes the else branch, holds false with negated true takes the then branch.
            BlockOutcome inner = execute_imperative(
                run, holds != s.negated ? s.then_branch : s.else_branch, cancel, read_only);
            // A break, continue or return inside the branch is passed on unchanged, for an
            // enclosing loop or the caller to act on.
            if (inner.kind != BlockOutcome::Kind::Rows) return inner;
            done.rows = std::move(inner.rows);
          } else if constexpr (std::is_same_v<T, ImperativeStmt::Loop>) {
            done.rows = NamedRows{};
            for (;;) {
              // Needed besides the check before each statement: an empty body has no statements,
              // and without this such a loop could never be cancelled.
              check_cancel(cancel);
              BlockOutcome inner = execute_imperative(run, s.body, cancel, read_only);
              if (inner.kind == BlockOutcome::Kind::Rows) continue;
              if (inner.kind == BlockOutcome::Kind::Return) return inner;
              // An unlabelled break or continue belongs to the innermost loop; a labelled one only
              // to the loop of that label. In loop a inside loop b, a break to b is returned by a
              // and stops b. A continue that is ours falls through to the next round.
              const bool ours = !inner.label || (s.label && *inner.label == *s.label);
              if (!ours) return inner;
              if (inner.kind == BlockOutcome::Kind::Break) break;
            }
          } else if constexpr (std::is_same_v<T, ImperativeStmt::Break> ||
                               std::is_same_v<T, ImperativeStmt::Continue>) {
            BlockOutcome out;
            out.kind = std::is_same_v<T, ImperativeStmt::Break> ? BlockOutcome::Kind::Break
                                                                : BlockOutcome::Kind::Continue;
            out.label = s.label;
            // Kept for the error that run_imperative raises when no loop took the statement.
            out.span = s.span;
            return out;
          } else if constexpr (std::is_same_v<T, ImperativeStmt::Return>) {
            BlockOutcome out;
            out.kind = BlockOutcome::Kind::Return;
            std::shared_ptr<NamedRows> next;
            // Built from the tail so that each result can own the one after it. For items A and B,
            // B is evaluated first, then A is given B as its next, and A is returned. Clauses with
            // side effects therefore run last to first.
            for (auto item = s.returns.rbegin(); item != s.returns.rend(); ++item) {
              NamedRows rows = std::visit(
                  [&](const auto& i) -> NamedRows {
                    if constexpr (std::is_same_v<std::decay_t<decltype(i)>, std::string>) {
                      return relation_rows(run.tx, i);
                    } else {
                      return run_clause(run, i);
                    }
                  },
                  item->node);
              rows.next = std::move(next);
              next = std::make_shared<NamedRows>(std::move(rows));
            }
            // With no items listed, the outcome is still a Return, with empty rows.
            if (next) out.rows = std::move(*next);
            return out;
          } else if constexpr (std::is_same_v<T, ImperativeStmt::TempDebug>) {
            const NamedRows rows = relation_rows(run.tx, s.name);
            std::printf("%s: %s\n", s.name.c_str(), named_rows_debug_text(rows).c_str());
            // Flushed at once so that the text appears while the script is still running, even
            // when stdout is buffered.
            std::fflush(stdout);
            done.rows = NamedRows{};
          } else {
            static_assert(std::is_same_v<T, ImperativeStmt::TempSwap>);
            swap_temp_relations(run.tx, Symbol(ShortStr(s.left)), Symbol(ShortStr(s.right)));
            return BlockOutcome{};
          }
          return std::nullopt;
        },
        stmt.node);
    if (early) return std::move(*early);
  }
  return done;
}

}  // namespace drelm
