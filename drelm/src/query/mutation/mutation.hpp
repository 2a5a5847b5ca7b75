// Writing a query's result rows into a stored relation: the store options ":create",
// ":replace", ":put", ":insert", ":update", ":rm", ":delete", ":ensure" and ":ensure_not".
//
// Contract:
// - Everything happens in the script's transaction; nothing is undone on error (the runner does
//   not commit a failed script). Rows are applied one at a time in input order and the first
//   error ends the statement; rows not yet read are dropped unread. A set cancel flag ends the
//   statement with eval::killed before its next row.
// - Every branch tests the relation's access level before reading any input row.
// - Indices (plain, full-text, MinHash-LSH, HNSW) are kept in step row by row, before the base
//   row itself is written or removed.
// - Triggers run once per statement, after its rows, through the host (`MutationHost`), which
//   parses and runs trigger scripts with the database's query runner; they run with
//   `fire_triggers` false, so their writes fire no triggers and may not replace a relation.
// - A branch reads the stored previous row of a key only where an index must follow it or
//   changes are collected: a plain put into a bare relation writes blind.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/mutation/extractors.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/returning.hpp"
#include "runtime/script_tx.hpp"
#include "syntax/program.hpp"

namespace drelm {

using WatchedRelations = std::set<std::string, std::less<>>;

// What the mutation needs of the database: parsing and running trigger scripts.
class MutationHost {
 public:
  virtual ~MutationHost() = default;
  // The single query program of a trigger text, parsed with no parameters at `now` (under the
  // read side of the fixed-rule table's lock). Parse errors and ExpectSingleProgram unchanged.
  virtual RuleProgram parse_trigger(std::string_view text, ValidityTs now) = 0;
  // Runs a trigger's program in `tx` with `fire_triggers` false and the given collector,
  // discarding its rows; answers its clean-up ranges.
  virtual std::vector<KeyRange> run_trigger(ScriptTx& tx, RuleProgram program, ValidityTs now,
                                            const WatchedRelations& watched,
                                            ChangeCollector& collector) = 0;
};

// Result rows held in a list, as a row source.
class TupleVectorSequence final : public TupleSequence {
 public:
  explicit TupleVectorSequence(const std::vector<Tuple>& rows) : rows_(rows) {}
  std::optional<Tuple> next() override {
    if (i_ >= rows_.size()) return std::nullopt;
    return rows_[i_++];
  }

 private:
  const std::vector<Tuple>& rows_;
  std::size_t i_ = 0;
};

// Result rows handed over whole, as a row source: each row is moved out as it is read.
class TupleDrainSequence final : public TupleSequence {
 public:
  explicit TupleDrainSequence(std::vector<Tuple> rows) : rows_(std::move(rows)) {}
  std::optional<Tuple> next() override {
    if (i_ >= rows_.size()) return std::nullopt;
    return std::move(rows_[i_++]);
  }

 private:
  std::vector<Tuple> rows_;
  std::size_t i_ = 0;
};

// The per-script arguments of one store option.
struct MutationContext {
  ScriptTx& tx;
  MutationHost* host = nullptr;  // null: the relation's triggers cannot run (refused if needed)
  ValidityTs script_time = 0;
  const WatchedRelations* watched = nullptr;  // null: none
  ChangeCollector& collector;
  bool fire_triggers = true;
  std::string returning_name;  // the target's name with ":returning", else empty
  // The statement's cancel flag (set by its time-out or a kill), read before each row is
  // written, removed or checked; null: never set.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // Where a kept plan keeps its put target's column mapping, which depends only on the plan and
  // the catalogue the plan is pinned to: filled by the first put, used by later ones. Null: the
  // mapping is built for this statement alone.
  std::vector<ColumnExtractor>* kept_put_columns = nullptr;
  // Where a kept plan keeps the catalogue record of its put target (":put" and ":insert"), read
  // by the first put for the catalogue the plan is pinned to. Null: read for this statement.
  std::optional<RelationHandle>* kept_put_target = nullptr;
  // A kept plan's one input row, lent to a put (":put" or ":insert"), which reads it before the
  // row sequence and where it lies; null: the rows are the sequence's alone.
  const Tuple* kept_row = nullptr;
};

// Applies the store option to the rows (each laid out by `headers`) and answers the key ranges
// the runner must delete just before it commits (the replaced relation's rows and those of
// trigger runs).
std::vector<KeyRange> apply_relation_op(MutationContext& ctx, TupleSequence& rows, RelationOp op,
                                        const OutputRelationSpec& spec,
                                        std::span<const Symbol> headers);

// Stores an imperative statement's result under a temporary name ("as _name"): every header
// becomes a key column of type Any? ("(" as "_", ")" dropped), and the relation is replaced
// whole. "Duplicate variable name <n>, please use distinct variables in `as` construct." when
// two headers give one name.
void store_as_relation(ScriptTx& tx, MutationHost* host, std::string_view name,
                       const NamedRows& result, ValidityTs script_time);

}  // namespace drelm
