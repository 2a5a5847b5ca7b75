// Evaluation of compiled strata by semi-naive epochs, with the result limit, cancellation, the
// output sort and the query run that ties the stages together.
//
// Contract:
// - Failures are thrown as ErrorReport; the first error of any rule ends the evaluation.
// - The cancel flag is read after every rule run and every few thousand rows of any loop that
//   can run long (rows of a rule, sorting, fixed rules); a set flag ends the query with
//   eval::killed.
// - Rule groups of an epoch run one after the other in the stratum's key order, so results and
//   errors are deterministic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "query/compiler.hpp"
#include "query/ra_iter.hpp"
#include "query/watchdog.hpp"

namespace drelm {

// CancelFlag and check_cancel: query/ra_iter.hpp.

// The bound on the entry's rows of a query with a limit (and no sort keys).
struct ResultLimiter {
  std::optional<std::uint64_t> total;  // limit + offset
  std::optional<std::uint64_t> skip;   // offset
  std::atomic<std::uint64_t> counter{0};

  static std::unique_ptr<ResultLimiter> for_options(const QueryOutputOptions& options);
};

struct EvalResult {
  EpochStore entry;
  bool limited = false;  // the entry was evaluated under the limiter: skip-marked rows are out
};

// `layouts`: kept between evaluations of these strata (none: worked out for this one alone).
EvalResult evaluate_strata(const ScriptTx& tx, const CompiledProgram& strata,
                           const StoreLifetimes& lifetimes, ResultLimiter& limiter,
                           const CancelFlag& cancel, RaPlanLayouts* layouts = nullptr);

// Every row of the entry's total, stably sorted by the keys (columns named by `head`).
std::vector<Tuple> sort_output_rows(const EpochStore& entry, const std::vector<SortKey>& keys,
                                    const std::vector<Symbol>& head, const CancelFlag& cancel);

// The catalogue as the compiler sees it, over a script's transaction.
class ScriptCatalog final : public CatalogView {
 public:
  explicit ScriptCatalog(const ScriptTx& tx) : tx_(tx) {}
  RelationHandle get_relation(std::string_view name) override;

 private:
  const ScriptTx& tx_;
};

// The answer of a query program: column names and rows after assertion, sort, offset and limit.
struct QueryRows {
  std::vector<Symbol> headers;
  std::vector<Tuple> rows;
};

// A query program compiled in a script's transaction, with the names of its output columns.
struct PreparedQuery {
  std::vector<Symbol> headers;
  CompiledQuery compiled;
  // Filled by its runs, which come one at a time.
  mutable RaPlanLayouts layouts;
};
// Throws the first error of the compile stages; nothing runs.
PreparedQuery prepare_query_program(const ScriptTx& tx, RuleProgram prog);

// Evaluates a prepared program in `tx`. A stored-relation output option is not applied here:
// the rows returned are those the output would write. A time-out in the options sets `cancel`
// once it has passed since `started` (the query's own start; one watchdog thread serves every
// query). Given `deadline`, the time-out's ticket is left there, still armed, so that it also
// covers what the caller does next with the rows (writing them); otherwise it ends with the
// evaluation.
QueryRows run_prepared_query(
    const ScriptTx& tx, PreparedQuery query, CancelFlag cancel,
    std::optional<WatchdogTicket>* deadline = nullptr,
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());
// The same, leaving `query` as it was, so that it can run again.
QueryRows run_prepared_query_again(
    const ScriptTx& tx, const PreparedQuery& query, CancelFlag cancel,
    std::optional<WatchdogTicket>* deadline = nullptr,
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());

// Both steps.
QueryRows run_query_program(const ScriptTx& tx, RuleProgram prog, CancelFlag cancel);

}  // namespace drelm
