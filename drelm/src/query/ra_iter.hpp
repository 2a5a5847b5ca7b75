// Running plans: every plan node becomes an iterator that fills the caller's tuple.
//
// Contract:
// - `next(out)` replaces `out` with the next row (one value per output binding of the node) and
//   answers true, or answers false at the end. A row's error (an expression that fails, a
//   filter that is no boolean, a storage error) is thrown; the evaluator stops at the first.
// - Iterators refer to the plan, the transaction and the rule stores, which must outlive them
//   and stay unchanged while they run. One thread drives an iterator at a time.
// - A rule store is read through its delta view when its rule is the run's delta rule, through
//   its total otherwise; the right side of a negated join always reads the total.
// - A set cancel flag ends a run within a few thousand rows read or dropped, with eval::killed.
// - A row pulled through a plan deeper than the thread's stack has room for fails with
//   eval::plan_too_deep (see data/stack_room.hpp).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "query/ra.hpp"
#include "runtime/epoch_store.hpp"
#include "runtime/script_tx.hpp"

namespace drelm {

class TupleIter {
 public:
  virtual ~TupleIter() = default;
  virtual bool next(Tuple& out) = 0;
  // Starts over from the first row, reading the stores as they are now, as a newly built
  // iterator would; false where this kind cannot (it is then built anew).
  virtual bool reset() { return false; }
};
using TupleIterBox = std::unique_ptr<TupleIter>;

using EpochStores = std::map<RuleSymbol, EpochStore>;

// A query's cancel flag: set by its time-out or by a kill.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Throws eval::killed when the flag is set.
void check_cancel(const CancelFlag& cancel);

// The column positions of each join and filter of a plan, worked out on its first run and kept
// with the plan for its later runs (they depend on the plan alone). Tied to the plan object it
// was filled from by node addresses: a copy or a move starts empty. One run at a time.
class RaPlanLayouts {
 public:
  RaPlanLayouts();
  ~RaPlanLayouts();
  RaPlanLayouts(const RaPlanLayouts&);
  RaPlanLayouts& operator=(const RaPlanLayouts&);

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// What running a plan learns and keeps for its next runs within one evaluation: the column
// positions of each join and filter, worked out from the plan once, and one storage reader per
// stored relation node, so that the epochs of a recursive rule seek one reader each instead of
// opening one per epoch (a reader still busy in another iterator is not lent: that one opens its
// own). Refers to the plan and the transaction: dropped before either, and before the
// transaction commits. One thread at a time.
class RaIterCache {
 public:
  // `kept`: the plan's layouts kept between evaluations (none: this cache keeps its own).
  explicit RaIterCache(RaPlanLayouts* kept = nullptr);
  ~RaIterCache();
  RaIterCache(const RaIterCache&) = delete;
  RaIterCache& operator=(const RaIterCache&) = delete;

  // Drops the iterators kept for reuse (see ra_iter_again): before the rule stores they read
  // are dropped or replaced.
  void forget_iterators();

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

struct RaContext {
  const ScriptTx& tx;
  const RuleSymbol* delta_rule = nullptr;  // none: every store is read whole
  const EpochStores& stores;
  // Looked at every few thousand rows that a loop reads or drops (scans, filters, joins that
  // find nothing, negated joins) and before every index search; none: never.
  const CancelFlag* cancel = nullptr;
  // None: every run works out its positions and opens its readers itself.
  RaIterCache* cache = nullptr;
};

TupleIterBox ra_iter(const RaNode& node, const RaContext& ctx);

// As ra_iter, but answers the iterator an earlier run of the same plan node and delta rule
// handed back (ra_iter_keep), reset, when every iterator of it can start over: the epochs of a
// recursive rule that each derive a few rows then build its iterators once. Without a cache,
// or for a tree that cannot be reset, it builds a new one.
TupleIterBox ra_iter_again(const RaNode& node, const RaContext& ctx);
// Hands an iterator of `node` (built for ctx's delta rule) back to ctx's cache for the next
// ra_iter_again; without a cache it is dropped.
void ra_iter_keep(const RaNode& node, const RaContext& ctx, TupleIterBox it);

// The strategy a join or negated join runs with ("mem_prefix_join", "stored_neg_mat_join", ...),
// as explain names it.
std::string join_kind_name(const RaNode& join);

}  // namespace drelm
