// Query programs kept compiled between runs of the same script text, with their parameters
// bound on each run.
//
// Invariants:
// - A kept plan was parsed and compiled by a transaction that wrote no catalogue entry and
//   whose noted catalogue generation was settled and still current after the compile; it is
//   handed out only for that same generation, and a run from it checks the generation again
//   once its storage transaction is open (a change may commit in between), so it never runs
//   against another catalogue than the one it was compiled against.
// - Its preparation read no parameter value, no clock and no random draw (expr/param_trace.hpp),
//   save options written as a bare parameter (a search's k, ef, radius and score kind, the
//   limit and offset), which a bind checks and sets again as the preparation does, and the
//   arity of fixed-rule applications, which a bind checks again: binding other values into its
//   marked constants and options gives what preparing the script afresh with those values
//   gives. A bind that cannot reproduce that (a parameter missing, constant-rule
//   data that no longer folds or changes its arity) fails, and the caller prepares afresh, which
//   reports whatever error the script has.
// - A plan is used by one run at a time: `take` hands it out, `give_back` returns it with its
//   values cleared. Several plans of one text may exist for runs at the same time.
// - At most kMaxScripts texts and kMaxIdle plans a text are kept, the least recently used text
//   going first. Safe from any number of threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/query_exec.hpp"
#include "expr/expr.hpp"
#include "query/forms.hpp"
#include "query/mutation/extractors.hpp"
#include "query/ra.hpp"
#include "query/shortcut.hpp"

namespace drelm {

struct CachedScript {
  PreparedProgram program;
  std::vector<std::string> param_names;  // by slot
  std::vector<Expr> refolds;             // unfolded constant-rule data, by index
  // Whether `refolds` hold no value any more: binds fold copies of them, so once cleared they
  // stay so.
  bool refolds_cleared = false;
  std::uint64_t generation = 0;
  // The plan's marked constants with their marks in visiting order, noted by the first bind (a
  // kept plan is neither moved nor reshaped, only its values change), and the values of a bind.
  std::vector<std::pair<DataValue*, std::uint32_t>> marked;
  // The plan's searches with options written as parameters and its fixed-rule applications with
  // marked options (whose arity each bind checks again), noted with the marked constants.
  std::vector<SearchSpec*> searches;
  std::vector<FixedGroup*> marked_fixed;
  bool marked_noted = false;
  std::vector<const DataValue*> values;
  // By refold index, the constants of data written as a list of equally long lists of
  // constants, row by row: folding it cannot fail and keeps its width, so a bind builds the
  // value directly. Empty for other data, which is folded and checked as the parser does.
  std::vector<std::optional<std::vector<std::vector<const ExprConst*>>>> literal_rows;
  // The store target's relation lock, looked up by the first kept run (locks are never dropped
  // from the table, so it stays the one every run of that name takes).
  std::shared_ptr<RelationLock> store_lock;
  // The store target's name alone, as the held and the shared names of a kept run's transaction
  // (ScriptTx::held_relations, ScriptTx::shared_relations), filled with `store_lock`.
  std::vector<std::string> store_names;
  std::vector<std::string> store_shared_names;
  // The store target's column mapping and catalogue record, filled by the first kept run's put.
  std::vector<ColumnExtractor> put_columns;
  std::optional<RelationHandle> put_target;
  // The catalogue keys the fresh run looked up (ScriptTx::catalogue_reads): a kept run reads the
  // same relations without looking them up, and a change of one sends it back as well.
  std::set<std::string> catalogue_reads;
  // The query's shortcut (query/shortcut.hpp), looked for by the first kept run.
  std::optional<QueryShortcut> shortcut;
  bool shortcut_noted = false;
  // Where the shortcut's constant row is literal data of one row (by refold index): a bind then
  // leaves that data unfolded, and a run takes the row straight from the bound values
  // (direct_row_values), as folding and the shortcut would give it.
  std::optional<std::uint32_t> direct_row;
  // That row as the last bind gave it, built again in place by each run (its room kept, its
  // values let go when the plan is given back).
  Tuple direct_values;
};

// Whether a prepared program whose preparation read no value may be kept: its store option
// writes no catalogue entry and no temporary relation.
bool can_keep_prepared(const PreparedProgram& program);

// Binds `params` into the plan's marked constants; false (the plan then holding some of them)
// when the plan cannot stand for a fresh preparation with these values.
bool bind_cached_script(CachedScript& script, const ParamMap& params);
// Clears every bound value.
void clear_cached_script(CachedScript& script);
// Notes `direct_row` once the shortcut has been looked for, where it applies.
void note_direct_row(CachedScript& script);
// The bound plan's one query row for its direct row, built in `script.direct_values`; null for a
// plan without one.
Tuple* direct_row_values(CachedScript& script);

class ScriptCache {
 public:
  static constexpr std::size_t kMaxScripts = 64;
  static constexpr std::size_t kMaxIdle = 4;
  // Longer texts are not kept.
  static constexpr std::size_t kMaxTextBytes = 16 * 1024;

  // A plan of `text` compiled at `generation`; null when none is idle.
  std::unique_ptr<CachedScript> take(std::string_view text, std::uint64_t generation);
  // Keeps `script` (its values cleared) for later runs of `text`.
  void give_back(std::string_view text, std::unique_ptr<CachedScript> script);
  // Drops every kept plan.
  void clear();
  // Plans handed out so far.
  std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::uint64_t generation = 0;
    std::vector<std::unique_ptr<CachedScript>> idle;
    std::list<std::string>::iterator recent;
  };
  std::atomic<std::uint64_t> hits_{0};  // written under `mutex_`, read from anywhere
  std::mutex mutex_;
  std::list<std::string> recent_;                   // GUARDED_BY(mutex_), most recent first
  std::map<std::string, Slot, std::less<>> slots_;  // GUARDED_BY(mutex_)
};

}  // namespace drelm
