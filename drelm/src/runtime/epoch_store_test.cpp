#include "runtime/epoch_store.hpp"

#include <gtest/gtest.h>

#include "runtime/test_support.hpp"

namespace drelm {
namespace {

using test::I;

std::vector<Tuple> rows_of(TempStoreScan scan, bool unskipped = false) {
  std::vector<Tuple> out;
  while (auto r = unskipped ? scan.next_unskipped() : scan.next()) out.push_back(r->to_tuple());
  return out;
}

RegularTempStore plain(std::initializer_list<Tuple> rows, bool skip = false) {
  RegularTempStore s;
  for (const Tuple& t : rows) s.put(t, skip);
  return s;
}

// A head (group, min(value)) with a meet store.
std::vector<HeadAggregationEntry> min_head() {
  std::vector<HeadAggregationEntry> head(2);
  head[1] = HeadAggregation{*get_aggr("min"), {}};
  return head;
}

TEST(EpochStore, PlainMergesGiveDeltas) {
  EpochStore e = epoch_store_new_plain(2);
  EXPECT_TRUE(e.use_total_for_delta);

  // Empty into empty: no delta, even before anything was derived.
  epoch_store_merge_new(e, RegularTempStore{});
  EXPECT_FALSE(e.use_total_for_delta);
  EXPECT_FALSE(e.has_delta());

  // First non-empty merge: the delta view is the total, exactly that epoch's rows.
  epoch_store_merge_new(e, plain({{I(1), I(2)}, {I(3), I(4)}}));
  EXPECT_TRUE(e.use_total_for_delta);
  EXPECT_EQ(rows_of(temp_store_delta_prefix_scan(e, {})),
            (std::vector<Tuple>{{I(1), I(2)}, {I(3), I(4)}}));

  // Only known rows: empty delta, and the new marks replace the old ones.
  epoch_store_merge_new(e, plain({{I(1), I(2)}}, true));
  EXPECT_FALSE(e.has_delta());
  EXPECT_EQ(rows_of(temp_store_all_scan(e), true), (std::vector<Tuple>{{I(3), I(4)}}));

  // A new row lands in delta and total.
  epoch_store_merge_new(e, plain({{I(1), I(2)}, {I(5), I(6)}}));
  EXPECT_EQ(rows_of(temp_store_delta_prefix_scan(e, {})), (std::vector<Tuple>{{I(5), I(6)}}));
  EXPECT_EQ(rows_of(temp_store_all_scan(e)).size(), 3u);
  EXPECT_TRUE(epoch_store_contains(e, Tuple{I(1), I(2)}));
  EXPECT_FALSE(epoch_store_contains(e, Tuple{I(1), I(3)}));

  // The next epoch's store reuses a merged store's buffers and starts empty, after a merge of
  // known rows as after one of new rows only.
  for (const Tuple& row : {Tuple{I(1), I(2)}, Tuple{I(7), I(8)}}) {
    DerivedStore next = e.take_new_store();
    ASSERT_TRUE(derived_store_empty(next));
    std::get<RegularTempStore>(next).put(row);
    epoch_store_merge_new(e, std::move(next));
    EXPECT_TRUE(e.spare.empty());
  }
  EXPECT_EQ(rows_of(temp_store_delta_prefix_scan(e, {})), (std::vector<Tuple>{{I(7), I(8)}}));
  EXPECT_EQ(rows_of(temp_store_all_scan(e)).size(), 4u);
}

// New rows put into the spare store merge as the same rows handed in a store of their own do:
// the same total, delta, marks and delta view after each epoch, a meet store refused.
TEST(EpochStore, SpareMergesMatchStoreMerges) {
  const std::vector<std::vector<std::pair<Tuple, bool>>> epochs = {
      {},
      {{{I(3), I(4)}, false}, {{I(1), I(2)}, true}},
      {{{I(1), I(2)}, false}},
      {},
      {{{I(1), I(2)}, true}, {{I(5), DataValue::str("节点🌲")}, false}},
      {{{I(0), I(0)}, false}},
  };
  EpochStore by_store = epoch_store_new_plain(2);
  EpochStore by_spare = epoch_store_new_plain(2);
  for (std::size_t i = 0; i < epochs.size(); ++i) {
    SCOPED_TRACE(i);
    RegularTempStore fresh;
    for (const auto& [row, skip] : epochs[i]) {
      fresh.put(row, skip);
      by_spare.spare.put(row, skip);
    }
    epoch_store_merge_new(by_store, std::move(fresh));
    epoch_store_merge_spare(by_spare);
    EXPECT_TRUE(by_spare.spare.empty());
    EXPECT_EQ(by_spare.use_total_for_delta, by_store.use_total_for_delta);
    EXPECT_EQ(rows_of(temp_store_all_scan(by_spare), true),
              rows_of(temp_store_all_scan(by_store), true));
    EXPECT_EQ(rows_of(temp_store_all_scan(by_spare)), rows_of(temp_store_all_scan(by_store)));
    EXPECT_EQ(rows_of(temp_store_delta_prefix_scan(by_spare, {})),
              rows_of(temp_store_delta_prefix_scan(by_store, {})));
  }
  EpochStore meet = epoch_store_new_meet(min_head(), 2);
  EXPECT_NE(test::failure([&] { epoch_store_merge_spare(meet); }), "no error");
}

TEST(EpochStore, MeetPutAndMerge) {
  auto head = min_head();
  MeetAggrStore s = meet_aggr_store_new(head);
  EXPECT_EQ(s.grouping_len, 1u);
  EXPECT_TRUE(meet_put(s, {I(1), I(5)}));   // first of its group
  EXPECT_FALSE(meet_put(s, {I(1), I(7)}));  // not below the minimum
  EXPECT_FALSE(meet_put(s, {I(1), I(5)}));
  EXPECT_TRUE(meet_put(s, {I(1), I(2)}));
  EXPECT_EQ(s.inner.at({I(1)}), (Tuple{I(2)}));
  EXPECT_NE(test::failure([&] { meet_put(s, {I(1), DataValue::str("x")}); }), "no error");

  EpochStore e = epoch_store_new_meet(head, 2);
  MeetAggrStore first = meet_aggr_store_new(head);
  meet_put(first, {I(1), I(5)});
  meet_put(first, {I(2), I(5)});
  epoch_store_merge_new(e, std::move(first));
  EXPECT_TRUE(e.use_total_for_delta);

  DerivedStore next = e.new_store();
  meet_put(std::get<MeetAggrStore>(next), {I(1), I(9)});  // unchanged group
  meet_put(std::get<MeetAggrStore>(next), {I(2), I(3)});  // lowered
  meet_put(std::get<MeetAggrStore>(next), {I(4), I(1)});  // new
  epoch_store_merge_new(e, std::move(next));
  EXPECT_EQ(rows_of(temp_store_delta_prefix_scan(e, {})),
            (std::vector<Tuple>{{I(2), I(3)}, {I(4), I(1)}}));
  EXPECT_EQ(rows_of(temp_store_all_scan(e)),
            (std::vector<Tuple>{{I(1), I(5)}, {I(2), I(3)}, {I(4), I(1)}}));
  EXPECT_TRUE(epoch_store_contains(e, Tuple{I(2), I(100)}));  // by group key only

  // A prefix longer than the group key also selects on the aggregated values.
  EXPECT_EQ(rows_of(temp_store_prefix_scan(e, Tuple{I(2), I(3)})),
            (std::vector<Tuple>{{I(2), I(3)}}));
  EXPECT_TRUE(rows_of(temp_store_prefix_scan(e, Tuple{I(2), I(4)})).empty());
}

TEST(EpochStore, RangeScans) {
  DerivedStore s = plain({{I(1)}, {I(2)}, {I(2), I(1)}, {I(3)}});
  struct Case {
    Tuple lower, upper;
    bool inclusive;
    std::vector<Tuple> want;
  };
  const Case cases[] = {
      {{I(2)}, {I(2)}, false, {}},
      {{I(2)}, {I(2)}, true, {{I(2)}}},
      {{I(2)}, {I(2), DataValue::bot()}, true, {{I(2)}, {I(2), I(1)}}},
      {{I(1)}, {I(3)}, false, {{I(1)}, {I(2)}, {I(2), I(1)}}},
      {{I(3)}, {I(1)}, true, {}},  // lower above upper
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows_of(temp_store_range_scan(s, c.lower, c.upper, c.inclusive)), c.want);
  }

  EpochStore e = epoch_store_new_plain(2);
  epoch_store_merge_new(e, plain({{I(1), I(1)}, {I(1), I(2)}, {I(2), I(1)}}));
  EXPECT_EQ(rows_of(temp_store_prefix_scan(e, Tuple{I(1), I(2)})),
            (std::vector<Tuple>{{I(1), I(2)}}));
  EXPECT_EQ(rows_of(temp_store_prefix_scan(e, Tuple{I(1)})).size(), 2u);
}

TEST(EpochStore, SkipCountsMarkedRows) {
  RegularTempStore s;
  s.put({I(1)}, true);
  s.put({I(2)}, false);
  s.put({I(3)}, true);
  DerivedStore d = std::move(s);
  TempStoreScan scan = temp_store_range_scan(d, {}, {DataValue::bot()}, true);
  auto row = scan.nth(2);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->to_tuple(), (Tuple{I(3)}));
  EXPECT_TRUE(row->skip);
  EXPECT_EQ(rows_of(temp_store_range_scan(d, {}, {DataValue::bot()}, true), true),
            (std::vector<Tuple>{{I(2)}}));
}

}  // namespace
}  // namespace drelm
