/*
 * Keeps the rows derived over the epochs of an evaluation: the total so far, and the delta that
 * the latest merge added or changed. Fresh rows are gathered in a separate store and folded in by
 * epoch_store_merge_new, or by epoch_store_merge_spare when they were written into the spare.
 * Plain stores hold distinct rows, while meet stores hold one tuple of aggregated values for each
 * grouping key. Scans then walk the total or the delta in tuple order, over a range or a prefix.
 */
#include "runtime/epoch_store.hpp"

#include <algorithm>
#include <utility>

#include "drelm/error.hpp"

namespace drelm {
namespace {

// The whole row key ++ value against a bound, in the tuple order.
std::strong_ordering row_cmp(std::span<const DataValue> key, std::span<const DataValue> value,
                             std::span<const DataValue> bound) {
  // Indexes key and value as one joined tuple without building it: after a key of two columns,
  // index 2 is value[0]. When the common part is equal the shorter side sorts first, so {1, 2}
  // comes before the bound {1, 2, 0}.
  const std::size_t n = key.size() + value.size();
  for (std::size_t i = 0; i < n && i < bound.size(); ++i) {
    const DataValue& a = i < key.size() ? key[i] : value[i - key.size()];
    if (auto c = a <=> bound[i]; c != 0) return c;
  }
  return n <=> bound.size();
}

std::span<const DataValue> cut(std::span<const DataValue> t, std::size_t n) {
  return t.first(std::min(n, t.size()));
}

// Closes a prefix range from above. It relies on Bot sorting after the values that rows hold, so
// that {1, Bot} lies above both {1, 5} and {1, 5, 7}.
Tuple with_bot(std::span<const DataValue> prefix) {
  Tuple upper(prefix.begin(), prefix.end());
  upper.push_back(DataValue::bot());
  return upper;
}

// Merges `values` into `current` with the store's aggregations; true when any changed.
bool merge_group(const MeetAggrStore& store, Tuple& current, std::span<const DataValue> values) {
  // The loop below indexes both tuples by aggregation number, so a shorter one would be read past
  // its end.
  if (current.size() < store.aggregations.size() || values.size() < store.aggregations.size()) {
    internal_error("meet store: aggregated values shorter than its aggregations");
  }
  bool changed = false;
  for (std::size_t i = 0; i < store.aggregations.size(); ++i) {
    const auto& aggr = store.aggregations[i].meet_aggregator;
    if (!aggr) internal_error("meet store: aggregation without its aggregator");
    // The merge has to stand before the `||`: the other way round, the first changed column would
    // keep the later ones from being merged at all.
    changed = aggr->merge(current[i], values[i]) || changed;
  }
  return changed;
}

// Rows new to `total` go into it and make the delta; known ones take the fresh mark. When none
// was known (the evaluator drops known rows as it derives them) the fresh store is the delta.
void merge_plain(RegularTempStore& total, RegularTempStore& delta, RegularTempStore& fresh) {
  const TempRowSet& rows = fresh.rows;
  // Row numbers are added in rising order, which lets the second pass leave them out with a single
  // cursor. Fresh rows a, b, c with b already in the total give known = {1} and the delta {a, c}.
  std::vector<std::uint32_t> known;
  total.rows.reserve(total.rows.size() + rows.size());
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    if (!total.rows.put(rows.row(i), rows.skip(i))) known.push_back(i);
  }
  if (known.empty()) {
    delta.rows.swap(fresh.rows);  // `fresh` keeps the old delta's (cleared) buffers for reuse
    return;
  }
  delta.rows.clear();
  auto next_known = known.begin();
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    if (next_known != known.end() && *next_known == i) {
      ++next_known;
      continue;
    }
    delta.rows.put(rows.row(i), rows.skip(i));
  }
}

// The delta receives the merged values, not the fresh ones. With a minimum, a total of 5 and a
// fresh 3 put 3 in both, while a fresh 7 changes nothing and adds no delta row. The delta must be
// empty on entry, since emplace_hint keeps an existing key's old value. Fresh groups come in key
// order, so the end is the right hint.
void merge_meet(MeetAggrStore& total, MeetAggrStore& delta, MeetAggrStore& fresh) {
  for (auto& [key, values] : fresh.inner) {
    auto it = total.inner.find(key);
    if (it != total.inner.end()) {
      if (merge_group(total, it->second, values))
        delta.inner.emplace_hint(delta.inner.end(), key, it->second);
    } else {
      total.inner.emplace(key, values);
      delta.inner.emplace_hint(delta.inner.end(), key, values);
    }
  }
}

}  // namespace

bool derived_store_empty(const DerivedStore& store) {
  return std::visit([](const auto& s) { return s.empty(); }, store);
}

std::size_t derived_store_size(const DerivedStore& store) {
  return std::visit([](const auto& s) { return s.size(); }, store);
}

// Columns without an aggregation form the grouping key: three head columns with one aggregated
// give a grouping_len of 2. Tuples are later cut at that length, so the grouping columns have to
// come first in them.
MeetAggrStore meet_aggr_store_new(std::span<const HeadAggregationEntry> head) {
  MeetAggrStore store;
  for (const HeadAggregationEntry& col : head) {
    if (!col) continue;
    Aggregation aggr = col->aggr;
    init_meet_aggr(aggr);
    store.aggregations.push_back(std::move(aggr));
  }
  store.grouping_len = head.size() - store.aggregations.size();
  return store;
}

// Answers true when the group is new or the merge changed one of its values. With a grouping_len
// of 1, {1, 5} is split into the key {1} and the values {5}.
bool meet_put(MeetAggrStore& store, Tuple tuple) {
  if (tuple.size() < store.grouping_len) internal_error("meet store: tuple shorter than its key");
  std::span<const DataValue> all(tuple);
  auto key = all.first(store.grouping_len);
  auto values = all.subspan(store.grouping_len);
  auto it = store.inner.find(key);
  if (it != store.inner.end()) return merge_group(store, it->second, values);
  store.inner.emplace(Tuple(key.begin(), key.end()), Tuple(values.begin(), values.end()));
  return true;
}

// A plain epoch gives away its spare, with the buffers that earlier merges emptied, and keeps a
// new empty one in its place. The buffers come back when the store is passed to
// epoch_store_merge_new.
DerivedStore EpochStore::take_new_store() {
  if (std::holds_alternative<RegularTempStore>(total)) return std::exchange(spare, {});
  return new_store();
}

DerivedStore EpochStore::new_store() const {
  if (const auto* meet = std::get_if<MeetAggrStore>(&total)) {
    MeetAggrStore fresh;
    fresh.grouping_len = meet->grouping_len;
    for (const Aggregation& a : meet->aggregations) {
      // The copy gets its aggregator from init_meet_aggr, because merge_group refuses an
      // aggregation without one.
      Aggregation copy = a;
      init_meet_aggr(copy);
      fresh.aggregations.push_back(std::move(copy));
    }
    return fresh;
  }
  return RegularTempStore{};
}

EpochStore epoch_store_new_plain(std::size_t arity) {
  return EpochStore{RegularTempStore{}, RegularTempStore{}, true, arity, {}};
}

EpochStore epoch_store_new_meet(std::span<const HeadAggregationEntry> head, std::size_t arity) {
  return EpochStore{meet_aggr_store_new(head), meet_aggr_store_new(head), true, arity, {}};
}

EpochStore epoch_store_for_head(std::span<const HeadAggregationEntry> head, std::size_t arity) {
  // Guards the head without aggregations, for which all_meet stays true. One ordinary aggregation
  // beside a meet one also makes the store plain.
  bool any = false;
  bool all_meet = true;
  for (const HeadAggregationEntry& col : head) {
    if (!col) continue;
    any = true;
    all_meet = all_meet && col->aggr.is_meet;
  }
  return any && all_meet ? epoch_store_new_meet(head, arity) : epoch_store_new_plain(arity);
}

void epoch_store_merge_new(EpochStore& epoch, DerivedStore fresh) {
  // The std::get calls below assume that all three stores are of one kind.
  if (epoch.total.index() != fresh.index() || epoch.delta.index() != fresh.index()) {
    internal_error("epoch store: merging stores of different kinds");
  }
  // Has to come before the early returns, which leave this delta as it is, and before merge_meet,
  // which adds to it without clearing.
  if (auto* plain = std::get_if<RegularTempStore>(&epoch.delta)) {
    plain->rows.clear();
  } else {
    std::get<MeetAggrStore>(epoch.delta).inner.clear();
  }
  if (derived_store_empty(fresh)) {
    // Without this, a flag left from the first merge would present the whole total as new once
    // more.
    epoch.use_total_for_delta = false;
    if (auto* plain = std::get_if<RegularTempStore>(&fresh)) epoch.spare = std::move(*plain);
    return;
  }
  // Into an empty total each fresh row is new, so the total itself serves as the delta and no row
  // is copied.
  if (derived_store_empty(epoch.total)) {
    epoch.total = std::move(fresh);
    epoch.use_total_for_delta = true;
    return;
  }
  if (auto* plain = std::get_if<RegularTempStore>(&epoch.total)) {
    auto& rest = std::get<RegularTempStore>(fresh);
    merge_plain(*plain, std::get<RegularTempStore>(epoch.delta), rest);
    // After merge_plain this holds either the fresh rows or the old delta's buffers; the spare
    // must be empty when it is next handed out.
    rest.rows.clear();
    epoch.spare = std::move(rest);
  } else {
    merge_meet(std::get<MeetAggrStore>(epoch.total), std::get<MeetAggrStore>(epoch.delta),
               std::get<MeetAggrStore>(fresh));
  }
  epoch.use_total_for_delta = false;
}

// Same steps as epoch_store_merge_new, for rows that were written straight into `spare`. Swapping
// and clearing keep the buffers moving between the epoch's stores. Only plain epochs qualify,
// because the spare is a plain store.
void epoch_store_merge_spare(EpochStore& epoch) {
  auto* total = std::get_if<RegularTempStore>(&epoch.total);
  auto* delta = std::get_if<RegularTempStore>(&epoch.delta);
  if (total == nullptr || delta == nullptr)
    internal_error("epoch store: merging new rows into a meet store");
  RegularTempStore& fresh = epoch.spare;
  delta->rows.clear();
  if (fresh.empty()) {
    epoch.use_total_for_delta = false;
    return;
  }
  if (total->empty()) {
    total->rows.swap(fresh.rows);
    fresh.rows.clear();
    epoch.use_total_for_delta = true;
    return;
  }
  merge_plain(*total, *delta, fresh);
  fresh.rows.clear();
  epoch.use_total_for_delta = false;
}

bool epoch_store_contains(const EpochStore& epoch, std::span<const DataValue> tuple) {
  if (const auto* plain = std::get_if<RegularTempStore>(&epoch.total))
    return plain->contains(tuple);
  // A meet store is asked about the group alone: with a grouping_len of 1, {1, 99} is contained as
  // soon as group 1 exists, whatever its value.
  const auto& meet = std::get<MeetAggrStore>(epoch.total);
  if (tuple.size() < meet.grouping_len) internal_error("meet store: tuple shorter than its key");
  return meet.inner.find(tuple.first(meet.grouping_len)) != meet.inner.end();
}

Tuple ScannedRow::to_tuple(std::size_t start) const {
  Tuple out;
  const std::size_t n = size();
  // Also keeps `n - start` below from wrapping around when start lies past the end.
  if (start >= n) return out;
  out.reserve(n - start);
  for (std::size_t i = start; i < n; ++i) out.push_back((*this)[i]);
  return out;
}

// The scan keeps a pointer or iterators into the store, so the store must outlive it and stay
// unchanged meanwhile.
TempStoreScan::TempStoreScan(const DerivedStore& store, Tuple lower, Tuple upper,
                             bool upper_inclusive)
    : meet_(std::holds_alternative<MeetAggrStore>(store)), inclusive_(upper_inclusive) {
  // Compared before the bounds are moved away. A reversed range yields no rows.
  const bool empty_range = tuple_cmp(lower, upper) > 0;
  if (!meet_) {
    rows_ = &std::get<RegularTempStore>(store).rows;
    if (empty_range) return;
    const auto order = rows_->ordered();
    const auto* set = rows_;
    // ordered() lists row numbers in tuple order, which is what the binary search needs. The
    // second search starts from the first one's result.
    auto begin = std::partition_point(order.begin(), order.end(), [&](std::uint32_t i) {
      return tuple_cmp(set->row(i), lower) < 0;
    });
    auto end = std::partition_point(begin, order.end(), [&](std::uint32_t i) {
      const auto c = tuple_cmp(set->row(i), upper);
      return c < 0 || (c == 0 && upper_inclusive);
    });
    order_ = std::span(begin, end);
    return;
  }
  lower_ = std::move(lower);
  upper_ = std::move(upper);
  const auto& m = std::get<MeetAggrStore>(store);
  // The map knows only grouping keys, so the bounds are cut to that length and next() does the
  // exact test. With a grouping_len of 1 and the range {1, 5} to {3, 2}, groups 1 to 3 are
  // visited, and {1, 4} and {3, 9} are dropped there.
  mit_ = m.inner.lower_bound(cut(lower_, m.grouping_len));
  mend_ = m.inner.upper_bound(cut(upper_, m.grouping_len));
  // With crossed bounds mit_ could start beyond mend_, and the loop in next() would run past the
  // end.
  if (empty_range || tuple_cmp(cut(lower_, m.grouping_len), cut(upper_, m.grouping_len)) > 0) {
    mit_ = mend_;
  }
}

TempStoreScan::TempStoreScan(const RegularTempStore& store, std::span<const DataValue> prefix)
    : meet_(false), rows_(&store.rows), inclusive_(true) {
  const auto order = rows_->ordered();
  if (prefix.empty()) {
    order_ = order;
    return;
  }
  const auto* set = rows_;
  auto begin = std::partition_point(order.begin(), order.end(), [&](std::uint32_t i) {
    return tuple_cmp(set->row(i), prefix) < 0;
  });
  auto end = std::partition_point(begin, order.end(), [&](std::uint32_t i) {
    // Rows are cut to the prefix length so that those under it compare equal: {1} takes in {1, 2}
    // and {1, 9} and stops before {2, 0}.
    return tuple_cmp(cut(set->row(i), prefix.size()), prefix) <= 0;
  });
  order_ = std::span(begin, end);
}

std::optional<ScannedRow> TempStoreScan::next() {
  if (!meet_) {
    if (order_.empty()) return std::nullopt;
    const std::uint32_t i = order_.front();
    order_ = order_.subspan(1);
    return ScannedRow{rows_->row(i), {}, rows_->skip(i)};
  }
  while (mit_ != mend_) {
    const auto& e = *mit_++;
    // Groups at the edges of the range can hold values outside it, so a miss moves on to the next
    // group instead of ending the scan.
    if (row_cmp(e.first, e.second, lower_) < 0) continue;
    auto c = row_cmp(e.first, e.second, upper_);
    if (c < 0 || (c == 0 && inclusive_)) return ScannedRow{e.first, e.second, false};
  }
  return std::nullopt;
}

std::optional<ScannedRow> TempStoreScan::next_unskipped() {
  while (auto row = next()) {
    if (!row->skip) return row;
  }
  return std::nullopt;
}

// Counts from zero, so nth(0) is next(). The rows passed over are consumed, and those marked skip
// are counted as well.
std::optional<ScannedRow> TempStoreScan::nth(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!next()) return std::nullopt;
  }
  return next();
}

TempStoreScan temp_store_range_scan(const DerivedStore& store, Tuple lower, Tuple upper,
                                    bool upper_inclusive) {
  return TempStoreScan(store, std::move(lower), std::move(upper), upper_inclusive);
}

namespace {

// A plain store's rows under a prefix need no bound tuples; a meet store's are compared whole.
TempStoreScan prefix_scan(const DerivedStore& store, std::span<const DataValue> prefix) {
  if (const auto* plain = std::get_if<RegularTempStore>(&store))
    return TempStoreScan(*plain, prefix);
  // An empty prefix gives the bounds {} and {Bot}, which take in the whole store.
  return TempStoreScan(store, Tuple(prefix.begin(), prefix.end()), with_bot(prefix), true);
}

}  // namespace

TempStoreScan temp_store_prefix_scan(const EpochStore& epoch, std::span<const DataValue> prefix) {
  return prefix_scan(epoch.total, prefix);
}

// Reads through delta_view, since after a first merge the new rows are in the total and not in
// `delta`.
TempStoreScan temp_store_delta_prefix_scan(const EpochStore& epoch,
                                           std::span<const DataValue> prefix) {
  return prefix_scan(epoch.delta_view(), prefix);
}

TempStoreScan temp_store_delta_range_scan(const EpochStore& epoch, Tuple lower, Tuple upper,
                                          bool upper_inclusive) {
  return TempStoreScan(epoch.delta_view(), std::move(lower), std::move(upper), upper_inclusive);
}

TempStoreScan temp_store_all_scan(const EpochStore& epoch) {
  return temp_store_prefix_scan(epoch, {});
}

}  // namespace drelm
