/*
 * Checks reads, scans and time travel of relations on each pairing of storage engine and relation
 * kind. The fixture fills a relation with rows whose last column can be computed from the key, so
 * an expected row can be worked out by hand. A second relation beside it would show up in the
 * counts if a scan ran past its own id. Each test then reads through the same transaction that
 * wrote the rows.
 */
#include "runtime/relation_read.hpp"

#include <gtest/gtest.h>

#include "runtime/catalogue.hpp"
#include "runtime/stored_rows.hpp"
#include "runtime/test_support.hpp"

namespace drelm {
namespace {

using test::drain;
using test::I;

// Three key columns leave room for prefixes of different lengths and for a limit on a middle
// column.
StoredRelationMetadata meta_abc_d() {
  StoredRelationMetadata m;
  for (const char* n : {"a", "b", "c"}) m.keys.push_back(ColumnDef{n, {}, nullptr});
  m.non_keys = {ColumnDef{"d", {}, nullptr}};
  return m;
}

// Rows (a, b, c, d) for a in 1..2, b in 1..11, c in 1..2, d = a*100 + b*10 + c, in a stored
// relation and a temporary one, with a neighbour relation created after them.
class RelationRead : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  RelationRead() : db_(std::get<0>(GetParam())) {
    tx_ = db_.begin(true);
    // The leading underscore in the name is what makes the relation temporary; the handle returned
    // carries the flag that put follows.
    rel_ = create_relation(*tx_, Symbol(temp() ? "_r" : "r"), meta_abc_d());
    RelationHandle next = create_relation(*tx_, Symbol(temp() ? "_s" : "s"), meta_abc_d());
    for (std::int64_t a = 1; a <= 2; ++a) {
      for (std::int64_t b = 1; b <= 11; ++b) {
        for (std::int64_t c = 1; c <= 2; ++c)
          put(rel_, {I(a), I(b), I(c), I(a * 100 + b * 10 + c)});
      }
    }
    // The neighbour's single row has the smallest values, so it would come right after the last
    // row of the main relation if an upper bound were too high.
    put(next, {I(0), I(0), I(0), I(0)});
  }
  bool temp() const { return std::get<1>(GetParam()); }
  // Writes straight to the store the handle names, with the same encoders for both kinds, so the
  // reads are tested without the mutation code.
  void put(const RelationHandle& h, const Tuple& row) {
    if (h.is_temp) {
      tx_->temp.put(encode_key_for_store(h, row), encode_val_for_store(h, row));
    } else {
      tx_->storage().put(encode_key_for_store(h, row), encode_val_for_store(h, row));
    }
  }

  // Declared before the transaction, so the transaction is destroyed first, while its database
  // still exists.
  test::TestDb db_;
  std::unique_ptr<ScriptTx> tx_;
  RelationHandle rel_;
};

TEST_P(RelationRead, ScansAndGets) {
  // 2 values of a, 11 of b and 2 of c make 44 rows; fixing a leaves 22.
  EXPECT_EQ(drain(*relation_scan_all(rel_, *tx_)).size(), 44u);
  EXPECT_EQ(drain(*relation_scan_prefix(rel_, *tx_, {})).size(), 44u);
  EXPECT_EQ(drain(*relation_scan_prefix(rel_, *tx_, Tuple{I(2)})).size(), 22u);
  // A prefix longer than the key is cut to it.
  EXPECT_EQ(drain(*relation_scan_prefix(rel_, *tx_, Tuple{I(1), I(2), I(1), I(999)})),
            (std::vector<Tuple>{{I(1), I(2), I(1), I(121)}}));
  // Bounded: a = 1 and 5 <= b <= 10, the rows with b = 10 whatever c holds.
  auto rows =
      drain(*relation_scan_bounded_prefix(rel_, *tx_, Tuple{I(1)}, Tuple{I(5)}, Tuple{I(10)}));
  // Six values of b times two of c make 12. The last row has d = 100 + 100 + 2 = 202, which shows
  // that the upper limit takes in every c under b = 10, while b = 11 stays out.
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows.front(), (Tuple{I(1), I(5), I(1), I(151)}));
  EXPECT_EQ(rows.back(), (Tuple{I(1), I(10), I(2), I(202)}));

  EXPECT_EQ(relation_get(rel_, *tx_, Tuple{I(2), I(3), I(1)}), (Tuple{I(2), I(3), I(1), I(231)}));
  EXPECT_EQ(relation_get_value_only(rel_, *tx_, Tuple{I(2), I(3), I(1)}), (Tuple{I(231)}));
  EXPECT_FALSE(relation_get(rel_, *tx_, Tuple{I(3), I(3), I(1)}));
  EXPECT_TRUE(relation_exists(rel_, *tx_, Tuple{I(1), I(1), I(1)}));
  EXPECT_FALSE(relation_exists(rel_, *tx_, Tuple{I(1), I(1), I(3)}));

  NamedRows all = collect_relation_rows(rel_, *tx_);
  EXPECT_EQ(all.headers, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(all.rows.size(), 44u);
}

TEST_P(RelationRead, KindsNeverMix) {
  // The same id in the other store holds nothing of this relation.
  RelationHandle other = rel_;
  // Only the flag changes and the id stays, so a read that looked in both stores would find rows
  // here.
  other.is_temp = !rel_.is_temp;
  EXPECT_TRUE(drain(*relation_scan_all(other, *tx_)).empty());
  EXPECT_FALSE(relation_get(other, *tx_, Tuple{I(1), I(1), I(1)}));
}

TEST_P(RelationRead, TimeTravel) {
  StoredRelationMetadata m;
  m.keys = {ColumnDef{"k", {}, nullptr},
            ColumnDef{"at", {ColType::simple(ColTypeKind::Validity), false}, nullptr}};
  m.non_keys = {ColumnDef{"v", {}, nullptr}};
  RelationHandle h = create_relation(*tx_, Symbol(temp() ? "_tt" : "tt"), m);
  // Key 1 has versions at 10 and 20, and key 2 only a retraction at 15.
  put(h, {I(1), DataValue::validity(10, true), I(100)});
  put(h, {I(1), DataValue::validity(20, true), I(200)});
  put(h, {I(2), DataValue::validity(15, false), I(0)});
  // At 17 the version of key 1 from 20 is still to come, so the one from 10 answers, and key 2
  // gives no row because its latest version is retracted.
  auto rows = drain(*relation_scan_all_for_ra(h.id, h.is_temp, *tx_, 17));
  EXPECT_EQ(rows, (std::vector<Tuple>{{I(1), DataValue::validity(10, true), I(100)}}));
  // At 25 both versions of key 1 have begun, yet only one row may come back per key.
  EXPECT_EQ(drain(*relation_skip_scan_prefix(h, *tx_, Tuple{I(1)}, 25)).size(), 1u);
}

// Two flags of two values give four runs, named from mem_stored to rocksdb_temp.
INSTANTIATE_TEST_SUITE_P(Engines, RelationRead,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(false, true)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "rocksdb" : "mem") +
                                  (std::get<1>(info.param) ? "_temp" : "_stored");
                         });

}  // namespace
}  // namespace drelm
