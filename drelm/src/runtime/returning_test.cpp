/*
 * Checks the rows and headers a mutation answers with, and the removal of closing parentheses. The
 * change records are written by hand, so no mutation runs and the relation is created only for its
 * column names.
 */
#include "runtime/returning.hpp"

#include <gtest/gtest.h>

#include "runtime/catalogue.hpp"
#include "runtime/test_support.hpp"

namespace drelm {
namespace {

using test::I;

TEST(Returning, RowsByKind) {
  test::TestDb db(false);
  auto tx = db.begin();
  StoredRelationMetadata m;
  m.keys = {ColumnDef{"k", {}, nullptr}};
  m.non_keys = {ColumnDef{"v", {}, nullptr}};
  create_relation(*tx, Symbol("r"), m);

  ChangeCollector changes;
  EXPECT_EQ(build_returning_rows(*tx, changes, "r", false).headers,
            std::vector<std::string>{"status"});
  // An empty collector separates the two sources: headers come from the catalogue, rows from the
  // changes.
  NamedRows none = build_returning_rows(*tx, changes, "r", true);
  EXPECT_EQ(none.headers, (std::vector<std::string>{"_kind", "k", "v"}));
  EXPECT_TRUE(none.rows.empty());

  changes["r"].push_back({ChangeKind::Put, {{I(1), I(10)}, {I(2), I(20)}}, {{I(1), I(9)}}});
  // The request holds the key alone, so its row must be padded with one Null, while the deleted
  // row is already full.
  changes["r"].push_back({ChangeKind::Rm, {{I(3)}}, {{I(3), I(30)}}});
  // Changes of another relation in the same collector must not appear in the answer for r.
  changes["other"].push_back({ChangeKind::Put, {{I(7), I(7)}}, {}});
  const DataValue null;
  // Records keep the order they were made in, and within each one the new rows come before the
  // old.
  const std::vector<Tuple> want{{DataValue::str("inserted"), I(1), I(10)},
                                {DataValue::str("inserted"), I(2), I(20)},
                                {DataValue::str("replaced"), I(1), I(9)},
                                {DataValue::str("requested"), I(3), null},
                                {DataValue::str("deleted"), I(3), I(30)}};
  EXPECT_EQ(build_returning_rows(*tx, changes, "r", true).rows, want);
  // The look-up fails before the collector is consulted, so the error names the relation.
  EXPECT_EQ(test::failure([&] { build_returning_rows(*tx, changes, "missing", true); }),
            "Cannot find requested stored relation 'missing'");
}

TEST(Returning, StripClosingParens) {
  EXPECT_EQ(strip_closing_parens("count_x)"), "count_x");
  EXPECT_EQ(strip_closing_parens("plain"), "plain");
  // Text made only of parentheses ends up empty.
  EXPECT_EQ(strip_closing_parens(")))"), "");
}

}  // namespace
}  // namespace drelm
