/*
 * Drives the store options through apply_relation_op, mostly by way of a small callable helper,
 * and compares the rows stored, the rows answered and the exact error texts. The parameterised
 * tests run the same steps for both storage engines and for a stored and a temporary relation, so
 * what differs between the two kinds is spelled out by name. Within one test the statements share
 * a transaction and build on each other's rows, so their order matters. The later tests cover
 * access levels, triggers run through a recording host, column defaults and coercion, and the
 * storing of imperative results. The last one wraps the storage transaction to count row reads.
 */
#include "query/mutation/mutation.hpp"

#include <gtest/gtest.h>

#include "data/errors.hpp"
#include "query/mutation/test_support.hpp"
#include "runtime/catalogue.hpp"
#include "runtime/plain_index.hpp"
#include "runtime/relation_settings.hpp"
#include "runtime/search_index_create.hpp"
#include "runtime/stored_rows.hpp"

namespace drelm {
namespace {

using test::failure;
using test::I;
using test::S;

// Expected in the answer's value column where a removal request named only the key.
const DataValue kNull;

ColumnDef int_col(const char* name) { return test::col(name, ColTypeKind::Int, false); }
ColumnDef any_col(const char* name) { return test::col(name, ColTypeKind::Any, true); }

// Looks the relation up again on each call, so it follows a replaced relation to its new id
// instead of scanning the old one's key range.
std::vector<Tuple> rows_of(ScriptTx& tx, std::string_view name) {
  return test::all_rows(tx, get_relation(tx, name, false));
}

// Each operation on a stored and on a temporary relation (k Int key, v Any?), with ":returning":
// the rows stored afterwards and the rows the statement answers.
class Operations : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  // The first parameter picks the engine (false for memory, true for RocksDB). The second picks
  // the name, whose leading underscore is what makes the relation temporary.
  Operations() : db_(std::get<0>(GetParam())) {}
  std::string name() const { return std::get<1>(GetParam()) ? "_r" : "r"; }

  test::TestDb db_;
};

// Each step starts from the rows the one before it left behind, failed statements included, so a
// step cannot be moved or dropped without changing later expectations.
TEST_P(Operations, RowsStoredAndAnswered) {
  auto tx = db_.begin();
  test::Mutate m(*tx);
  // Naming the target here makes the put branch collect old and new rows, and so also read the
  // previous row of each key.
  m.returning = name();
  // The columns stand in one list with no split into keys and values. When an option has no value
  // list, put_rows looks the relation's value columns up among the option's keys.
  const auto kv = test::option(name(), {int_col("k"), any_col("v")});
  const auto k_only = test::option(name(), {int_col("k")});
  // Reads the collected changes and then empties the collector; otherwise the next statement's
  // answer would still hold the rows of this one.
  auto answer = [&] {
    NamedRows out = build_returning_rows(*tx, m.collector, name(), true);
    m.collector.clear();
    return out.rows;
  };
  auto row = [](const char* kind, std::int64_t k, DataValue v) {
    return Tuple{S(kind), I(k), std::move(v)};
  };

  m(RelationOp::Create, test::create_option(name(), {int_col("k")}, {any_col("v")}),
    {{I(1), I(10)}, {I(2), I(20)}});
  EXPECT_EQ(answer(), (std::vector<Tuple>{row("inserted", 1, I(10)), row("inserted", 2, I(20))}));

  // Key 2 exists and key 3 does not, so two rows are inserted but only one is replaced. The answer
  // lists the new rows first and the old ones after them.
  m(RelationOp::Put, kv, {{I(2), I(21)}, {I(3), I(30)}});
  EXPECT_EQ(answer(), (std::vector<Tuple>{row("inserted", 2, I(21)), row("inserted", 3, I(30)),
                                          row("replaced", 2, I(20))}));

  // Row 4 is written before row 3 fails, and the error undoes nothing, so [4, 40] is still there
  // in the final check while key 3 keeps its 30.
  EXPECT_EQ(failure([&] {
              m(RelationOp::Insert, kv, {{I(4), I(40)}, {I(3), I(31)}});
            }),
            "Assertion failure for [3, 31] of " + name() + ": key exists in database");
  m.collector.clear();

  m(RelationOp::Update, kv, {{I(1), I(11)}});
  EXPECT_EQ(answer(), (std::vector<Tuple>{row("inserted", 1, I(11)), row("replaced", 1, I(10))}));
  // The message shows [9] and not [9, 0] because update_rows has extracted only the key columns
  // when the lookup fails; an insert extracts the whole row first and prints all of it.
  EXPECT_EQ(failure([&] {
              m(RelationOp::Update, kv, {{I(9), I(0)}});
            }),
            "Assertion failure for [9] of " + name() + ": key to update does not exist");

  // Removing an absent key is no error: key 8 is answered as requested but has no deleted row. The
  // deleted row for key 2 carries the value put earlier, 21.
  m(RelationOp::Rm, k_only, {{I(2)}, {I(8)}});
  EXPECT_EQ(answer(), (std::vector<Tuple>{row("requested", 2, kNull), row("requested", 8, kNull),
                                          row("deleted", 2, I(21))}));
  // Unlike the removal above, this option insists that the key exists.
  EXPECT_EQ(failure([&] { m(RelationOp::Delete, k_only, {{I(8)}}); }),
            "Assertion failure for [8] of " + name() + ": key does not exists in database");

  // A check that passes changes nothing and so collects nothing, even with the answer asked for.
  m(RelationOp::Ensure, kv, {{I(1), I(11)}});
  EXPECT_TRUE(answer().empty());
  EXPECT_EQ(failure([&] {
              m(RelationOp::Ensure, kv, {{I(1), I(12)}});
            }),
            "Assertion failure for [1, 12] of " + name() +
                ": key exists in database, but value does not match");
  EXPECT_EQ(failure([&] {
              m(RelationOp::Ensure, kv, {{I(7), I(12)}});
            }),
            "Assertion failure for [7, 12] of " + name() + ": key does not exist in database");
  m(RelationOp::EnsureNot, k_only, {{I(7)}});
  // The value 0 in the input plays no part: the existing key alone fails the check, and the
  // message prints just the key.
  EXPECT_EQ(failure([&] {
              m(RelationOp::EnsureNot, kv, {{I(1), I(0)}});
            }),
            "Assertion failure for [1] of " + name() + ": key exists in database");

  // Key 1 was updated to 11, key 2 was removed, key 3 kept 30 through the failed insert, and key 4
  // came from the part of that insert done before its error.
  EXPECT_EQ(rows_of(*tx, name()),
            (std::vector<Tuple>{{I(1), I(11)}, {I(3), I(30)}, {I(4), I(40)}}));
  // The kind's store only: a temporary relation never reaches the storage, and back.
  EXPECT_EQ(tx->storage().exists(catalogue_key(name()), false), name() == "r");

  // Replace: new columns, a new id, the old rows gone (for a stored relation through the range
  // handed back to the runner).
  const RelationId old_id = get_relation(*tx, name(), false).id;
  auto ranges = m(RelationOp::Replace,
                  test::create_option(name(), {test::col("a", ColTypeKind::String, false)}, {}),
                  {{S("x")}}, test::syms({"a"}));
  RelationHandle now = get_relation(*tx, name(), false);
  // Rows are stored under the relation's id, so a new id is enough to hide the old rows from scans
  // before their range is deleted.
  EXPECT_NE(now.id, old_id);
  EXPECT_EQ(column_name_texts(now.metadata), std::vector<std::string>{"a"});
  EXPECT_EQ(ranges.size(), name() == "r" ? 1u : 0u);
  EXPECT_EQ(rows_of(*tx, name()), std::vector<Tuple>{{S("x")}});
}

TEST_P(Operations, WithoutReturningNothingIsCollected) {
  auto tx = db_.begin();
  test::Mutate m(*tx);
  m(RelationOp::Create, test::create_option(name(), {int_col("k")}, {any_col("v")}),
    {{I(1), I(1)}});
  m(RelationOp::Put, test::option(name(), {int_col("k"), any_col("v")}), {{I(1), I(2)}});
  EXPECT_TRUE(m.collector.empty());
  // With the last argument false the answer is a single status row instead of the changes.
  EXPECT_EQ(build_returning_rows(*tx, m.collector, name(), false).rows,
            std::vector<Tuple>{{S("OK")}});
  // A watched stored relation gets one record per statement; a temporary one none.
  m.watched.insert(name());
  m(RelationOp::Put, test::option(name(), {int_col("k"), any_col("v")}),
    {{I(1), I(3)}, {I(2), I(4)}});
  // A removal with no input rows adds no record, which is why the count below stays at one for the
  // stored relation.
  m(RelationOp::Rm, test::option(name(), {int_col("k")}), {});
  ASSERT_EQ(m.collector.count(name()), name() == "r" ? 1u : 0u);
  if (name() == "r") {
    const auto& rec = m.collector.at("r");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].new_rows.size(), 2u);
    // Only key 1 had a previous row, [1, 2] from the second statement; key 2 was new and leaves no
    // old row.
    EXPECT_EQ(rec[0].old_rows, (std::vector<Tuple>{{I(1), I(2)}}));
  }
}

// A relation made by the statement itself gets its rows without key locks; they are still the
// transaction's own writes: read back by it, and undone by a savepoint's rollback.
TEST_P(Operations, CreatedRowsFollowSavepoints) {
  auto tx = db_.begin();
  test::Mutate m(*tx);
  // Stored and temporary rows live in two separate stores, each with its own savepoints, so both
  // are set and both rolled back whichever kind is under test.
  tx->storage().set_savepoint();
  tx->temp.set_savepoint();
  m(RelationOp::Create, test::create_option(name(), {int_col("k")}, {any_col("v")}),
    {{I(1), I(10)}, {I(2), I(20)}});
  // Taken before the rollback, which also removes the catalogue record; the id kept here is what
  // allows the empty key range to be checked afterwards.
  const RelationHandle made = get_relation(*tx, name(), false);
  EXPECT_EQ(rows_of(*tx, name()), (std::vector<Tuple>{{I(1), I(10)}, {I(2), I(20)}}));
  tx->storage().rollback_to_savepoint();
  tx->temp.rollback_to_savepoint();
  const Bytes lower = relation_id_bytes(made.id), upper = relation_id_upper_bytes(made.id);
  EXPECT_EQ(tx->storage().range_count(lower, upper), 0u);
  EXPECT_FALSE(tx->temp.range_scan(lower, upper)->next().has_value());
  EXPECT_FALSE(tx->storage().exists(catalogue_key(name()), false));
}

// Rows that set the cancel flag as the second one is read, and count what was read.
class CancellingRows final : public TupleSequence {
 public:
  CancellingRows(std::vector<Tuple> rows, std::shared_ptr<std::atomic<bool>> flag)
      : rows_(std::move(rows)), flag_(std::move(flag)) {}
  // The flag goes up while row 2 is being handed out, after the check made for that row. Row 2 is
  // therefore still processed, and the check before row 3 ends the statement with read_ at 2.
  std::optional<Tuple> next() override {
    if (read_ == rows_.size()) return std::nullopt;
    if (++read_ == 2) flag_->store(true);
    return rows_[read_ - 1];
  }
  std::size_t read() const { return read_; }

 private:
  std::vector<Tuple> rows_;
  std::shared_ptr<std::atomic<bool>> flag_;
  std::size_t read_ = 0;
};

// A statement cancelled (timed out, killed) while it writes ends before its next row: every
// store option, on a relation with a plain and a full-text index to keep.
TEST_P(Operations, CancelEndsTheWritesBeforeTheNextRow) {
  auto tx = db_.begin();
  test::Mutate m(*tx);
  const bool temp = name() == "_r";
  std::vector<Tuple> rows;
  for (std::int64_t k = 1; k <= 5; ++k) rows.push_back({I(k), S("text " + std::to_string(k))});
  m(RelationOp::Create, test::create_option(name(), {int_col("k")}, {any_col("v")}), rows);
  // Only the stored relation gets indices; the temporary one runs the same cases bare.
  if (!temp) {
    const std::vector<Symbol> by_v = {Symbol("v")};
    create_index(*tx, Symbol("r"), Symbol("by_v"), by_v);
    FtsIndexConfig fts;
    fts.base_relation = "r";
    fts.index_name = "words";
    fts.extractor = "v";
    fts.tokenizer = TokenizerConfig{"Simple", {}};
    create_fts_index(*tx, fts);
  }
  const auto kv = test::option(name(), {int_col("k"), any_col("v")});
  const auto k_only = test::option(name(), {int_col("k")});
  std::vector<Tuple> changed;
  for (std::int64_t k = 1; k <= 5; ++k) changed.push_back({I(k), S("changed")});
  // Every input would pass its own checks and has at least three rows, so nothing but the cancel
  // can end these statements. The create case needs a name not yet taken, and the keys 6 to 8 are
  // absent from the relation.
  const struct {
    RelationOp op;
    OutputRelationSpec spec;
    std::vector<Tuple> input;
  } cases[] = {
      {RelationOp::Create, test::create_option(name() + "2", {int_col("k")}, {any_col("v")}), rows},
      {RelationOp::Put, kv, changed},
      {RelationOp::Update, kv, changed},
      {RelationOp::Ensure, kv, rows},
      {RelationOp::EnsureNot, k_only, {{I(6)}, {I(7)}, {I(8)}}},
      {RelationOp::Rm, k_only, rows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    // Each case is rolled back at its end, so all of them start from the same five rows and
    // indices.
    tx->storage().set_savepoint();
    tx->temp.set_savepoint();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    m.cancel = flag;
    CancellingRows input(c.input, flag);
    // Built by hand so that the cancelling row source can be passed straight to apply_relation_op.
    // The host may be null because the relation has no triggers.
    MutationContext ctx{*tx, nullptr, 0, &m.watched, m.collector, true, "", flag};
    // Input rows are laid out by the headers, so these must follow the column order of the rows:
    // keys first, then values.
    std::vector<Symbol> headers = c.spec.key_bindings;
    headers.insert(headers.end(), c.spec.value_bindings.begin(), c.spec.value_bindings.end());
    std::string code;
    EXPECT_EQ(failure([&] { apply_relation_op(ctx, input, c.op, c.spec, headers); }, &code),
              "Running query is killed before completion");
    EXPECT_EQ(code, "eval::killed");
    // Two reads, not three: the flag is tested before a row is fetched, so the third is never
    // taken from the source.
    EXPECT_EQ(input.read(), 2u);
    if (c.op == RelationOp::Put || c.op == RelationOp::Update) {
      // Both rows read before the cancel are written in full, and the other three keep their first
      // text.
      EXPECT_EQ(rows_of(*tx, name()), (std::vector<Tuple>{{I(1), S("changed")},
                                                          {I(2), S("changed")},
                                                          {I(3), S("text 3")},
                                                          {I(4), S("text 4")},
                                                          {I(5), S("text 5")}}));
    }
    if (c.op == RelationOp::Rm) {
      EXPECT_EQ(rows_of(*tx, name()).size(), 3u);
      if (!temp) {
        // Five rows less two leaves three in the index as well, so index and base relation agree
        // at the point where the statement stopped.
        EXPECT_EQ(rows_of(*tx, "r:by_v").size(), 3u);
      }
    }
    tx->storage().rollback_to_savepoint();
    tx->temp.rollback_to_savepoint();
  }
  // Without the flag set, the same statement writes every row.
  m.cancel = std::make_shared<std::atomic<bool>>(false);
  m(RelationOp::Put, kv, changed);
  EXPECT_EQ(rows_of(*tx, name()), changed);
}

INSTANTIATE_TEST_SUITE_P(Engines, Operations,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(false, true)),
                         [](const auto& info) {
                           // Gives test names such as mem_stored and rocksdb_temp.
                           return std::string(std::get<0>(info.param) ? "rocksdb" : "mem") +
                                  (std::get<1>(info.param) ? "_temp" : "_stored");
                         });

TEST(Mutation, AccessLevels) {
  test::TestDb db(false);
  struct Case {
    AccessLevel level;
    RelationOp op;
    std::string refused;  // the operation word, or "" when it passes
  };
  // Read-only refuses row changes but lets the checks through, hidden refuses even a check, and
  // protected allows removing rows but not replacing the relation.
  const Case cases[] = {
      {AccessLevel::ReadOnly, RelationOp::Put, "row insertion"},
      {AccessLevel::ReadOnly, RelationOp::Insert, "row insertion"},
      {AccessLevel::ReadOnly, RelationOp::Update, "row update"},
      {AccessLevel::ReadOnly, RelationOp::Rm, "row removal"},
      {AccessLevel::ReadOnly, RelationOp::Ensure, ""},
      {AccessLevel::ReadOnly, RelationOp::EnsureNot, ""},
      {AccessLevel::Hidden, RelationOp::Ensure, "row check"},
      {AccessLevel::Protected, RelationOp::Rm, ""},
      {AccessLevel::Protected, RelationOp::Delete, ""},
      {AccessLevel::Protected, RelationOp::Replace, "relation replacement"},
      {AccessLevel::Normal, RelationOp::Replace, ""},
  };
  const auto spec = test::option("r", {int_col("k")});
  for (const Case& c : cases) {
    // No case commits, so each new transaction can create "r" afresh.
    auto tx = db.begin();
    create_relation(*tx, Symbol("r"), StoredRelationMetadata{{int_col("k")}, {}});
    set_access_level(*tx, Symbol("r"), c.level);
    test::Mutate m(*tx);
    std::string level(access_level_text(c.level));
    // No rows are passed, so a refusal here shows that the access level is tested before any input
    // is read.
    EXPECT_EQ(failure([&] { m(c.op, spec, {}); }),
              c.refused.empty() ? "no error"
                                : "Insufficient access level " + level + " for " + c.refused +
                                      " on stored relation 'r'");
  }
}

TEST(Mutation, TriggersFireOncePerStatement) {
  test::TestDb db(false);
  auto tx = db.begin();
  create_relation(*tx, Symbol("r"), StoredRelationMetadata{{int_col("k")}, {any_col("v")}});
  create_relation(*tx, Symbol("log"), StoredRelationMetadata{{int_col("k")}, {}});
  // The three lists are the put, removal and replace triggers, in that order.
  set_relation_triggers(*tx, Symbol("r"), {"?[k] := _new[k, v]", "?[k] := _old[k, v]"},
                        {"?[k] := _new[k]"}, {"?[x] <- [[1]]"});
  test::RecordingHost host;
  test::Mutate m(*tx, &host);
  const auto kv = test::option("r", {int_col("k"), any_col("v")});

  m(RelationOp::Put, kv, {{I(1), I(10)}});
  m(RelationOp::Put, kv, {{I(1), I(11)}, {I(2), I(20)}});
  // Runs 0 and 1 belong to the first put and runs 2 and 3 to the second, so index 2 below is the
  // first trigger of the second statement.
  ASSERT_EQ(host.runs.size(), 4u);  // two put triggers, twice
  EXPECT_EQ(host.runs[0].new_rows, (std::vector<DataValue>{DataValue::list({I(1), I(10)})}));
  EXPECT_TRUE(host.runs[0].old_rows.empty());
  EXPECT_EQ(host.runs[2].new_rows.size(), 2u);
  EXPECT_EQ(host.runs[2].old_rows, (std::vector<DataValue>{DataValue::list({I(1), I(10)})}));

  host.runs.clear();
  m(RelationOp::Rm, test::option("r", {int_col("k")}), {{I(2)}, {I(5)}});
  ASSERT_EQ(host.runs.size(), 1u);
  // A removal trigger gets the requested keys as its new rows, absent key 5 included, and the full
  // rows really deleted as its old rows.
  EXPECT_EQ(host.runs[0].new_rows,
            (std::vector<DataValue>{DataValue::list({I(2)}), DataValue::list({I(5)})}));
  EXPECT_EQ(host.runs[0].old_rows, (std::vector<DataValue>{DataValue::list({I(2), I(20)})}));

  // A statement with no rows fires nothing; inside a trigger (fire_triggers false) none fire.
  host.runs.clear();
  m(RelationOp::Put, kv, {});
  m.fire_triggers = false;
  m(RelationOp::Put, kv, {{I(3), I(30)}});
  EXPECT_TRUE(host.runs.empty());
  // The relation "nothing" does not exist; the refusal depends only on running inside a trigger.
  EXPECT_EQ(failure([&] {
              m(RelationOp::Replace, test::create_option("nothing", {int_col("k")}, {}), {});
            }),
            "replace op in trigger is not allowed: nothing");

  // Replace runs the replace triggers first, and a trigger's own :replace is refused.
  m.fire_triggers = true;
  // Plays the part of a running trigger: it writes with the outer statement's collector and with
  // triggers off. When a put trigger calls it, the outer put_rows still holds the thread's
  // buffers, so the inner put works with its own set.
  host.on_run = [&](ScriptTx& t, ChangeCollector& c) {
    test::Mutate inner(t, &host);
    inner.shared = &c;
    inner.fire_triggers = false;
    inner(RelationOp::Put, test::option("log", {int_col("k")}), {{I(7)}});
    return std::vector<KeyRange>{{"lo", "hi"}};
  };
  auto ranges = m(RelationOp::Replace, test::create_option("r", {int_col("k")}, {any_col("v")}),
                  {{I(9), I(90)}});
  // The replace trigger (no rows injected), then the two put triggers carried over from the old
  // relation; the clean-up ranges in that order, the old rows' range after the replace trigger's.
  ASSERT_EQ(host.runs.size(), 3u);
  EXPECT_TRUE(host.runs[0].new_rows.empty());
  EXPECT_EQ(host.runs[1].new_rows, (std::vector<DataValue>{DataValue::list({I(9), I(90)})}));
  // One range from the replace trigger, one for the old rows, and one from each of the two put
  // triggers.
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[0], KeyRange("lo", "hi"));
  // The lower bound of the old rows' range is a bare eight-byte relation id.
  EXPECT_EQ(ranges[1].first.size(), 8u);
  EXPECT_TRUE(get_relation(*tx, "r", false).put_triggers.empty());  // not written back
  // The callback ran three times but wrote the same key each time, so one row remains.
  EXPECT_EQ(rows_of(*tx, "log"), std::vector<Tuple>{{I(7)}});
  EXPECT_EQ(rows_of(*tx, "r"), (std::vector<Tuple>{{I(9), I(90)}}));

  // A trigger's failure shows against the trigger's text.
  set_relation_triggers(*tx, Symbol("r"), {"?[k] := _new[k, v]"}, {}, {});
  host.on_run = [](ScriptTx&, ChangeCollector&) -> std::vector<KeyRange> {
    throw report_eval_raised_error(SourceSpan{2, 1}, "boom");
  };
  try {
    m(RelationOp::Put, kv, {{I(1), I(1)}});
    ADD_FAILURE() << "no error";
  } catch (const ErrorReport& e) {
    // The report quotes the trigger's text followed by one space, which the trigger as set above
    // does not have.
    EXPECT_EQ(e.source_text(), std::optional<std::string_view>("?[k] := _new[k, v] "));
  }
  // A trigger text that is not one query is refused before it runs.
  set_relation_triggers(*tx, Symbol("r"), {"::relations"}, {}, {});
  // The callback set above would raise "boom" if the trigger ran, so this message shows that the
  // text was refused first.
  EXPECT_EQ(failure([&] {
              m(RelationOp::Put, kv, {{I(1), I(1)}});
            }),
            "expect script to contain only a single program");
}

TEST(Mutation, ExtractorsDefaultsAndCoercion) {
  test::TestDb db(false);
  auto tx = db.begin();
  ColumnDef with_default = int_col("d");
  // Filled in by a put whose option does not name the column: [1, "x"] is stored as [1, 5, "x"].
  with_default.default_gen = std::make_shared<Expr>(Expr::constant(I(5)));
  create_relation(*tx, Symbol("r"),
                  StoredRelationMetadata{{int_col("k")}, {with_default, any_col("v")}});
  test::Mutate m(*tx);
  m(RelationOp::Put, test::option("r", {int_col("k"), any_col("v")}), {{I(1), S("x")}});
  EXPECT_EQ(rows_of(*tx, "r"), (std::vector<Tuple>{{I(1), I(5), S("x")}}));
  // Update leaves what the option does not name.
  m(RelationOp::Update, test::option("r", {int_col("k"), int_col("d")}), {{I(1), I(6)}});
  EXPECT_EQ(rows_of(*tx, "r"), (std::vector<Tuple>{{I(1), I(6), S("x")}}));
  // Being nullable does not stand in for a default: v has none, so a put that leaves it out fails
  // before any row is written.
  EXPECT_EQ(failure([&] { m(RelationOp::Put, test::option("r", {int_col("k")}), {{I(2)}}); }),
            "cannot make extractor for column v");
  try {
    m(RelationOp::Put, test::option("r", {int_col("k"), any_col("v")}), {{S("nope"), I(0)}});
    ADD_FAILURE() << "no error";
  } catch (const ErrorReport& e) {
    // The message quotes the whole input row, not just the value that could not be turned into an
    // Int.
    EXPECT_EQ(e.message(), "when processing tuple [\"nope\", 0]");
  }
}

TEST(Mutation, StoreAsRelation) {
  test::TestDb db(false);
  auto tx = db.begin();
  // All columns become keys, so the repeated [2, 1] is stored once. The set of two equal threes
  // has one element and comes back as the list [3].
  NamedRows result{{"a", "count(b)"},
                   {{I(2), I(1)}, {I(1), DataValue::set({I(3), I(3)})}, {I(2), I(1)}},
                   nullptr};
  store_as_relation(*tx, nullptr, "_t", result, 0);
  RelationHandle t = get_relation(*tx, "_t", false);
  EXPECT_EQ(column_name_texts(t.metadata), (std::vector<std::string>{"a", "count_b"}));
  EXPECT_TRUE(t.metadata.keys[1].typing.nullable);
  EXPECT_EQ(rows_of(*tx, "_t"),
            (std::vector<Tuple>{{I(1), DataValue::list({I(3)})}, {I(2), I(1)}}));
  // Storing under a name in use replaces the relation whole, so an empty result leaves it empty
  // rather than keeping the old rows.
  store_as_relation(*tx, nullptr, "_t", NamedRows{{"x"}, {}, nullptr}, 0);
  EXPECT_TRUE(rows_of(*tx, "_t").empty());
  // "a(b)" turns into "a_b" and so collides with the second header, though the two differ as
  // written.
  EXPECT_EQ(failure([&] {
              store_as_relation(*tx, nullptr, "_t", NamedRows{{"a(b)", "a_b"}, {}, nullptr}, 0);
            }),
            "Duplicate variable name a_b, please use distinct variables in `as` construct.");
}

}  // namespace
}  // namespace drelm

namespace drelm {
namespace {

// Counts the reads of rows (catalogue reads aside) that pass through a storage transaction.
class CountingTx final : public StorageTx {
 public:
  explicit CountingTx(std::unique_ptr<StorageTx> inner) : inner_(std::move(inner)) {}
  int row_reads = 0;

  // Point lookups are counted even when the key is absent; scans and range counts pass through
  // uncounted.
  std::optional<Bytes> get(ByteView key, bool for_update) override {
    count(key);
    return inner_->get(key, for_update);
  }
  void put(ByteView key, ByteView value) override { inner_->put(key, value); }
  bool supports_par_put() const override { return inner_->supports_par_put(); }
  void par_put(ByteView key, ByteView value) override { inner_->par_put(key, value); }
  void del(ByteView key) override { inner_->del(key); }
  void par_del(ByteView key) override { inner_->par_del(key); }
  void del_range_from_persisted(ByteView lower, ByteView upper) override {
    inner_->del_range_from_persisted(lower, upper);
  }
  bool exists(ByteView key, bool for_update) override {
    count(key);
    return inner_->exists(key, for_update);
  }
  void commit() override { inner_->commit(); }
  void set_savepoint() override { inner_->set_savepoint(); }
  void rollback_to_savepoint() override { inner_->rollback_to_savepoint(); }
  void pop_savepoint() override { inner_->pop_savepoint(); }
  std::unique_ptr<TupleSequence> range_scan_tuple(ByteView lower, ByteView upper) override {
    return inner_->range_scan_tuple(lower, upper);
  }
  std::unique_ptr<TupleSequence> range_skip_scan_tuple(ByteView lower, ByteView upper,
                                                       ValidityTs valid_at) override {
    return inner_->range_skip_scan_tuple(lower, upper, valid_at);
  }
  std::unique_ptr<KvSequence> range_scan(ByteView lower, ByteView upper) override {
    return inner_->range_scan(lower, upper);
  }
  std::uint64_t range_count(ByteView lower, ByteView upper) override {
    return inner_->range_count(lower, upper);
  }
  std::unique_ptr<KvSequence> total_scan() override { return inner_->total_scan(); }

 private:
  void count(ByteView key) {
    // A row key starts with its relation's eight-byte id. Keys under the zero id are the
    // catalogue's and are left out, as are keys too short to hold an id.
    if (key.size() >= 8 && key.substr(0, 8) != std::string(8, '\0')) ++row_reads;
  }
  std::unique_ptr<StorageTx> inner_;
};

// A put into a relation with no index, trigger, callback or ":returning" writes without reading;
// otherwise it reads each row's previous version once.
TEST(Mutation, BlindWrites) {
  test::TestDb db(false);
  auto tx = db.begin();
  // The real transaction is moved into the wrapper and the wrapper put in its place, so all later
  // storage calls pass through it. The reference stays valid because moving the pointer does not
  // move the object.
  auto counting = std::make_unique<CountingTx>(std::move(tx->tx));
  CountingTx& c = *counting;
  tx->tx = std::move(counting);
  const StoredRelationMetadata m{{int_col("k")}, {any_col("v")}};
  create_relation(*tx, Symbol("bare"), m);
  create_relation(*tx, Symbol("indexed"), m);
  const Symbol v[] = {Symbol("v")};
  create_index(*tx, Symbol("indexed"), Symbol("by_v"), v);
  const std::vector<Tuple> rows{{I(1), I(1)}, {I(2), I(2)}, {I(3), I(3)}};
  struct Case {
    const char* relation;
    bool returning;
    int reads;
  };
  // Three rows give three reads where the old version is needed. The cases share "bare": in the
  // last one key 1 is gone again, removed by the first, and its failed lookup still counts.
  const Case cases[] = {{"bare", false, 0}, {"indexed", false, 3}, {"bare", true, 3}};
  for (const Case& cs : cases) {
    test::Mutate mu(*tx);
    if (cs.returning) mu.returning = cs.relation;
    // Drops the reads made while setting up, so only the statement that follows is measured.
    c.row_reads = 0;
    mu(RelationOp::Put, test::option(cs.relation, {int_col("k"), any_col("v")}), rows);
    EXPECT_EQ(c.row_reads, cs.reads) << cs.relation;
    c.row_reads = 0;
    mu(RelationOp::Rm, test::option(cs.relation, {int_col("k")}), {{I(1)}});
    // One row is removed instead of three, so the expected count is a third: 3 / 3 = 1 with an
    // index or an answer, 0 / 3 = 0 for the bare relation.
    EXPECT_EQ(c.row_reads, cs.reads / 3) << cs.relation;
  }
}

}  // namespace
}  // namespace drelm
