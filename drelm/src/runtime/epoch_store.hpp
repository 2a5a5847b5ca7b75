// The in-memory stores of one query's evaluation: per rule symbol an `EpochStore` holding
// everything derived so far (`total`) and what the last epoch added or changed (`delta`).
//
// Invariants:
// - Tuples order column by column in the value order, a proper prefix first; `Bot` is the
//   greatest value, so prefix + [Bot] bounds every row beginning with the prefix.
// - A plain store holds each distinct tuple once with a skip mark: a skipped row counts as
//   derived (deltas, existence tests) but the query's result leaves it out. Its rows are hashed
//   for membership and sorted for scans when first scanned (epoch_store_rows.hpp).
// - A meet store holds one row per group: the first `grouping_len` columns are the key, the
//   aggregated columns are folded in place by each aggregation's merge.
// - `total`, `delta` and every store merged into them are of one variant. The delta view is
//   `total` while `use_total_for_delta` holds, else `delta`.
// Threads: during an epoch any number of readers may scan a store; merges happen afterwards on
// one thread. Only the first scan of a plain store after a change locks (it sorts the new rows
// under the store's own lock). Scans borrow their store and must not outlive it or see it
// changed.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "drelm/value.hpp"
#include "expr/aggr.hpp"
#include "runtime/epoch_store_rows.hpp"

namespace drelm {

// Orders tuples (and borrowed runs of values) in the tuple order.
struct TupleLess {
  using is_transparent = void;
  bool operator()(std::span<const DataValue> a, std::span<const DataValue> b) const {
    return tuple_cmp(a, b) < 0;
  }
};

struct RegularTempStore {
  TempRowSet rows;  // tuple -> skip mark

  // Inserts the tuple; one already present keeps one entry and takes the new mark.
  void put(std::span<const DataValue> tuple, bool skip = false) { rows.put(tuple, skip); }
  void put(const Tuple& tuple, bool skip = false) { rows.put(std::span(tuple), skip); }
  bool contains(std::span<const DataValue> tuple) const { return rows.contains(tuple); }
  bool empty() const { return rows.empty(); }
  std::size_t size() const { return rows.size(); }
};

struct MeetAggrStore {
  std::map<Tuple, Tuple, TupleLess> inner;  // group key -> aggregated values
  std::vector<Aggregation> aggregations;    // each with its meet aggregator
  std::size_t grouping_len = 0;

  bool empty() const { return inner.empty(); }
  std::size_t size() const { return inner.size(); }
};

using DerivedStore = std::variant<RegularTempStore, MeetAggrStore>;

bool derived_store_empty(const DerivedStore& store);
std::size_t derived_store_size(const DerivedStore& store);

// One entry of a head's aggregation list: nothing for a plain column, else the aggregation and
// its constant extra arguments (expr/aggr.hpp).
using HeadAggregationEntry = std::optional<HeadAggregation>;

// A meet store for a head (one entry per head column) with fresh aggregators.
MeetAggrStore meet_aggr_store_new(std::span<const HeadAggregationEntry> head);

// Merges `tuple` (group key columns, then one value per aggregation) into the store: a new
// group is taken unchanged (true); an existing one is merged column by column (true when any
// merge changed it). A merge's error is thrown at once; the columns merged before stay merged.
bool meet_put(MeetAggrStore& store, Tuple tuple);

struct EpochStore {
  DerivedStore total;
  DerivedStore delta;
  bool use_total_for_delta = true;
  std::size_t arity = 0;

  const DerivedStore& delta_view() const { return use_total_for_delta ? total : delta; }
  bool has_delta() const { return !derived_store_empty(delta_view()); }
  // A fresh store of the same variant (and aggregations) as `total`: the new store of an epoch.
  DerivedStore new_store() const;
  // The same, for a plain store made of the buffers an earlier merge left over (`spare`), so
  // that each epoch's new rows land in memory already in use.
  DerivedStore take_new_store();

  RegularTempStore spare;  // empty; for a plain store, buffers of an earlier epoch's store
};

// Two empty plain stores.
EpochStore epoch_store_new_plain(std::size_t arity);
// Two separate meet stores, each from its own copy of the head's aggregation list.
EpochStore epoch_store_new_meet(std::span<const HeadAggregationEntry> head, std::size_t arity);
// A plain epoch store when the head has no aggregation or some normal one, else a meet store.
EpochStore epoch_store_for_head(std::span<const HeadAggregationEntry> head, std::size_t arity);

// Merges an epoch's new store into the epoch store, replacing the delta (see the file comment).
// An empty new store leaves no delta; into an empty total the new store moves whole and the
// delta view is the total. Meet merges throw their aggregation's error.
void epoch_store_merge_new(EpochStore& epoch, DerivedStore new_store);

// The same for a plain epoch store whose new rows were put into its `spare` store (which it
// leaves empty, keeping buffers), sparing the moves of the new store.
void epoch_store_merge_spare(EpochStore& epoch);

// Whether `total` holds the tuple (any mark), or, for a meet store, the group of its first
// `grouping_len` columns.
bool epoch_store_contains(const EpochStore& epoch, std::span<const DataValue> tuple);

// A row of a scan: the stored tuple (or group key) and the aggregated values (empty for a plain
// store). Views into the store.
struct ScannedRow {
  std::span<const DataValue> key;
  std::span<const DataValue> value;
  bool skip = false;

  std::size_t size() const { return key.size() + value.size(); }
  const DataValue& operator[](std::size_t i) const {
    return i < key.size() ? key[i] : value[i - key.size()];
  }
  // Copies of the columns from `start` on (the whole row for 0).
  Tuple to_tuple(std::size_t start = 0) const;
};

// A lazy walk over one range of a store, in ascending order of the whole row.
class TempStoreScan {
 public:
  TempStoreScan(const DerivedStore& store, Tuple lower, Tuple upper, bool upper_inclusive);
  // The rows of a plain store that begin with `prefix` (all for the empty prefix).
  TempStoreScan(const RegularTempStore& store, std::span<const DataValue> prefix);

  std::optional<ScannedRow> next();
  // As `next`, passing over rows whose skip mark is set.
  std::optional<ScannedRow> next_unskipped();
  // Passes over the next n rows (skip-marked ones count) and answers the one after them.
  std::optional<ScannedRow> nth(std::size_t n);

 private:
  using MeetIt = std::map<Tuple, Tuple, TupleLess>::const_iterator;
  bool meet_;
  const TempRowSet* rows_ = nullptr;
  std::span<const std::uint32_t> order_;  // the plain rows of the range, in order
  MeetIt mit_, mend_;
  Tuple lower_, upper_;
  bool inclusive_;
};

// Rows r with lower <= r and r < upper (r <= upper when inclusive). Lower above upper: nothing.
TempStoreScan temp_store_range_scan(const DerivedStore& store, Tuple lower, Tuple upper,
                                    bool upper_inclusive);
// Every row of `total` beginning with `prefix` (all rows for the empty prefix).
TempStoreScan temp_store_prefix_scan(const EpochStore& epoch, std::span<const DataValue> prefix);
// The same over the delta view.
TempStoreScan temp_store_delta_prefix_scan(const EpochStore& epoch,
                                           std::span<const DataValue> prefix);
TempStoreScan temp_store_delta_range_scan(const EpochStore& epoch, Tuple lower, Tuple upper,
                                          bool upper_inclusive);
TempStoreScan temp_store_all_scan(const EpochStore& epoch);

}  // namespace drelm
